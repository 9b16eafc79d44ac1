// The receiving road for one packet given as bytes, up to the fact object:
// header checks, the context's road (define or apply), and the reading of the
// text fact. The Python package builds its dicts from the fact object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "service/fact_object.hpp"
#include "service/scratch.hpp"

namespace bc::service {

enum class PacketOutcome { Ok, TooShort, Incomplete, CrcMismatch, ApplyFailed, UnknownCommand };

// On Ok, scratch.fact holds the fact object, its views valid while the packet
// bytes live and until the next call on the same scratch. meta is filled for
// every outcome but TooShort and Incomplete. text_bytes is the length of the
// text fact that was read (0 unless Ok).
PacketOutcome packet_receive(uint64_t ctx_id, std::optional<std::string_view> registry_root,
                             std::string_view packet, Scratch& scratch, PacketMeta& meta, size_t& text_bytes);

}  // namespace bc::service
