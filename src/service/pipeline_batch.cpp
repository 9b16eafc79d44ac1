#include "service/pipeline_batch.hpp"

#include <algorithm>
#include <charconv>

#include "codec/bytes.hpp"
#include "codec/utf8.hpp"
#include "compressor/convert.hpp"
#include "fusion/decompose.hpp"
#include "fusion/encoder.hpp"
#include "fusion/packet.hpp"
#include "registry/context_cache.hpp"
#include "registry/registry.hpp"

namespace bc::service {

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

void pipeline_batch(const BatchHeader& h, const compressor::Compressor& c, Scratch& scratch, std::string& out) {
  registry::RegistryStore store(h.registry_root);
  codec::ByteWriter w(out);
  w.u32(h.announced);

  fusion::FusionBuffers& buf = scratch.fusion;
  std::string& text = scratch.text;
  std::string& body = scratch.body;
  // Sources whose file must be rewritten. The context stays locked for the
  // whole batch, so one save per source at its end leaves every file as
  // saving after each record would, without rewriting a file per record.
  std::vector<uint32_t>& dirty = scratch.aids;
  dirty.clear();

  const auto context = registry::context_get(h.ctx_id);
  auto table = context->lock();
  codec::ByteReader r(h.records);
  for (uint32_t i = 0; i < h.announced; ++i) {
    uint32_t aid = 0;
    uint8_t strategy = 0;
    std::string_view fact;
    if (!r.u32(aid) || !r.u8(strategy) || !r.blob(fact)) {
      w.u32(0);
      break;
    }
    // The entry's length is filled in once the packet is framed.
    const size_t entry = w.size();
    w.u32(0);
    text.clear();
    // A converted text is always UTF-8: its fields were validated, aliases
    // are UTF-8 and unit rests are cut at character boundaries.
    if (!compressor::convert_fact(c, fact, text, &scratch.units) || !fusion::decompose_raw_input(text, buf.signature, buf.parts))
      continue;
    if (!store.load(*table, aid)) continue;  // as an encoder failure: an empty entry
    const auto result =
        fusion::fusion_encode(*table, aid, strategy != 0, buf.signature, buf.parts.values.span(), body);
    if (!result) continue;
    if (store.enabled() && fusion::changes_source(*result)) dirty.push_back(aid);
    if (result->flags & fusion::FLAG_FULL) {
      // The body a run request would carry for "<aid>;<text fact>" (the
      // encoder left the buffer empty: full packets have no diff body).
      char digits[10];
      const auto end = std::to_chars(digits, digits + sizeof digits, aid).ptr;
      body.assign(digits, end);
      body.push_back(';');
      body.append(text);
    }
    const size_t before = w.size();
    if (!fusion::packet_build(out, result->cmd, aid, result->tid, buf.parts.timestamp, body)) continue;
    w.u32_at(entry, static_cast<uint32_t>(w.size() - before));
  }
  std::sort(dirty.begin(), dirty.end());
  dirty.erase(std::unique(dirty.begin(), dirty.end()), dirty.end());
  for (uint32_t aid : dirty) store.save(*table, aid);
}

}  // namespace bc::service
