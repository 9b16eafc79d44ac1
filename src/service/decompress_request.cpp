#include "service/decompress_request.hpp"

#include <array>
#include <optional>

#include "codec/base64.hpp"
#include "codec/json.hpp"
#include "codec/json_request.hpp"
#include "codec/command.hpp"
#include "codec/text_fact.hpp"
#include "codec/utf8.hpp"
#include "fusion/decoder.hpp"
#include "fusion/decompose.hpp"
#include "fusion/packet.hpp"
#include "service/fact_object.hpp"
#include "service/road.hpp"

namespace bc::service {
namespace {

using codec::json::FieldKind;
using codec::json::FieldRule;
using codec::json::FieldValue;
namespace tf = codec::text_fact;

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

std::string_view utf8_or_empty(std::string_view s) noexcept { return codec::utf8_valid(s) ? s : std::string_view(); }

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

  // Past the checks of the packet itself every command asks for its context,
  // an unknown one too.
  Road road(ctx_id, registry_root);
  FusionBuffers& buf = scratch.fusion;
  if (h.base_cmd == codec::DATA_FULL) {
    // The body is the text fact itself: one scan both decomposes it (to
    // define its template) and reads it (for the answer).
    const std::string_view text = tf::strip_source_prefix(utf8_or_empty(h.body));
    fusion::Decomposer decomposer(buf.signature, buf.parts);
    FactReader reader(scratch.fact, text);
    tf::for_each_piece(text, [&](const tf::Piece& piece) {
      decomposer.add(piece);
      reader.add(piece);
      return true;
    });
    if (decomposer.ok()) {
      auto table = road.lock();
      road.define(*table, h.source_aid, h.tid, buf.signature, buf.parts.values.span());
    }
  } else if (h.base_cmd == codec::DATA_HEART || h.base_cmd == codec::DATA_DIFF) {
    // The header's number is the timestamp's one form; its text is made only
    // for the rebuilt fact, and the reader takes the number back when the
    // head carries that text.
    char ts[8];
    codec::timestamp_text(h.timestamp_raw, ts);
    const std::string_view ts_text(ts, sizeof ts);
    // Most facts are answered straight from the template's values (see
    // AnswerPlans); the rest are rebuilt as text and read back.
    struct Sink final : fusion::RebuildSink {
      Sink(AnswerPlans& p, const PacketMeta& m, std::string& o, std::string& r, std::string_view t)
          : plans(p), meta(m), out(o), rebuilt(r), ts(t) {}
      bool take(std::string_view sig, fusion::ValueViews values) override {
        answered = plans.write(out, sig, values, meta);
        return answered || fusion::rebuild(sig, ts, values, rebuilt);
      }
      AnswerPlans& plans;
      const PacketMeta& meta;
      std::string& out;
      std::string& rebuilt;
      std::string_view ts;
      bool answered = false;
    } sink(scratch.plans, meta, out, buf.rebuilt, ts_text);
    {
      auto table = road.lock();
      if (!road.apply(*table, h.source_aid, h.base_cmd, h.tid, h.body, buf.values, buf.packed, sink)) {
        codec::json::error_append(out, "fusion_receive_apply_failed");
        return;
      }
    }
    if (sink.answered) return;
    read_text_fact(tf::strip_source_prefix(utf8_or_empty(buf.rebuilt)), scratch.fact, {ts_text, h.timestamp_raw});
  } else {
    codec::json::error_append(out, "unknown_command");
    return;
  }
  fact_json_append(out, scratch.fact, meta);
}

}  // namespace bc::service
