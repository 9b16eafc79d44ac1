/*
 * Computes MSB-first CRC-8 and CRC-16 for any polynomial and initial value. Each call picks one of
 * three paths that must agree with the bitwise reference. The 0x1021 and 0x07 polynomials use
 * slicing-by-8 tables built at compile time. Other polynomials use the bitwise loop for short
 * inputs and a 256-entry table built per call for longer ones. Null or empty data returns init on
 * every path.
 */
#include "codec/crc.hpp"

#include <array>

namespace bc::codec {
namespace {

// Slicing-by-8: t[k][b] is the register contribution of byte b followed by k
// zero bytes, so eight bytes fold into the register with eight independent loads.
struct Crc16Tables {
  uint16_t t[8][256];
};
struct Crc8Tables {
  uint8_t t[8][256];
};

// Register after shifting one byte through an all-zero register; this is the usual one-table entry
// t[0][b].
constexpr uint16_t crc16_byte(uint16_t poly, uint8_t b) {
  uint16_t crc = static_cast<uint16_t>(b << 8);
  for (int i = 0; i < 8; ++i)
    crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ poly) : static_cast<uint16_t>(crc << 1);
  return crc;
}

constexpr uint8_t crc8_byte(uint8_t poly, uint8_t b) {
  uint8_t crc = b;
  for (int i = 0; i < 8; ++i)
    crc = (crc & 0x80) ? static_cast<uint8_t>((crc << 1) ^ poly) : static_cast<uint8_t>(crc << 1);
  return crc;
}

constexpr Crc16Tables make_crc16_tables(uint16_t poly) {
  Crc16Tables s{};
  for (int b = 0; b < 256; ++b) s.t[0][b] = crc16_byte(poly, static_cast<uint8_t>(b));
  for (int k = 1; k < 8; ++k)
    for (int b = 0; b < 256; ++b) {
      const uint16_t prev = s.t[k - 1][b];
      // Adds one more zero byte: shift the register left by 8 and fold the byte that falls out
      // back in through t[0].
      s.t[k][b] = static_cast<uint16_t>((prev << 8) ^ s.t[0][prev >> 8]);
    }
  return s;
}

constexpr Crc8Tables make_crc8_tables(uint8_t poly) {
  Crc8Tables s{};
  for (int b = 0; b < 256; ++b) s.t[0][b] = crc8_byte(poly, static_cast<uint8_t>(b));
  for (int k = 1; k < 8; ++k)
    for (int b = 0; b < 256; ++b) s.t[k][b] = s.t[0][s.t[k - 1][b]];
  return s;
}

constexpr Crc16Tables kCcitt = make_crc16_tables(0x1021);
constexpr Crc8Tables kSmbus = make_crc8_tables(0x07);

uint16_t crc16_sliced(const Crc16Tables& s, uint16_t crc, const uint8_t* d, size_t n) noexcept {
  while (n >= 8) {
    // The 16-bit register overlaps the first two of the eight bytes, so its high and low bytes XOR
    // into d[0] and d[1], which then travel through 7 and 6 further bytes.
    crc = static_cast<uint16_t>(s.t[7][(crc >> 8) ^ d[0]] ^ s.t[6][(crc & 0xFF) ^ d[1]] ^ s.t[5][d[2]] ^
                                s.t[4][d[3]] ^ s.t[3][d[4]] ^ s.t[2][d[5]] ^ s.t[1][d[6]] ^ s.t[0][d[7]]);
    d += 8;
    n -= 8;
  }
  while (n--) crc = static_cast<uint16_t>((crc << 8) ^ s.t[0][(crc >> 8) ^ *d++]);
  return crc;
}

uint8_t crc8_sliced(const Crc8Tables& s, uint8_t crc, const uint8_t* d, size_t n) noexcept {
  while (n >= 8) {
    crc = static_cast<uint8_t>(s.t[7][crc ^ d[0]] ^ s.t[6][d[1]] ^ s.t[5][d[2]] ^ s.t[4][d[3]] ^
                               s.t[3][d[4]] ^ s.t[2][d[5]] ^ s.t[1][d[6]] ^ s.t[0][d[7]]);
    d += 8;
    n -= 8;
  }
  while (n--) crc = s.t[0][crc ^ *d++];
  return crc;
}

// Below this length a one-table build costs more than the bitwise loop saves.
constexpr size_t kTableBuildThreshold = 64;

// Any polynomial of either width: one table built for the call. For a CRC-8
// the shift by 8 empties the register, leaving t[crc ^ byte].
template <class T>
T crc_one_table(const uint8_t* data, size_t len, T poly, T init, T (*byte)(T, uint8_t)) noexcept {
  std::array<T, 256> t;
  for (size_t b = 0; b < 256; ++b) t[b] = byte(poly, static_cast<uint8_t>(b));
  // kTop is 8 for CRC-16 and 0 for CRC-8, which picks out the top byte of the register.
  constexpr unsigned kTop = 8 * sizeof(T) - 8;
  T crc = init;
  for (size_t i = 0; i < len; ++i) crc = static_cast<T>((crc << 8) ^ t[((crc >> kTop) ^ data[i]) & 0xFF]);
  return crc;
}

}  // namespace

uint16_t crc16_bitwise(const uint8_t* data, size_t len, uint16_t poly, uint16_t init) noexcept {
  if (data == nullptr || len == 0) return init;
  uint16_t crc = init;
  for (size_t i = 0; i < len; ++i) {
    // The byte enters the top eight bits of the register, and the eight shifts divide it through.
    crc = static_cast<uint16_t>(crc ^ (data[i] << 8));
    for (int b = 0; b < 8; ++b)
      crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ poly) : static_cast<uint16_t>(crc << 1);
  }
  return crc;
}

uint8_t crc8_bitwise(const uint8_t* data, size_t len, uint8_t poly, uint8_t init) noexcept {
  if (data == nullptr || len == 0) return init;
  uint8_t crc = init;
  for (size_t i = 0; i < len; ++i) {
    crc ^= data[i];
    for (int b = 0; b < 8; ++b)
      crc = (crc & 0x80) ? static_cast<uint8_t>((crc << 1) ^ poly) : static_cast<uint8_t>(crc << 1);
  }
  return crc;
}

uint16_t crc16(const uint8_t* data, size_t len, uint16_t poly, uint16_t init) noexcept {
  if (data == nullptr || len == 0) return init;
  // Only these polynomials have precomputed tables; init is passed through, so any start value
  // works with them.
  if (poly == 0x1021) return crc16_sliced(kCcitt, init, data, len);
  // Short input goes bitwise; e.g. 40 bytes under 0x8005 cost 320 shift steps, against 2048 just
  // to fill a table.
  if (len < kTableBuildThreshold) return crc16_bitwise(data, len, poly, init);
  return crc_one_table(data, len, poly, init, crc16_byte);
}

uint8_t crc8(const uint8_t* data, size_t len, uint8_t poly, uint8_t init) noexcept {
  if (data == nullptr || len == 0) return init;
  if (poly == 0x07) return crc8_sliced(kSmbus, init, data, len);
  if (len < kTableBuildThreshold) return crc8_bitwise(data, len, poly, init);
  return crc_one_table(data, len, poly, init, crc8_byte);
}

}  // namespace bc::codec
