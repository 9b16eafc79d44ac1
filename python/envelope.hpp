// What the fleet's envelope code shares between its sending and receiving
// halves.
#pragma once

#include <cstddef>
#include <cstdint>

#include <zlib.h>

namespace bc::python {

// CRC-32 as Python's zlib.crc32 gives it (zlib's own), continued from `crc`:
// envelopes sealed on either side of the package check on the other.
inline uint32_t envelope_crc32(uint32_t crc, const void* data, size_t n) noexcept {
  return static_cast<uint32_t>(crc32_z(crc, static_cast<const Bytef*>(data), n));
}

}  // namespace bc::python
