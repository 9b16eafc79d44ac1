#include "service/decompress_request.hpp"

#include <array>

#include "codec/base64.hpp"
#include "codec/json.hpp"
#include "codec/json_request.hpp"
#include "service/fact_object.hpp"
#include "service/packet_receive.hpp"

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
  PacketMeta meta{};
  size_t text_bytes = 0;
  const PacketOutcome outcome =
      packet_receive(v[kCtxId].number, v[kRegistryRoot].text_if_given(), packet, scratch, meta, text_bytes);
  if (outcome == PacketOutcome::CrcMismatch) {
    std::string& members = scratch.body;
    members.clear();
    meta_member_append(members, meta);
    codec::json::error_append(out, packet_outcome_text(outcome), members);
    return;
  }
  if (outcome != PacketOutcome::Ok) {
    codec::json::error_append(out, packet_outcome_text(outcome));
    return;
  }
  fact_json_append(out, scratch.fact, meta);
}

}  // namespace bc::service
