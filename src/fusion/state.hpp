// Per-source template tables, and the lock that guards a context's tables.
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

// Replaces the stored list with copies of the views.
void store_values(Values& stored, ValueViews values);

struct SourceState {
  std::unordered_map<std::string, uint32_t, StringHash, std::equal_to<>> sig_to_tid;
  std::unordered_map<uint32_t, std::string> tid_to_sig;
  std::unordered_map<uint32_t, Values> last_vals;
  uint32_t next_tid = kFirstTid;

  // Maps sig <-> tid both ways; an earlier signature of tid stays in sig_to_tid.
  void map_signature(std::string_view sig, uint32_t tid);
  // Gives sig the next id (the encoder's path); returns the id.
  uint32_t register_new(std::string_view sig);
  // Keeps next_tid past a tid that came from outside (a packet or a file).
  void note_tid(uint32_t tid) noexcept {
    if (next_tid < tid_after(tid)) next_tid = tid_after(tid);
  }
};

// The sources of one context. Only reachable through FusionState::lock(), so
// no code can touch a table without holding its context's lock.
class SourceTable {
 public:
  SourceState& get_or_create(uint32_t aid) { return sources_.try_emplace(aid).first->second; }
  SourceState* find(uint32_t aid) noexcept {
    auto it = sources_.find(aid);
    return it == sources_.end() ? nullptr : &it->second;
  }
  const SourceState* find(uint32_t aid) const noexcept {
    auto it = sources_.find(aid);
    return it == sources_.end() ? nullptr : &it->second;
  }
  void replace(uint32_t aid, SourceState&& src) { sources_.insert_or_assign(aid, std::move(src)); }
  size_t size() const noexcept { return sources_.size(); }

 private:
  std::unordered_map<uint32_t, SourceState> sources_;
};

class FusionState {
 public:
  // The table, held for as long as the guard lives.
  class Locked {
   public:
    explicit Locked(FusionState& s) : lock_(s.mu_), table_(s.table_) {}
    SourceTable& operator*() const noexcept { return table_; }
    SourceTable* operator->() const noexcept { return &table_; }

   private:
    std::unique_lock<std::mutex> lock_;
    SourceTable& table_;
  };

  Locked lock() { return Locked(*this); }

 private:
  std::mutex mu_;
  SourceTable table_;
};

}  // namespace bc::fusion
