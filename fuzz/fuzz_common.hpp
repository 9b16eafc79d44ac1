// Shared checks for the fuzz targets.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "brindlecrest_tkcore.h"

#define FUZZ_CHECK(cond)                                                        \
  do {                                                                          \
    if (!(cond)) {                                                              \
      std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                             \
    }                                                                           \
  } while (0)

namespace fuzz {

constexpr uint8_t kCanary = 0xA5;

// Calls a buffer-result function once with a canary-filled buffer and checks
// the convention: n with nothing written past n, -n or 0 with nothing written.
template <class Call>
std::string buffer_call(Call&& call, size_t cap = 1 << 17) {
  std::vector<uint8_t> buf(cap + 64, kCanary);
  const int32_t n = call(buf.data(), cap);
  if (n > 0) {
    FUZZ_CHECK(static_cast<size_t>(n) <= cap);
    for (size_t i = static_cast<size_t>(n); i < buf.size(); ++i) FUZZ_CHECK(buf[i] == kCanary);
    return std::string(reinterpret_cast<char*>(buf.data()), static_cast<size_t>(n));
  }
  for (uint8_t b : buf) FUZZ_CHECK(b == kCanary);
  return {};
}

inline std::string json_escape(std::string_view s) {
  std::string out;
  static constexpr char hex[] = "0123456789abcdef";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20) {
      out += "\\u00";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

inline std::string base64(std::string_view in) {
  static constexpr char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const uint32_t v = (uint32_t(uint8_t(in[i])) << 16) | (uint32_t(uint8_t(in[i + 1])) << 8) | uint8_t(in[i + 2]);
    out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], k[v & 63]};
  }
  if (in.size() - i == 1) {
    const uint32_t v = uint32_t(uint8_t(in[i])) << 16;
    out += {k[v >> 18], k[(v >> 12) & 63], '=', '='};
  } else if (in.size() - i == 2) {
    const uint32_t v = (uint32_t(uint8_t(in[i])) << 16) | (uint32_t(uint8_t(in[i + 1])) << 8);
    out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], '='};
  }
  return out;
}

}  // namespace fuzz
