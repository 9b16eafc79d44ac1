/*
 * Turns one JSON request into an outgoing packet. Its fields are read against a fixed rule table,
 * and the raw text is decomposed into a signature and values. A Road for the request's context
 * then encodes them under the context's lock. The source aid comes from src_aid when that is given
 * and not null, and otherwise from the digits before the first ';' of the raw text. A full result
 * carries the raw text itself as its body; any other result carries the encoder's body.
 */
#include "service/run_request.hpp"

#include <array>

#include "codec/ascii.hpp"
#include "codec/json.hpp"
#include "codec/json_request.hpp"
#include "codec/utf8.hpp"
#include "fusion/decompose.hpp"
#include "fusion/encoder.hpp"
#include "fusion/packet.hpp"
#include "service/road.hpp"

namespace bc::service {
namespace {

using codec::json::FieldKind;
using codec::json::FieldRule;
using codec::json::FieldValue;

// These index both kFields and the parsed values, and kFieldCount sizes both arrays, so this order
// must match kFields.
enum Field { kCtxId, kRawInput, kStrategy, kSrcAid, kRegistryRoot, kFieldCount };

constexpr std::array<FieldRule, kFieldCount> kFields = {{
    {"ctx_id", FieldKind::Integer},
    {"raw_input", FieldKind::String},
    {"strategy", FieldKind::String},
    {"src_aid", FieldKind::IntegerOrNull, 0xFFFFFFFFu},
    {"registry_root", FieldKind::StringOrNull},
}};

}  // namespace

uint32_t source_aid_from_prefix(std::string_view raw) {
  const size_t semi = raw.find(';');
  if (semi == std::string_view::npos) return 0;
  // Text after the ';' is ignored: " 42 ;x" trims to "42" and gives 42, while a prefix that does
  // not parse gives 0.
  return codec::parse_u32_decimal(codec::trim_unicode_space(raw.substr(0, semi))).value_or(0);
}

bool strategy_is_full(std::string_view s) noexcept {
  return codec::equals_ascii_lower(s, "full") || codec::equals_ascii_lower(s, "full_packet");
}

bool fusion_run(std::string_view request, Scratch& scratch, std::string& out) {
  // Cleared first, so the scratch reports only this call's failed saves.
  scratch.save_failures.clear();
  std::array<FieldValue, kFieldCount> v;
  // raw_input is required; a request without it gets the same answer as malformed JSON.
  if (!codec::json::read_request(request, kFields, v, 2) || !v[kRawInput].present) {
    codec::json::error_append(out, "invalid_json");
    return true;
  }
  const std::string_view raw = v[kRawInput].text;
  FusionBuffers& buf = scratch.fusion;
  if (!fusion::decompose_raw_input(raw, buf.signature, buf.parts)) {
    codec::json::error_append(out, "auto_decompose_failed");
    return true;
  }
  const uint32_t aid = v[kSrcAid].present && !v[kSrcAid].is_null ? static_cast<uint32_t>(v[kSrcAid].number)
                                                                   : source_aid_from_prefix(raw);
  const bool force_full = strategy_is_full(v[kStrategy].text);

  Road road(v[kCtxId].number, v[kRegistryRoot].text_if_given());
  std::optional<fusion::EncodeResult> result;
  {
    auto table = road.lock();
    result = road.send(*table, aid, force_full, buf.signature, buf.parts.values.span(), scratch.body);
  }
  if (!result) {
    // The answer stays "no packet"; the thread's scratch tells a change the
    // registry could not store from a fact that cannot travel.
    if (road.save_error() != 0) scratch.save_failures.push_back({aid, road.save_error()});
    return false;
  }
  const std::string_view body = (result->flags & fusion::FLAG_FULL) ? raw : std::string_view(scratch.body);
  return fusion::packet_build(out, result->cmd, aid, result->tid, buf.parts.timestamp, body);
}

}  // namespace bc::service
