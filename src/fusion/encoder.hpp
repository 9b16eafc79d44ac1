// The sending half of fusion: full, diff or heartbeat for one decomposed fact.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "fusion/state.hpp"

namespace bc::fusion {

inline constexpr uint8_t FLAG_NEW_TEMPLATE = 0x01;
inline constexpr uint8_t FLAG_VALUES_STORED = 0x02;
inline constexpr uint8_t FLAG_FULL = 0x04;

// A diff marks value indexes 0..127 only and carries values of up to 255 bytes.
inline constexpr size_t kMaxDiffIndex = 128;
inline constexpr size_t kMaxDiffValue = 255;

struct EncodeResult {
  uint8_t cmd = 0;
  uint32_t tid = 0;
  uint8_t flags = 0;
};

// The encode changed what a store keeps of the source.
constexpr bool changes_source(const EncodeResult& r) noexcept {
  return (r.flags & (FLAG_NEW_TEMPLATE | FLAG_VALUES_STORED)) != 0;
}

// Full when forced, when the value count differs from the stored list, and
// for a template of more than 128 values with changes; a heartbeat when
// nothing changed; a diff otherwise. A new template starts from an empty
// stored list, so it goes out full when it has values and as a heartbeat
// (flagged new) when it has none. Fails for a changed value at index 128 or above,
// or of 256 bytes or more; the stored values are then left as they were.
// The diff body goes to `body` (the caller's buffer, so steady encodes
// allocate nothing); it is left empty for full packets and heartbeats.
std::optional<EncodeResult> fusion_encode(SourceTable& table, uint32_t aid, bool force_full, std::string_view sig,
                                          ValueViews values, std::string& body);

// The 10-byte record (cmd, tid, flags, body length) followed by the body.
void encode_result_append(std::string& out, const EncodeResult& r, std::string_view body);

}  // namespace bc::fusion
