// The wire packet: cmd, address count, addresses, tid, 48-bit timestamp, body,
// CRC-8 of the body, CRC-16 of everything before it. Big-endian throughout.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "codec/base64.hpp"

namespace bc::fusion {

inline constexpr size_t kHeaderBytes = 13;    // with one address
inline constexpr size_t kPacketOverhead = 16;  // header, CRC-8, CRC-16

// Appends the packet to out, its timestamp the low 48 bits of timestamp_raw
// (the number the header carries). Fails (out untouched) for a tid above 255.
bool packet_build(std::string& out, uint8_t cmd, uint32_t aid, uint32_t tid, uint64_t timestamp_raw,
                  std::string_view body);

// The same from a timestamp text, which fails the build unless it is 8
// characters of unpadded URL-safe Base64.
inline bool packet_build(std::string& out, uint8_t cmd, uint32_t aid, uint32_t tid, std::string_view timestamp_text,
                         std::string_view body) {
  const auto raw = codec::timestamp_value(timestamp_text);
  return raw && packet_build(out, cmd, aid, tid, *raw, body);
}

struct PacketHeader {
  uint8_t cmd;
  uint8_t base_cmd;
  bool secure;
  uint8_t addr_count;
  uint32_t tid_offset;
  uint32_t source_aid;
  uint8_t tid;
  uint64_t timestamp_raw;
  bool crc16_ok;
  std::string_view body;  // up to, not including, the CRC-8 byte
};

enum class HeaderStatus { Ok, TooShort, Incomplete };

// Reads the header of any packet; never rejects on the CRC-16.
HeaderStatus packet_parse_header(std::string_view packet, PacketHeader& h) noexcept;

}  // namespace bc::fusion
