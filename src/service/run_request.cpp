#include "service/run_request.hpp"

#include <array>

#include "codec/json.hpp"
#include "codec/json_request.hpp"
#include "codec/utf8.hpp"
#include "fusion/encoder.hpp"
#include "fusion/packet.hpp"
#include "registry/context_cache.hpp"
#include "registry/registry.hpp"
#include "service/decompose.hpp"

namespace bc::service {
namespace {

using codec::json::FieldKind;
using codec::json::FieldSpec;
using codec::json::FieldValue;

enum Field { kCtxId, kRawInput, kStrategy, kSrcAid, kRegistryRoot, kFieldCount };

constexpr std::array<FieldSpec, kFieldCount> kFields = {{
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
  std::string_view t = codec::trim_unicode_space(raw.substr(0, semi));
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return 0;
  uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > 0xFFFFFFFFu) return 0;
  }
  return static_cast<uint32_t>(v);
}

bool strategy_is_full(std::string_view s) noexcept {
  auto eq = [](std::string_view a, std::string_view lower) {
    if (a.size() != lower.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (codec::ascii_lower(a[i]) != lower[i]) return false;
    }
    return true;
  };
  return eq(s, "full") || eq(s, "full_packet");
}

bool fusion_run(std::string_view request, std::string& out) {
  std::array<FieldValue, kFieldCount> v;
  if (!codec::json::read_request(request, kFields, v, 2) || !v[kRawInput].present) {
    codec::json::error_append(out, "invalid_json");
    return true;
  }
  const std::string_view raw = v[kRawInput].text;
  thread_local std::string signature;
  thread_local DecomposedInput parts;
  if (!decompose_raw_input(raw, signature, parts)) {
    codec::json::error_append(out, "auto_decompose_failed");
    return true;
  }
  const uint32_t aid = v[kSrcAid].present && !v[kSrcAid].is_null ? static_cast<uint32_t>(v[kSrcAid].number)
                                                                   : source_aid_from_prefix(raw);
  const bool force_full = strategy_is_full(v[kStrategy].text);
  std::optional<std::string_view> root;
  if (v[kRegistryRoot].present && !v[kRegistryRoot].is_null) root = v[kRegistryRoot].text;

  const auto context = registry::context_get(v[kCtxId].number);
  std::optional<fusion::EncodeResult> result;
  {
    std::lock_guard lock(context->mu);
    registry::registry_load(*context, aid, root);
    result = fusion::fusion_encode(*context, aid, force_full, signature, parts.values.span());
    if (!result) return false;
    if (result->flags & (fusion::FLAG_NEW_TEMPLATE | fusion::FLAG_VALUES_STORED))
      registry::registry_save(*context, aid, root);
  }
  const std::string_view body = (result->flags & fusion::FLAG_FULL) ? raw : std::string_view(result->body);
  return fusion::packet_build(out, result->cmd, aid, result->tid, parts.timestamp, body);
}

}  // namespace bc::service
