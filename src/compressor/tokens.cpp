#include "compressor/tokens.hpp"

#include <charconv>
#include <cstring>
#include <cmath>
#include <limits>

#include "codec/ascii.hpp"
#include "codec/base62.hpp"
#include "codec/utf8.hpp"

namespace bc::compressor {
namespace {

using codec::ascii_digit;
using codec::equals_ascii_lower;

int64_t saturate_i64(double v) noexcept {
  // 2^63 is exactly representable; anything at or above it saturates.
  if (v >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (v < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// Cuts at most `limit` bytes, backing off to a character boundary.
std::string_view cut_utf8(std::string_view s, size_t limit) noexcept {
  if (s.size() <= limit) return s;
  size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

}  // namespace

void alias_lookup(std::string& out, const AliasTable& map, std::string_view text) {
  out.append(map.find_folded(text).value_or(text));
}

namespace {

// floor() without a libm call on baseline x86-64: past 2^52 every double is
// already whole.
double fast_floor(double c) noexcept {
  if (!(std::fabs(c) < 4503599627370496.0)) return c;
  const double t = static_cast<double>(static_cast<int64_t>(c));
  return t > c ? t - 1 : t;
}

// The integer of a finite product c = v * scale, rounded half to even with a
// tolerance of 1e-12 around the half.
int64_t round_product(double c) noexcept {
  const double f = fast_floor(c);
  const int64_t d = saturate_i64(f);
  const double r = c - f;
  if (r < 0.499999999999) return d;
  // d + 1 saturates rather than overflowing at the top of the range.
  const int64_t up = d == std::numeric_limits<int64_t>::max() ? d : d + 1;
  if (r > 0.500000000001) return up;
  return (d % 2 == 0) ? d : up;
}

}  // namespace

int64_t scaled_integer(int64_t scale, double v) noexcept {
  const double c = v * static_cast<double>(scale);
  return std::isfinite(c) ? round_product(c) : 0;
}

size_t render_scaled_to(char* buf, int64_t scale, double v) noexcept {
  const double c = v * static_cast<double>(scale);
  if (!std::isfinite(c)) {
    buf[0] = '0';
    return 1;
  }
  return codec::base62_format(round_product(c), buf);
}

void render_scaled(std::string& out, int64_t scale, double v) {
  char buf[12];
  out.append(buf, render_scaled_to(buf, scale, v));
}

void render_multiplier(std::string& out, int64_t scale, double v) {
  if (std::fabs(v) >= 1 && std::fabs(v - std::trunc(v)) <= 1e-12) {
    codec::base62_append(out, saturate_i64(std::trunc(v)));
    return;
  }
  render_scaled(out, scale, v);
}

std::optional<double> parse_number(std::string_view text) noexcept {
  std::string_view t = text;
  bool negative = false;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  if (equals_ascii_lower(t, "inf") || equals_ascii_lower(t, "infinity"))
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (equals_ascii_lower(t, "nan")) return std::numeric_limits<double>::quiet_NaN();

  // Mantissa: digits with at most one '.', at least one digit.
  size_t i = 0, digits = 0, dots = 0;
  while (i < t.size() && (ascii_digit(t[i]) || t[i] == '.')) {
    if (t[i] == '.') {
      if (++dots > 1) return std::nullopt;
    } else {
      ++digits;
    }
    ++i;
  }
  if (digits == 0) return std::nullopt;
  if (i < t.size()) {
    if (t[i] != 'e' && t[i] != 'E') return std::nullopt;
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    const size_t exp_start = i;
    while (i < t.size() && ascii_digit(t[i])) ++i;
    if (i == exp_start || i != t.size()) return std::nullopt;
  }

  double value = 0;
  const auto r = std::from_chars(t.data(), t.data() + t.size(), value, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // Correctly rounded out of range: decide between overflow and underflow by
    // the decimal exponent of the first significant digit.
    long long exp10 = 0;
    size_t e = t.find_first_of("eE");
    const std::string_view mant = t.substr(0, e);
    if (e != std::string_view::npos) {
      std::string_view ex = t.substr(e + 1);
      bool neg_exp = false;
      if (!ex.empty() && (ex.front() == '+' || ex.front() == '-')) {
        neg_exp = ex.front() == '-';
        ex.remove_prefix(1);
      }
      for (char c : ex) {
        exp10 = exp10 * 10 + (c - '0');
        if (exp10 > 100000000) break;
      }
      if (neg_exp) exp10 = -exp10;
    }
    const size_t point = mant.find('.');
    const size_t int_len = point == std::string_view::npos ? mant.size() : point;
    const size_t first = mant.find_first_of("123456789");
    const long long lead = first == std::string_view::npos ? -1000000000LL
                                                           : (first < int_len ? static_cast<long long>(int_len - first)
                                                                              : -static_cast<long long>(first - int_len - 1));
    value = (lead + exp10 > 0) ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (r.ec != std::errc() || r.ptr != t.data() + t.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

// One pass over the grammar instead of trying every prefix.
size_t numeric_prefix_length(std::string_view s) noexcept {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  const std::string_view t = s.substr(i);
  if (equals_ascii_lower(t.substr(0, 8), "infinity")) return i + 8;
  if (equals_ascii_lower(t.substr(0, 3), "inf") || equals_ascii_lower(t.substr(0, 3), "nan")) return i + 3;
  size_t digits = 0;
  bool dot = false;
  for (; i < s.size(); ++i) {
    if (ascii_digit(s[i])) {
      ++digits;
    } else if (s[i] == '.' && !dot) {
      dot = true;
    } else {
      break;
    }
  }
  if (digits == 0) return 0;
  // An exponent counts only with at least one digit.
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    size_t j = i + 1;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    const size_t exp_start = j;
    while (j < s.size() && ascii_digit(s[j])) ++j;
    if (j > exp_start) return j;
  }
  return i;
}

namespace {

// A quantity that is a whole number of giga, mega, kilo or deca units is
// written in those; the prefix joins the rest of the unit text.
std::string_view metric_prefix(double& v) noexcept {
  static constexpr struct {
    std::string_view prefix;
    double threshold;
  } kPrefixes[] = {{"G", 1e9}, {"M", 1e6}, {"k", 1e3}, {"da", 10}};
  for (const auto& p : kPrefixes) {
    if (!(v >= p.threshold)) continue;
    const double q = v / p.threshold;
    if (std::fabs(q - std::round(q)) <= 1e-12) {
      v = q;
      return p.prefix;
    }
  }
  return {};
}

constexpr size_t kUnitRestBytes = 68;

// A piece without its trailing digits: a number, a symbol, or a number
// followed by a symbol.
void encode_unit_stem(std::string& out, const Compressor& c, std::string_view s) {
  const size_t longest = numeric_prefix_length(s);
  if (longest == 0) {
    alias_lookup(out, c.unit_aliases, s);
    return;
  }
  double v = *parse_number(s.substr(0, longest));
  if (longest == s.size()) {
    render_multiplier(out, c.scale, v);
    return;
  }
  const std::string_view prefix = metric_prefix(v);
  render_multiplier(out, c.scale, v);
  out.push_back(',');
  // Only the first 68 bytes of the rest are kept (cut at a character
  // boundary, which needs the byte after the limit), so a stack copy serves.
  char rest[kUnitRestBytes + 3];
  const std::string_view tail = s.substr(longest).substr(0, kUnitRestBytes + 1);
  prefix.copy(rest, prefix.size());
  tail.copy(rest + prefix.size(), tail.size());
  alias_lookup(out, c.unit_aliases, cut_utf8(std::string_view(rest, prefix.size() + tail.size()), kUnitRestBytes));
}

void encode_unit_piece(std::string& out, const Compressor& c, std::string_view raw_piece) {
  const std::string_view piece = codec::trim_unicode_space(raw_piece);
  if (piece.empty()) return;
  size_t split = piece.size();
  while (split > 0 && ascii_digit(piece[split - 1])) --split;
  encode_unit_stem(out, c, piece.substr(0, split));
  out.append(piece.substr(split));
}

}  // namespace

void UnitTokenCache::append(std::string& out, const Compressor& c, std::string_view unit) {
  if (unit.size() > kMaxUnit) {
    encode_unit(out, c, unit);
    return;
  }
  if (const std::string_view token = cached(c, unit); token.data() != nullptr) {
    out.append(token);
    return;
  }
  // A free way first (a slot of another compressor counts as free), else the
  // second: the first keeps the unit that came first.
  const Ways w = ways(unit);
  Slot& s = slots_[slots_[w.first].serial != c.serial ? w.first : w.second];
  const size_t start = out.size();
  encode_unit(out, c, unit);
  const size_t token_len = out.size() - start;
  if (token_len > kMaxToken) return;
  s.serial = c.serial;
  s.unit_len = static_cast<uint8_t>(unit.size());
  s.token_len = static_cast<uint8_t>(token_len);
  unit.copy(s.unit, unit.size());
  out.copy(s.token, token_len, start);
}

void encode_unit(std::string& out, const Compressor& c, std::string_view unit) {
  if (unit.empty() || unit == "unknown") {
    out.push_back('Z');
    return;
  }
  for (bool first = true;; first = false) {
    if (!first) out.push_back('/');
    const size_t slash = unit.find('/');
    encode_unit_piece(out, c, unit.substr(0, slash));
    if (slash == std::string_view::npos) return;
    unit.remove_prefix(slash + 1);
  }
}

}  // namespace bc::compressor
