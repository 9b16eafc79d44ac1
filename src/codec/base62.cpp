#include "codec/base62.hpp"

#include <array>

namespace bc::codec {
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
