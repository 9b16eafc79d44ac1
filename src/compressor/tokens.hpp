// The token writers of a text fact: alias lookup, scaled base62 values, unit parts.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "codec/base62.hpp"
#include "compressor/compressor.hpp"

namespace bc::compressor {

namespace detail {

inline int64_t saturate_i64(double v) noexcept {
  // 2^63 is exactly representable; anything at or above it saturates.
  if (v >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (v < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// floor() without a libm call on baseline x86-64: past 2^52 every double is
// already whole.
inline double fast_floor(double c) noexcept {
  if (!(std::fabs(c) < 4503599627370496.0)) return c;
  const double t = static_cast<double>(static_cast<int64_t>(c));
  return t > c ? t - 1 : t;
}

// The integer of a finite product c = v * scale, rounded half to even with a
// tolerance of 1e-12 around the half.
inline int64_t round_product(double c) noexcept {
  const double f = fast_floor(c);
  const int64_t d = saturate_i64(f);
  const double r = c - f;
  if (r < 0.499999999999) return d;
  // d + 1 saturates rather than overflowing at the top of the range.
  const int64_t up = d == std::numeric_limits<int64_t>::max() ? d : d + 1;
  if (r > 0.500000000001) return up;
  return (d % 2 == 0) ? d : up;
}

}  // namespace detail

// render_scaled() into buf, which needs 12 bytes; returns the length. Inline:
// the conversion writes one per reading.
inline size_t render_scaled_to(char* buf, int64_t scale, double v) noexcept {
  const double c = v * static_cast<double>(scale);
  if (!std::isfinite(c)) {
    buf[0] = '0';
    return 1;
  }
  return codec::base62_format(detail::round_product(c), buf);
}

void alias_lookup(std::string& out, const AliasTable& map, std::string_view text);
void render_scaled(std::string& out, int64_t scale, double v);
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
    const Slot& s = slots_[codec::StringHash{}(unit) % kSlots];
    if (s.serial != c.serial || s.unit_len != unit.size()) return {};
    for (size_t i = 0; i < unit.size(); ++i)
      if (s.unit[i] != unit[i]) return {};
    return std::string_view(s.token, s.token_len);
  }

 private:
  static constexpr size_t kSlots = 64, kMaxUnit = 24, kMaxToken = 40;
  struct Slot {
    uint64_t serial = 0;  // the compressor's; 0 for an empty slot
    uint8_t unit_len = 0, token_len = 0;
    char unit[kMaxUnit];
    char token[kMaxToken];
  };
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
