// Compressors: the immutable settings under which binary facts become text facts.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "codec/hash.hpp"

namespace bc::compressor {

using AliasMap = std::unordered_map<std::string, std::string, codec::StringHash, std::equal_to<>>;

// A frozen copy of an alias map for the conversion's hot path: open
// addressing over a power-of-two table, so a lookup is one short hash, a mask
// and usually one compare, with no division by a prime bucket count.
class AliasTable {
 public:
  AliasTable() = default;
  explicit AliasTable(const AliasMap& map);

  bool empty() const noexcept { return count_ == 0; }
  size_t size() const noexcept { return count_; }
  // The value of an already lower-cased key, if there is one.
  std::optional<std::string_view> find(std::string_view lower_key) const noexcept;
  // The value of the ASCII-lower-cased text, if there is one; short texts
  // are folded on the fly instead of being copied.
  std::optional<std::string_view> find_folded(std::string_view text) const;

 private:
  // Offsets rather than views, so copies and moves of the arena stay valid.
  struct Slot {
    uint64_t hash = 0;
    uint32_t key_at = 0, key_len = 0, value_len = 0;
    bool used = false;
  };
  std::vector<Slot> slots_;
  std::string arena_;
  size_t mask_ = 0, count_ = 0;
};

struct Compressor {
  AliasTable unit_aliases;   // keys ASCII lower-cased
  AliasTable state_aliases;  // keys ASCII lower-cased
  int64_t scale = 1;       // 10^precision
  bool seconds_autoscale = false;
  uint64_t serial = 0;     // unique for the process's lifetime, never 0
};

// Parses a binary configuration; nullptr when it is rejected.
std::unique_ptr<Compressor> compressor_parse(std::string_view config);

}  // namespace bc::compressor
