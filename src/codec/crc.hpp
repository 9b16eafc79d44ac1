// CRC-8 and CRC-16, MSB first, no reflection, no final XOR, any polynomial.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bc::codec {

uint16_t crc16(const uint8_t* data, size_t len, uint16_t poly, uint16_t init) noexcept;
uint8_t crc8(const uint8_t* data, size_t len, uint8_t poly, uint8_t init) noexcept;

// The definitions, one bit at a time; the reference the fast paths are tested against.
uint16_t crc16_bitwise(const uint8_t* data, size_t len, uint16_t poly, uint16_t init) noexcept;
uint8_t crc8_bitwise(const uint8_t* data, size_t len, uint8_t poly, uint8_t init) noexcept;

// The packet checksums: CRC-16/CCITT-FALSE and CRC-8/SMBUS.
inline uint16_t crc16_ccitt_false(const uint8_t* d, size_t n) noexcept { return crc16(d, n, 0x1021, 0xFFFF); }
inline uint8_t crc8_smbus(const uint8_t* d, size_t n) noexcept { return crc8(d, n, 0x07, 0x00); }

}  // namespace bc::codec
