// The token writers of a text fact: alias lookup, scaled base62 values, unit parts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "codec/bytes.hpp"
#include "compressor/compressor.hpp"

namespace bc::compressor {

void alias_lookup(std::string& out, const AliasTable& map, std::string_view text);
void render_scaled(std::string& out, int64_t scale, double v);
// render_scaled() into buf, which needs 12 bytes; returns the length.
size_t render_scaled_to(char* buf, int64_t scale, double v) noexcept;
void render_multiplier(std::string& out, int64_t scale, double v);
void encode_unit(std::string& out, const Compressor& c, std::string_view unit);

// The unit tokens a thread wrote last: a fleet repeats a handful of units,
// and a unit's token depends only on the unit text and the compressor, which
// never changes. Direct-mapped, inline storage: it never allocates.
class UnitTokenCache {
 public:
  // encode_unit(), answered from the cache when it can be.
  void append(std::string& out, const Compressor& c, std::string_view unit);
  // The cached token of the unit, or a view with a null data() when there is
  // none: a caller writing into its own buffer copies it without a call.
  std::string_view cached(const Compressor& c, std::string_view unit) const noexcept {
    if (unit.size() > kMaxUnit) return {};
    const Ways w = ways(unit);
    for (const size_t i : {w.first, w.second}) {
      const Slot& s = slots_[i];
      if (s.serial == c.serial && codec::same_short(std::string_view(s.unit, s.unit_len), unit))
        return std::string_view(s.token, s.token_len);
    }
    return {};
  }

 private:
  static constexpr size_t kSlots = 64, kMaxUnit = 24, kMaxToken = 40;
  struct Slot {
    uint64_t serial = 0;  // the compressor's; 0 for an empty slot
    uint8_t unit_len = 0, token_len = 0;
    char unit[kMaxUnit];
    char token[kMaxToken];
  };
  // Two slots a unit may live in: with one, two units of a fleet that land
  // on the same slot would evict each other on every fact.
  struct Ways {
    size_t first, second;
  };
  static Ways ways(std::string_view unit) noexcept {
    const size_t h = codec::StringHash{}(unit);
    const size_t first = h % kSlots;
    size_t second = (h / kSlots) % kSlots;
    if (second == first) second ^= 1;
    return {first, second};
  }
  Slot slots_[kSlots];
};

// The value of a text under the unit number grammar (sign, inf/infinity/nan or
// a decimal mantissa with an optional exponent), or nothing.
std::optional<double> parse_number(std::string_view text) noexcept;

// Length of the longest prefix of text that parse_number() reads, 0 when none.
size_t numeric_prefix_length(std::string_view text) noexcept;

// The scaled integer render_scaled writes, before base62.
int64_t scaled_integer(int64_t scale, double v) noexcept;

}  // namespace bc::compressor
