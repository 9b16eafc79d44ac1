// Per-source template tables. Every operation here runs under the lock of the
// FusionState that owns the source, held by the caller.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "codec/hash.hpp"

namespace bc::fusion {

using codec::StringHash;

using Values = std::vector<std::string>;
using ValueViews = std::span<const std::string_view>;

inline constexpr uint32_t kFirstTid = 24;
inline constexpr uint32_t kMaxTid = 0xFFFFFFFFu;

// The id after t, saturating at the top of the range.
constexpr uint32_t tid_after(uint32_t t) noexcept { return t == kMaxTid ? kMaxTid : t + 1; }

struct SourceState {
  std::unordered_map<std::string, uint32_t, StringHash, std::equal_to<>> sig_to_tid;
  std::unordered_map<uint32_t, std::string> tid_to_sig;
  std::unordered_map<uint32_t, Values> last_vals;
  uint32_t next_tid = kFirstTid;

  // Maps sig <-> tid both ways; an earlier signature of tid stays in sig_to_tid.
  void map_signature(std::string_view sig, uint32_t tid);
  // Gives sig the next id (the encoder's path); returns the id.
  uint32_t register_new(std::string_view sig);
};

struct FusionState {
  std::mutex mu;
  std::unordered_map<uint32_t, SourceState> sources;

  SourceState& get_or_create(uint32_t aid) { return sources.try_emplace(aid).first->second; }
  SourceState* find(uint32_t aid) noexcept {
    auto it = sources.find(aid);
    return it == sources.end() ? nullptr : &it->second;
  }
  const SourceState* find(uint32_t aid) const noexcept {
    auto it = sources.find(aid);
    return it == sources.end() ? nullptr : &it->second;
  }
};

}  // namespace bc::fusion
