// Per-source template tables. Every operation here runs under the lock of the
// FusionState that owns the source, held by the caller.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace bc::fusion {

// Keys here are short (state words, units, template signatures): short ones
// get one multiply-fold of their first and last eight bytes, longer ones the
// standard library's hash.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept {
    const size_t n = s.size();
    if (n > 16) return std::hash<std::string_view>{}(s);
    uint64_t lo = 0, hi = 0;
    if (n >= 8) {
      std::memcpy(&lo, s.data(), 8);
      std::memcpy(&hi, s.data() + n - 8, 8);
    } else if (n >= 4) {
      uint32_t a = 0, b = 0;
      std::memcpy(&a, s.data(), 4);
      std::memcpy(&b, s.data() + n - 4, 4);
      lo = a;
      hi = b;
    } else if (n > 0) {
      lo = (uint64_t{static_cast<unsigned char>(s[0])} << 16) | (uint64_t{static_cast<unsigned char>(s[n / 2])} << 8) |
           static_cast<unsigned char>(s[n - 1]);
    }
    __extension__ typedef unsigned __int128 u128;
    const u128 r = static_cast<u128>(lo ^ 0x9E3779B97F4A7C15ull) * (hi ^ 0xC2B2AE3D27D4EB4Full ^ n);
    return static_cast<size_t>(static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64));
  }
};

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
