#include "service/pipeline_batch.hpp"

#include <algorithm>
#include <charconv>
#include <vector>
#include <mutex>

#include "codec/byte_reader.hpp"
#include "codec/utf8.hpp"
#include "compressor/convert.hpp"
#include "fusion/encoder.hpp"
#include "fusion/packet.hpp"
#include "registry/context_cache.hpp"
#include "registry/registry.hpp"
#include "service/decompose.hpp"

namespace bc::service {
namespace {

void put_u32_at(std::string& out, size_t at, uint32_t v) {
  out[at] = static_cast<char>(v >> 24);
  out[at + 1] = static_cast<char>(v >> 16);
  out[at + 2] = static_cast<char>(v >> 8);
  out[at + 3] = static_cast<char>(v);
}

void put_u32(std::string& out, uint32_t v) {
  out.append(4, '\0');
  put_u32_at(out, out.size() - 4, v);
}

}  // namespace

bool batch_header_parse(std::string_view request, BatchHeader& h) noexcept {
  codec::ByteReader r(request);
  uint32_t root_len = 0;
  if (!r.u64(h.compressor_handle) || !r.u64(h.ctx_id) || !r.u32(h.announced) || !r.u32(root_len)) return false;
  std::string_view root;
  if (!r.bytes(root_len, root)) return false;
  h.registry_root = codec::utf8_valid(root) ? root : std::string_view();
  h.records = request.substr(r.position());
  return true;
}

void pipeline_batch(const BatchHeader& h, const compressor::Compressor& c, std::string& out) {
  std::optional<std::string_view> root;
  if (!h.registry_root.empty()) root = h.registry_root;
  put_u32(out, h.announced);

  const auto context = registry::context_get(h.ctx_id);
  std::lock_guard lock(context->mu);
  std::string signature;
  signature.reserve(256);
  std::string text;
  std::string body;
  DecomposedInput parts;
  codec::ByteReader r(h.records);
  // Sources whose file must be rewritten. The context stays locked for the
  // whole batch, so one save per source at its end leaves every file as
  // saving after each record would, without rewriting a file per record.
  std::vector<uint32_t> dirty;

  for (uint32_t i = 0; i < h.announced; ++i) {
    uint32_t aid = 0, fact_len = 0;
    uint8_t strategy = 0;
    std::string_view fact;
    if (!r.u32(aid) || !r.u8(strategy) || !r.u32(fact_len) || !r.bytes(fact_len, fact)) {
      put_u32(out, 0);
      break;
    }
    // The entry's length is filled in once the packet is framed.
    const size_t entry = out.size();
    put_u32(out, 0);
    text.clear();
    // A converted text is always UTF-8: its fields were validated, aliases
    // are UTF-8 and unit rests are cut at character boundaries.
    if (!compressor::convert_fact(c, fact, text) || !decompose_raw_input(text, signature, parts)) continue;
    registry::registry_load(*context, aid, root);
    const auto result = fusion::fusion_encode(*context, aid, strategy != 0, signature, parts.values.span());
    if (!result) continue;
    if (root && (result->flags & (fusion::FLAG_NEW_TEMPLATE | fusion::FLAG_VALUES_STORED))) dirty.push_back(aid);
    std::string_view packet_body = result->body;
    if (result->flags & fusion::FLAG_FULL) {
      // The body a run request would carry for "<aid>;<text fact>".
      char digits[10];
      const auto end = std::to_chars(digits, digits + sizeof digits, aid).ptr;
      body.assign(digits, end);
      body.push_back(';');
      body.append(text);
      packet_body = body;
    }
    const size_t before = out.size();
    if (!fusion::packet_build(out, result->cmd, aid, result->tid, parts.timestamp, packet_body)) continue;
    put_u32_at(out, entry, static_cast<uint32_t>(out.size() - before));
  }
  std::sort(dirty.begin(), dirty.end());
  dirty.erase(std::unique(dirty.begin(), dirty.end()), dirty.end());
  for (uint32_t aid : dirty) registry::registry_save(*context, aid, root);
}

}  // namespace bc::service
