/*
 * Answers one JSON decompression request. It reads ctx_id, packet_b64 and an optional
 * registry_root, decodes the Base64 packet, parses its header, and then either registers a full
 * fact or applies a heartbeat or diff, holding the context's lock. The resulting text is turned
 * into a fact object and written after the packet meta. Every failure appends a JSON error object
 * in place of the answer, and nothing is returned. The source is loaded from the registry before
 * use, then saved after a full registration or a diff, but not after a heartbeat.
 */
#include "registry/decompress_request.hpp"

#include <array>
#include <mutex>

#include "codec/base64.hpp"
#include "codec/command.hpp"
#include "codec/json.hpp"
#include "codec/json_request.hpp"
#include "codec/utf8.hpp"
#include "fusion/decoder.hpp"
#include "fusion/packet.hpp"
#include "registry/context_cache.hpp"
#include "registry/fact_json.hpp"
#include "registry/registry.hpp"
#include "service/decompose.hpp"

namespace bc::registry {
namespace {

using codec::json::FieldKind;
using codec::json::FieldSpec;
using codec::json::FieldValue;

enum Field { kCtxId, kPacketB64, kRegistryRoot, kFieldCount };

constexpr std::array<FieldSpec, kFieldCount> kFields = {{
    {"ctx_id", FieldKind::Integer},
    {"packet_b64", FieldKind::String},
    {"registry_root", FieldKind::StringOrNull},
}};

}  // namespace

void fusion_decompress(std::string_view request, std::string& out) {
  std::array<FieldValue, kFieldCount> v;
  // The request must parse and must carry packet_b64; a missing ctx_id or registry_root does not
  // fail here.
  if (!codec::json::read_request(request, kFields, v, 2) || !v[kPacketB64].present) {
    codec::json::error_append(out, "invalid_json");
    return;
  }
  // These buffers are thread_local, so steady requests on one thread reuse their memory.
  thread_local std::string packet;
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
  PacketMeta meta{h.cmd, h.base_cmd, h.secure, h.source_aid, h.tid, h.timestamp_raw, h.crc16_ok};
  // A CRC mismatch still answers with the packet meta, adds an error member, and never touches a
  // context.
  if (!h.crc16_ok) {
    out.append("{\"__packet_meta__\":");
    packet_meta_append(out, meta);
    out.append(",\"error\":\"CRC16 mismatch\"}");
    return;
  }
  char ts[8];
  codec::timestamp_text(h.timestamp_raw, ts);
  const std::string_view timestamp(ts, 8);
  std::optional<std::string_view> root;
  // An absent or null registry_root leaves root empty.
  if (v[kRegistryRoot].present && !v[kRegistryRoot].is_null) root = v[kRegistryRoot].text;

  const auto context = context_get(v[kCtxId].number);
  thread_local std::string rebuilt;
  std::string_view text;
  if (h.base_cmd == codec::DATA_FULL) {
    // A body that is not valid UTF-8 becomes empty text, so nothing beyond the packet meta reaches
    // the answer.
    text = codec::utf8_valid(h.body) ? h.body : std::string_view();
    thread_local std::string signature;
    thread_local service::DecomposedInput parts;
    if (service::decompose_raw_input(text, signature, parts)) {
      // Load, register and save share one lock scope, so no other thread's request on this context
      // can come between them.
      std::lock_guard lock(context->mu);
      registry_load(*context, h.source_aid, root);
      fusion::fusion_register_full(*context, h.source_aid, h.tid, signature, parts.values.span());
      registry_save(*context, h.source_aid, root);
    }
  } else if (h.base_cmd == codec::DATA_HEART || h.base_cmd == codec::DATA_DIFF) {
    {
      std::lock_guard lock(context->mu);
      registry_load(*context, h.source_aid, root);
      if (!fusion::fusion_decode(*context, h.source_aid, h.base_cmd, h.tid, timestamp, h.body, rebuilt)) {
        // Returning here releases the lock, and the loaded source is not saved.
        codec::json::error_append(out, "fusion_receive_apply_failed");
        return;
      }
      // Only a diff is saved after decoding; a heartbeat is not.
      if (h.base_cmd == codec::DATA_DIFF) registry_save(*context, h.source_aid, root);
    }
    // rebuilt is thread_local, so this view stays valid after the lock scope ends.
    text = codec::utf8_valid(rebuilt) ? std::string_view(rebuilt) : std::string_view();
  } else {
    codec::json::error_append(out, "unknown_command");
    return;
  }

  // Everything up to and including the first ';' is dropped, so "x;1.a" leaves "1.a"; text without
  // a ';' is kept whole.
  if (const size_t semi = text.find(';'); semi != std::string_view::npos) text.remove_prefix(semi + 1);
  thread_local FactObject fact;
  text_fact_to_json(text, fact);
  fact_json_append(out, fact, meta);
}

}  // namespace bc::registry
