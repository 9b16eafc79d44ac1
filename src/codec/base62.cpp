#include "codec/base62.hpp"

#include <array>

namespace bc::codec {
namespace {

// Two digits per division for the common short numbers.
struct Pairs {
  char digits[62 * 62][2];
};
constexpr Pairs make_pairs() {
  Pairs p{};
  for (int i = 0; i < 62 * 62; ++i) {
    p.digits[i][0] = kBase62Digits[i / 62];
    p.digits[i][1] = kBase62Digits[i % 62];
  }
  return p;
}
constexpr Pairs kPairs = make_pairs();

}  // namespace


size_t base62_format(int64_t value, char* buf) noexcept {
  // The magnitude as unsigned so INT64_MIN needs no special case; digits are
  // written from the end once their count is known, with no reversal.
  uint64_t m = value < 0 ? uint64_t{0} - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  size_t digits = 1;
  for (uint64_t p = 62; digits < 11 && m >= p; p *= 62) ++digits;
  size_t len = digits;
  if (value < 0) {
    *buf++ = '-';
    ++len;
  }
  size_t i = digits;
  while (i >= 2) {
    const auto pair = static_cast<size_t>(m % 3844);
    m /= 3844;
    buf[--i] = kPairs.digits[pair][1];
    buf[--i] = kPairs.digits[pair][0];
  }
  if (i == 1) buf[0] = kBase62Digits[m];
  return len;
}

std::optional<int64_t> base62_parse_wrapping(std::string_view text) noexcept {
  if (text.empty()) return std::nullopt;
  bool negative = false;
  if (text.front() == '-') {
    negative = true;
    text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
  }
  uint64_t acc = 0;
  for (const char ch : text) {
    const int d = detail::kBase62Values[static_cast<unsigned char>(ch)];
    if (d < 0) return std::nullopt;
    acc = acc * 62 + static_cast<uint64_t>(d);
  }
  if (negative) acc = uint64_t{0} - acc;
  return static_cast<int64_t>(acc);
}

}  // namespace bc::codec
