// Exports of the stateless codecs: checksums, base62, command bytes, XOR, key.
#include "brindlecrest_tkcore.h"
#include "codec/base62.hpp"
#include "codec/command.hpp"
#include "codec/crc.hpp"
#include "codec/payload.hpp"

#include <cstring>
#include <string_view>

using namespace bc;

extern "C" {

// Passes the caller's polynomial and initial value straight to codec::crc16.
BC_API uint16_t bc_crc16_ccitt(const uint8_t* data, size_t len, uint16_t poly, uint16_t init) {
  return codec::crc16(data, len, poly, init);
}

// Does the same as bc_crc16_ccitt; both names forward to codec::crc16 with the same arguments.
BC_API uint16_t bc_crc16_ccitt_pub(const uint8_t* data, size_t len, uint16_t poly, uint16_t init) {
  return codec::crc16(data, len, poly, init);
}

BC_API uint8_t bc_crc8(const uint8_t* data, size_t len, uint8_t poly, uint8_t init) {
  return codec::crc8(data, len, poly, init);
}

// Returns 1 on success and 0 on failure. n must be less than out_cap to leave room for the NUL, so
// an 11-character result needs out_cap of at least 12.
BC_API int32_t bc_b62_encode_i64(int64_t value, char* out, size_t out_cap) {
  if (out == nullptr || out_cap < 2) return 0;
  char buf[12];
  const size_t n = codec::base62_format(value, buf);
  if (n >= out_cap) return 0;
  std::memcpy(out, buf, n);
  out[n] = '\0';
  return 1;
}

// ok is cleared first, so every early return reports failure; ok may be null. A true 0 is told
// apart from a failure only through ok.
BC_API int64_t bc_b62_decode_i64(const char* text, int32_t* ok) {
  if (ok) *ok = 0;
  if (text == nullptr) return 0;
  const auto v = codec::base62_parse_wrapping(std::string_view(text));
  if (!v) return 0;
  if (ok) *ok = 1;
  return *v;
}

// These three forward to codec helpers, turning the bool into 1 or 0.
BC_API int32_t bc_cmd_is_data(uint8_t cmd) { return codec::cmd_is_data(cmd) ? 1 : 0; }
BC_API uint8_t bc_cmd_normalize_data(uint8_t cmd) { return codec::cmd_normalize(cmd); }
BC_API uint8_t bc_cmd_secure_variant(uint8_t cmd) { return codec::cmd_secure_variant(cmd); }

BC_API void bc_xor_payload(const uint8_t* src, size_t len, const uint8_t* key, size_t key_len, uint8_t offset,
                           uint8_t* dst) {
  codec::xor_payload(src, len, key, key_len, offset, dst);
}

BC_API void bc_derive_session_key(uint64_t factor_a, uint64_t factor_b, uint8_t* out) {
  codec::derive_session_key(factor_a, factor_b, out);
}

}  // extern "C"
