#include "fusion/packet.hpp"

#include "codec/bytes.hpp"
#include "codec/command.hpp"
#include "codec/crc.hpp"

namespace bc::fusion {

bool packet_build(std::string& out, uint8_t cmd, uint32_t aid, uint32_t tid, uint64_t timestamp_raw,
                  std::string_view body) {
  if (tid > 255) return false;
  char ts[6];
  for (int i = 5; i >= 0; --i, timestamp_raw >>= 8) ts[i] = static_cast<char>(timestamp_raw & 0xFF);
  const size_t start = out.size();
  out.reserve(start + body.size() + kPacketOverhead);
  codec::ByteWriter w(out);
  w.u8(cmd);
  w.u8(1);  // one address: the source
  w.u32(aid);
  w.u8(static_cast<uint8_t>(tid));
  w.bytes(std::string_view(ts, sizeof ts));
  w.bytes(body);
  const auto* p = reinterpret_cast<const uint8_t*>(out.data() + start);
  w.u8(codec::crc8_smbus(p + kHeaderBytes, body.size()));
  p = reinterpret_cast<const uint8_t*>(out.data() + start);
  w.u16(codec::crc16_ccitt_false(p, w.size() - start));
  return true;
}

HeaderStatus packet_parse_header(std::string_view packet, PacketHeader& h) noexcept {
  const auto* p = reinterpret_cast<const uint8_t*>(packet.data());
  const size_t len = packet.size();
  if (len < 5) return HeaderStatus::TooShort;
  const size_t n = p[1];
  if (len < 4 * n + 12) return HeaderStatus::Incomplete;
  h.cmd = p[0];
  h.base_cmd = codec::cmd_normalize(p[0]);
  h.secure = codec::cmd_is_secure_data(p[0]);
  h.addr_count = static_cast<uint8_t>(n);
  h.tid_offset = static_cast<uint32_t>(4 * n + 2);
  h.source_aid = 0;
  if (n > 0) {
    const uint8_t* a = p + 4 * n - 2;
    h.source_aid = (uint32_t{a[0]} << 24) | (uint32_t{a[1]} << 16) | (uint32_t{a[2]} << 8) | a[3];
  }
  h.tid = p[4 * n + 2];
  uint64_t ts = 0;
  for (size_t i = 0; i < 6; ++i) ts = (ts << 8) | p[4 * n + 3 + i];
  h.timestamp_raw = ts;
  const uint16_t stored = static_cast<uint16_t>((p[len - 2] << 8) | p[len - 1]);
  h.crc16_ok = codec::crc16_ccitt_false(p, len - 2) == stored;
  h.body = packet.substr(4 * n + 9, len - 3 - (4 * n + 9));
  return HeaderStatus::Ok;
}

}  // namespace bc::fusion
