#include "service/decompress_request.hpp"

#include <array>

#include "codec/base64.hpp"
#include "codec/json.hpp"
#include "codec/json_request.hpp"
#include "fusion/decompose.hpp"
#include "fusion/packet.hpp"
#include "fusion/receive.hpp"
#include "registry/context_cache.hpp"
#include "registry/registry.hpp"
#include "service/fact_object.hpp"

namespace bc::service {
namespace {

using codec::json::FieldKind;
using codec::json::FieldRule;
using codec::json::FieldValue;

enum Field { kCtxId, kPacketB64, kRegistryRoot, kFieldCount };

constexpr std::array<FieldRule, kFieldCount> kFields = {{
    {"ctx_id", FieldKind::Integer},
    {"packet_b64", FieldKind::String},
    {"registry_root", FieldKind::StringOrNull},
}};

// The packet's header fields as the answer's "__packet_meta__" member.
void meta_member_append(std::string& out, const PacketMeta& meta) {
  out.append("\"__packet_meta__\":");
  packet_meta_append(out, meta);
}

}  // namespace

void fusion_decompress(std::string_view request, Scratch& scratch, std::string& out) {
  std::array<FieldValue, kFieldCount> v;
  if (!codec::json::read_request(request, kFields, v, 2) || !v[kPacketB64].present) {
    codec::json::error_append(out, "invalid_json");
    return;
  }
  std::string& packet = scratch.packet;
  packet.clear();
  if (!codec::base64_std_decode_append(packet, v[kPacketB64].text)) {
    codec::json::error_append(out, "invalid_packet_b64");
    return;
  }
  fusion::PacketHeader h;
  switch (fusion::packet_parse_header(packet, h)) {
    case fusion::HeaderStatus::TooShort:
      codec::json::error_append(out, "Packet too short");
      return;
    case fusion::HeaderStatus::Incomplete:
      codec::json::error_append(out, "Incomplete Binary Header");
      return;
    case fusion::HeaderStatus::Ok:
      break;
  }
  const PacketMeta meta{h.cmd, h.base_cmd, h.secure, h.source_aid, h.tid, h.timestamp_raw, h.crc16_ok};
  if (!h.crc16_ok) {
    std::string& members = scratch.body;
    members.clear();
    meta_member_append(members, meta);
    codec::json::error_append(out, "CRC16 mismatch", members);
    return;
  }

  const auto context = registry::context_get(v[kCtxId].number);
  registry::RegistryStore store(v[kRegistryRoot].text_if_given());
  std::string_view text;
  switch (fusion::fusion_receive(*context, store, h, scratch.fusion, text)) {
    case fusion::ReceiveStatus::ApplyFailed:
      codec::json::error_append(out, "fusion_receive_apply_failed");
      return;
    case fusion::ReceiveStatus::UnknownCommand:
      codec::json::error_append(out, "unknown_command");
      return;
    case fusion::ReceiveStatus::Ok:
      break;
  }
  read_text_fact(fusion::strip_source_prefix(text), scratch.fact);
  fact_json_append(out, scratch.fact, meta);
}

}  // namespace bc::service
