#include "service/decompress_request.hpp"

#include <array>
#include <optional>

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

// The request as senders write it, {"ctx_id":N,"packet_b64":"..."} without
// spaces, read straight from its bytes into `packet`. Anything else goes to
// the general reader (false, packet cleared): other members or order, spaces,
// a number JSON reads otherwise or that may not fit, and any string byte
// outside Base64 (an escape, a quote) or Base64 that does not decode. What
// is taken here the general reader reads the same, so no answer changes.
bool read_plain_request(std::string_view in, uint64_t& ctx_id, std::string& packet) {
  constexpr std::string_view kHead = "{\"ctx_id\":", kPacket = ",\"packet_b64\":\"", kEnd = "\"}";
  if (in.size() < kHead.size() + 1 + kPacket.size() + kEnd.size() || in.substr(0, kHead.size()) != kHead ||
      in.substr(in.size() - kEnd.size()) != kEnd)
    return false;
  // At most 19 digits always fit; no leading zero but in "0" itself.
  size_t i = kHead.size();
  const size_t first = i;
  uint64_t n = 0;
  while (i < in.size() && i - first < 19 && in[i] >= '0' && in[i] <= '9') n = n * 10 + static_cast<uint64_t>(in[i++] - '0');
  if (i == first || (in[first] == '0' && i - first > 1) || in.substr(i, kPacket.size()) != kPacket) return false;
  i += kPacket.size();
  if (i > in.size() - kEnd.size()) return false;
  packet.clear();
  if (!codec::base64_std_decode_append(packet, in.substr(i, in.size() - kEnd.size() - i))) {
    packet.clear();
    return false;
  }
  ctx_id = n;
  return true;
}

}  // namespace

void fusion_decompress(std::string_view request, Scratch& scratch, std::string& out) {
  std::string& packet = scratch.packet;
  std::array<FieldValue, kFieldCount> v;
  uint64_t ctx_id = 0;
  std::optional<std::string_view> registry_root;
  if (!read_plain_request(request, ctx_id, packet)) {
    if (!codec::json::read_request(request, kFields, v, 2) || !v[kPacketB64].present) {
      codec::json::error_append(out, "invalid_json");
      return;
    }
    packet.clear();
    if (!codec::base64_std_decode_append(packet, v[kPacketB64].text)) {
      codec::json::error_append(out, "invalid_packet_b64");
      return;
    }
    ctx_id = v[kCtxId].number;
    registry_root = v[kRegistryRoot].text_if_given();
  }
  PacketMeta meta{};
  size_t text_bytes = 0;
  bool answered = false;
  // A fact answered before its change failed to be stored is taken back.
  const size_t answer_start = out.size();
  const PacketOutcome outcome =
      packet_receive(ctx_id, registry_root, packet, scratch, meta, text_bytes, &out, &answered);
  if (outcome == PacketOutcome::CrcMismatch) {
    std::string& members = scratch.body;
    members.clear();
    meta_member_append(members, meta);
    codec::json::error_append(out, packet_outcome_text(outcome), members);
    return;
  }
  if (outcome != PacketOutcome::Ok) {
    out.resize(answer_start);
    codec::json::error_append(out, packet_outcome_text(outcome));
    return;
  }
  if (!answered) fact_json_append(out, scratch.fact, meta);
}

}  // namespace bc::service
