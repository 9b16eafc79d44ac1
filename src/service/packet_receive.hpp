// The receiving road for one packet given as bytes, ending in the fact object
// rather than in JSON: what the Python package reads, with the same outcomes
// and the same state changes as the decompress request.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "service/fact_object.hpp"
#include "service/scratch.hpp"

namespace bc::service {

enum class PacketOutcome { Ok, TooShort, Incomplete, CrcMismatch, ApplyFailed, UnknownCommand };

// On Ok, scratch.fact holds the fact object, its views valid until the next
// call on the same scratch or a change of packet. meta is filled for every
// outcome but TooShort and Incomplete. text_bytes is the length of the text
// fact that was read.
PacketOutcome packet_receive(uint64_t ctx_id, std::optional<std::string_view> registry_root,
                             std::string_view packet, Scratch& scratch, PacketMeta& meta, size_t& text_bytes);

}  // namespace bc::service
