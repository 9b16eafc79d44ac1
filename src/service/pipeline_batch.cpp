#include "service/pipeline_batch.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "codec/base64.hpp"
#include "codec/bytes.hpp"
#include "codec/text_fact.hpp"
#include "codec/utf8.hpp"
#include "compressor/convert.hpp"
#include "fusion/decompose.hpp"
#include "fusion/encoder.hpp"
#include "fusion/packet.hpp"
#include "service/road.hpp"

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

namespace {

// Empties the entries of the sources whose saves failed: their packets were
// built on changes that are gone, and no receiver may see them. The failures
// come in ascending aid order.
void drop_unsaved(const std::vector<std::pair<uint32_t, size_t>>& entries, const std::vector<SaveFailure>& failed,
                  std::string& out) {
  const auto unsaved = [&](uint32_t aid) {
    const auto it = std::lower_bound(failed.begin(), failed.end(), aid,
                                     [](const SaveFailure& f, uint32_t a) { return f.aid < a; });
    return it != failed.end() && it->aid == aid;
  };
  size_t to = entries.front().second;
  size_t from = to;
  for (const auto& [aid, at] : entries) {
    uint32_t length = 0;
    codec::ByteReader(std::string_view(out).substr(at, 4)).u32(length);
    const size_t size = 4 + size_t{length};
    if (unsaved(aid)) {
      std::memset(out.data() + to, 0, 4);
      to += 4;
    } else {
      std::memmove(out.data() + to, out.data() + at, size);
      to += size;
    }
    from = at + size;
  }
  // What follows the last entry (the marker of a record cut short) moves along.
  std::memmove(out.data() + to, out.data() + from, out.size() - from);
  out.resize(to + out.size() - from);
}

}  // namespace

void pipeline_batch(const BatchHeader& h, const compressor::Compressor& c, Scratch& scratch, std::string& out,
                    BatchSplit split) {
  codec::ByteWriter w(out);
  w.u32(h.announced);

  FusionBuffers& buf = scratch.fusion;
  std::string& text = scratch.text;
  std::string& body = scratch.body;
  Road road(h.ctx_id, h.registry_root);
  road.defer_saves(scratch.aids);
  scratch.entries.clear();
  scratch.save_failures.clear();
  auto table = road.lock();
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
    scratch.entries.emplace_back(aid, entry);
    text.clear();
    // A converted text is always UTF-8: its fields were validated, aliases
    // are UTF-8 and unit rests are cut at character boundaries.
    compressor::TimestampToken ts;
    if (!compressor::convert_fact(c, fact, text, &scratch.units, &ts, &scratch.marks)) continue;
    // The converter knows where it cut the text; only a separator inside a
    // field sends the text through the general split.
    if (!(split == BatchSplit::Marked && fusion::decompose_marked(text, scratch.marks, buf.signature, buf.parts)) &&
        !fusion::decompose_raw_input(text, buf.signature, buf.parts))
      continue;
    // The decomposed timestamp is the converter's token unless a separator
    // inside the source id or state moved the head's last '.'; then only its
    // text is known.
    std::optional<uint64_t> timestamp = ts.raw48;
    if (buf.parts.timestamp.data() != text.data() + ts.offset || buf.parts.timestamp.size() != 8)
      timestamp = codec::timestamp_value(buf.parts.timestamp);
    const auto result = road.send(*table, aid, strategy != 0, buf.signature, buf.parts.values.span(), body);
    if (!result) continue;
    if (result->flags & fusion::FLAG_FULL) {
      // The body a run request would carry for "<aid>;<text fact>" (the
      // encoder left the buffer empty: full packets have no diff body).
      char digits[10];
      const auto end = std::to_chars(digits, digits + sizeof digits, aid).ptr;
      body.assign(digits, end);
      body.push_back(codec::text_fact::kSourcePrefixEnd);
      body.append(text);
    }
    const size_t before = w.size();
    if (!timestamp || !fusion::packet_build(out, result->cmd, aid, result->tid, *timestamp, body)) continue;
    w.u32_at(entry, static_cast<uint32_t>(w.size() - before));
  }
  road.save_deferred(*table, scratch.save_failures);
  if (!scratch.save_failures.empty()) drop_unsaved(scratch.entries, scratch.save_failures, out);
}

}  // namespace bc::service
