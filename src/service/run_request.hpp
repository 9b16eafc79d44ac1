// The sending road for one JSON request holding a raw text fact.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "service/scratch.hpp"

namespace bc::service {

// Appends the packet or one of the two error objects (invalid_json,
// auto_decompose_failed) to out; false for the failures that have no text
// (encoder failure, packet that cannot be framed).
bool fusion_run(std::string_view request, Scratch& scratch, std::string& out);

// The source aid in front of the first ';': trimmed, optional '+', digits,
// at most 2^32 - 1; anything else gives 0, as does a text without ';'.
uint32_t source_aid_from_prefix(std::string_view raw);

// "full" or "full_packet" in any ASCII letter case.
bool strategy_is_full(std::string_view strategy) noexcept;

}  // namespace bc::service
