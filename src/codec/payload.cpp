/*
 * A keyed XOR that writes src into dst, and a session key taken as the SHA-256 of the decimal text
 * of two factors' product.
 */
#include "codec/payload.hpp"

#include <openssl/sha.h>

#include <charconv>
#include <cstring>

namespace bc::codec {

void xor_payload(const uint8_t* src, size_t len, const uint8_t* key, size_t key_len, uint8_t offset,
                 uint8_t* dst) noexcept {
  if (dst == nullptr || src == nullptr || len == 0) return;
  if (key == nullptr || key_len == 0) {
    std::memmove(dst, src, len);
    return;
  }
  // Offset 37 gives o = 5, and with a 3-byte key the XOR starts at key[2] and also mixes in 5.
  const uint8_t o = offset & 31;
  size_t k = o % key_len;
  for (size_t i = 0; i < len; ++i) {
    dst[i] = static_cast<uint8_t>(src[i] ^ key[k] ^ o);
    if (++k == key_len) k = 0;
  }
}

void derive_session_key(uint64_t factor_a, uint64_t factor_b, uint8_t out[32]) noexcept {
  if (out == nullptr) return;
  char text[20];
  // The product wraps modulo 2^64, so its at most 20 digits fit text exactly.
  const auto r = std::to_chars(text, text + sizeof text, factor_a * factor_b);
  SHA256(reinterpret_cast<const unsigned char*>(text), static_cast<size_t>(r.ptr - text), out);
}

}  // namespace bc::codec
