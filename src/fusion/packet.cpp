/*
 * Frames a fusion body as a wire packet and reads such packets back. packet_build writes a
 * one-address packet and seals it with both checksums; packet_parse_header accepts any address
 * count, takes the last address as the source and reports the CRC-16 result instead of rejecting
 * on it.
 */
#include "fusion/packet.hpp"

#include <cstring>

#include "codec/command.hpp"
#include "codec/crc.hpp"

namespace bc::fusion {

bool packet_build(std::string& out, uint8_t cmd, uint32_t aid, uint32_t tid, uint64_t timestamp_raw,
                  std::string_view body) {
  if (tid > 255) return false;
  // Sized once and written through a pointer: one growth check for the
  // packet, not one per field.
  const size_t start = out.size();
  out.resize(start + body.size() + kPacketOverhead);
  auto* p = reinterpret_cast<uint8_t*>(out.data() + start);
  p[0] = cmd;
  p[1] = 1;  // one address: the source
  for (int i = 0; i < 4; ++i) p[2 + i] = static_cast<uint8_t>(aid >> (24 - 8 * i));
  p[6] = static_cast<uint8_t>(tid);
  // Low byte first into p[12], so the six bytes end big-endian and any bits above 48 are dropped.
  for (int i = 5; i >= 0; --i, timestamp_raw >>= 8) p[7 + i] = static_cast<uint8_t>(timestamp_raw & 0xFF);
  if (!body.empty()) std::memcpy(p + kHeaderBytes, body.data(), body.size());
  uint8_t* const crc8_at = p + kHeaderBytes + body.size();
  *crc8_at = codec::crc8_smbus(p + kHeaderBytes, body.size());
  // Covers header, body and the CRC-8 byte just written, hence the +1.
  const uint16_t crc16 = codec::crc16_ccitt_false(p, kHeaderBytes + body.size() + 1);
  crc8_at[1] = static_cast<uint8_t>(crc16 >> 8);
  crc8_at[2] = static_cast<uint8_t>(crc16);
  return true;
}

HeaderStatus packet_parse_header(std::string_view packet, PacketHeader& h) noexcept {
  const auto* p = reinterpret_cast<const uint8_t*>(packet.data());
  const size_t len = packet.size();
  if (len < 5) return HeaderStatus::TooShort;
  const size_t n = p[1];
  // A header of 4n+9 bytes plus the CRC-8 and CRC-16: n=1 needs 16 bytes, the overhead
  // packet_build writes.
  if (len < 4 * n + 12) return HeaderStatus::Incomplete;
  h.cmd = p[0];
  h.base_cmd = codec::cmd_normalize(p[0]);
  h.secure = codec::cmd_is_secure_data(p[0]);
  h.addr_count = static_cast<uint8_t>(n);
  h.tid_offset = static_cast<uint32_t>(4 * n + 2);
  h.source_aid = 0;
  if (n > 0) {
    // The last address, which starts at 2+4(n-1).
    const uint8_t* a = p + 4 * n - 2;
    h.source_aid = (uint32_t{a[0]} << 24) | (uint32_t{a[1]} << 16) | (uint32_t{a[2]} << 8) | a[3];
  }
  h.tid = p[4 * n + 2];
  uint64_t ts = 0;
  for (size_t i = 0; i < 6; ++i) ts = (ts << 8) | p[4 * n + 3 + i];
  h.timestamp_raw = ts;
  const uint16_t stored = static_cast<uint16_t>((p[len - 2] << 8) | p[len - 1]);
  h.crc16_ok = codec::crc16_ccitt_false(p, len - 2) == stored;
  // Between the header and the three CRC bytes.
  h.body = packet.substr(4 * n + 9, len - 3 - (4 * n + 9));
  return HeaderStatus::Ok;
}

}  // namespace bc::fusion
