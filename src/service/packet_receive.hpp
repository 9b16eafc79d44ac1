// The receiving road for one packet given as bytes, up to the fact object:
// header checks, the context's road (define or apply), and the reading of the
// text fact. The decompress request writes the result as JSON; the Python
// package builds its dicts from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "service/fact_object.hpp"
#include "service/scratch.hpp"

namespace bc::service {

// SaveFailed: the packet was refused because its change could not be stored
// (answered like ApplyFailed; scratch.save_failures says why).
enum class PacketOutcome { Ok, TooShort, Incomplete, CrcMismatch, ApplyFailed, SaveFailed, UnknownCommand };

// The error text an answer gives for the outcome ("" for Ok).
const char* packet_outcome_text(PacketOutcome outcome) noexcept;

// On Ok, scratch.fact holds the fact object, its views valid while the packet
// bytes live and until the next call on the same scratch. meta is filled for
// every outcome but TooShort and Incomplete. text_bytes is the length of the
// text fact that was read (0 unless Ok). Given `answer`, a heartbeat or diff
// of the common shape is answered into it as JSON straight from its
// template's values, *answered set and scratch.fact left alone; the caller
// writes every other answer.
PacketOutcome packet_receive(uint64_t ctx_id, std::optional<std::string_view> registry_root,
                             std::string_view packet, Scratch& scratch, PacketMeta& meta, size_t& text_bytes,
                             std::string* answer = nullptr, bool* answered = nullptr);

}  // namespace bc::service
