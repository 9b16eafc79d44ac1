/*
 * Encodes bytes to base64 with the standard padded alphabet or the URL-safe unpadded one, through
 * one shared encoder that takes the alphabet. Decoding goes through one shared decoder that takes
 * the matching reverse table. On any failure the decoder shrinks out back to its starting size, so
 * callers get either all the decoded bytes appended or none. The timestamp helpers reuse the
 * URL-safe alphabet to write a 48-bit number as exactly eight characters, six bits each, and to
 * read it back.
 */
#include "codec/base64.hpp"

#include <array>

namespace bc::codec {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Reverse table where 0xFF marks a byte outside the alphabet; every valid entry is below 64, so
// testing the high bit of several lookups ORed together catches any bad one at once.
constexpr std::array<uint8_t, 256> make_decode(const char* alphabet) {
  std::array<uint8_t, 256> t{};
  for (auto& x : t) x = 0xFF;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<uint8_t>(i);
  return t;
}
constexpr auto kStdDec = make_decode(kStd);
constexpr auto kUrlDec = make_decode(kUrl);

void encode_append(std::string& out, std::string_view bytes, const char* alphabet, bool pad) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  const size_t n = bytes.size();
  const size_t full = n / 3;
  const size_t rest = n % 3;
  const size_t start = out.size();
  // Four characters per full group, plus for a 1- or 2-byte tail either 4 padded characters or
  // rest + 1 unpadded; e.g. 5 bytes give 4 + 4 = 8 padded or 4 + 3 = 7 unpadded.
  const size_t len = full * 4 + (rest == 0 ? 0 : (pad ? 4 : rest + 1));
  // Sized once up front so the loops below write through a raw pointer with no reallocation.
  out.resize(start + len);
  char* o = out.data() + start;
  for (size_t i = 0; i < full; ++i, p += 3) {
    const uint32_t v = (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
    *o++ = alphabet[v >> 18];
    *o++ = alphabet[(v >> 12) & 63];
    *o++ = alphabet[(v >> 6) & 63];
    *o++ = alphabet[v & 63];
  }
  if (rest == 1) {
    const uint32_t v = uint32_t{p[0]} << 16;
    *o++ = alphabet[v >> 18];
    *o++ = alphabet[(v >> 12) & 63];
    if (pad) {
      *o++ = '=';
      *o++ = '=';
    }
  } else if (rest == 2) {
    const uint32_t v = (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8);
    *o++ = alphabet[v >> 18];
    *o++ = alphabet[(v >> 12) & 63];
    *o++ = alphabet[(v >> 6) & 63];
    if (pad) *o++ = '=';
  }
}

// Decodes groups of four; the tail (1 to 3 characters, after padding is
// removed) must carry no bits beyond the bytes it stands for.
bool decode_append(std::string& out, std::string_view text, const std::array<uint8_t, 256>& dec) {
  const size_t n = text.size();
  const size_t full = n / 4;
  const size_t rest = n % 4;
  // A lone trailing character carries only 6 bits, less than a byte, so no valid text has length
  // 4k + 1.
  if (rest == 1) return false;
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const size_t start = out.size();
  // Room for exactly the decoded bytes: a 2- or 3-character tail stands for 1 or 2 bytes, e.g. 10
  // characters give 2 * 3 + 1 = 7.
  out.resize(start + full * 3 + (rest ? rest - 1 : 0));
  auto* o = reinterpret_cast<uint8_t*>(out.data() + start);
  for (size_t i = 0; i < full; ++i, p += 4) {
    const uint32_t a = dec[p[0]], b = dec[p[1]], c = dec[p[2]], d = dec[p[3]];
    if ((a | b | c | d) & 0x80) {
      out.resize(start);
      return false;
    }
    const uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
    *o++ = static_cast<uint8_t>(v >> 16);
    *o++ = static_cast<uint8_t>(v >> 8);
    *o++ = static_cast<uint8_t>(v);
  }
  if (rest >= 2) {
    // With a 2-character tail c is taken as 0, so the same 24-bit assembly serves both tail sizes.
    const uint32_t a = dec[p[0]], b = dec[p[1]], c = rest == 3 ? dec[p[2]] : 0;
    if ((a | b | c) & 0x80) {
      out.resize(start);
      return false;
    }
    const uint32_t v = (a << 18) | (b << 12) | (c << 6);
    // Bits below the kept bytes must be zero, the low 16 for two characters and the low 8 for
    // three; e.g. "QQ" gives v = 0x410000 and decodes to 'A', while "QR" leaves 0x1000 and is
    // rejected.
    const uint32_t leftover = rest == 2 ? (v & 0xFFFF) : (v & 0xFF);
    if (leftover != 0) {
      out.resize(start);
      return false;
    }
    *o++ = static_cast<uint8_t>(v >> 16);
    if (rest == 3) *o++ = static_cast<uint8_t>(v >> 8);
  }
  return true;
}

}  // namespace

void base64_std_append(std::string& out, std::string_view bytes) { encode_append(out, bytes, kStd, true); }
void base64_url_append(std::string& out, std::string_view bytes) { encode_append(out, bytes, kUrl, false); }

bool base64_std_decode_append(std::string& out, std::string_view text) {
  if (text.size() % 4 != 0) return false;
  // Canonical padding only: "xx==" or "xxx=" in the last group.
  size_t pad = 0;
  // Strips at most two trailing '='; any '=' left elsewhere maps to 0xFF in the table and fails
  // the decode.
  if (!text.empty() && text.back() == '=') {
    pad = 1;
    if (text.size() >= 2 && text[text.size() - 2] == '=') pad = 2;
  }
  return decode_append(out, text.substr(0, text.size() - pad), kStdDec);
}

// The URL form has no padding, so the length of the text alone decides the tail.
bool base64_url_decode_append(std::string& out, std::string_view text) {
  return decode_append(out, text, kUrlDec);
}

void timestamp_text(uint64_t raw48, char out[8]) noexcept {
  for (int i = 7; i >= 0; --i) {
    // Fills from the last character backwards, so out[0] holds bits 42 to 47 and bits above 48 are
    // dropped.
    out[i] = kUrl[raw48 & 63];
    raw48 >>= 6;
  }
}

std::optional<uint64_t> timestamp_value(std::string_view text) noexcept {
  if (text.size() != 8) return std::nullopt;
  uint64_t v = 0;
  for (const char ch : text) {
    const uint8_t d = kUrlDec[static_cast<unsigned char>(ch)];
    if (d & 0x80) return std::nullopt;
    // Eight characters of six bits each keep v below 2^48.
    v = (v << 6) | d;
  }
  return v;
}

bool timestamp_decode(std::string_view text, uint8_t out[6]) noexcept {
  const auto value = timestamp_value(text);
  if (!value) return false;
  uint64_t v = *value;
  // Big-endian, so out[0] gets bits 40 to 47.
  for (int i = 5; i >= 0; --i) {
    out[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
  return true;
}

}  // namespace bc::codec
