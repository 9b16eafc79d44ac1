#include "fusion/encoder.hpp"

#include "codec/bytes.hpp"
#include "codec/command.hpp"
#include "codec/fatal.hpp"

namespace bc::fusion {
namespace {

EncodeResult full(EncodeResult r, SourceState& src, Template& t, ValueViews values) {
  r.cmd = codec::DATA_FULL;
  r.flags |= FLAG_FULL;
  if (!t.values.equals(values)) {
    src.store(t, values);
    r.flags |= FLAG_VALUES_STORED;
  }
  return r;
}

}  // namespace

std::optional<EncodeResult> fusion_encode(SourceTable& table, uint32_t aid, bool force_full, std::string_view sig,
                                          ValueViews values, std::string& body) {
  body.clear();
  SourceState& src = table.get_or_create(aid);
  EncodeResult r;
  Template* t = nullptr;
  if (const auto tid = src.tid_of(sig)) {
    r.tid = *tid;
    t = src.find(*tid);
    BC_CHECK(t != nullptr);  // every tid a signature names has a template
  } else {
    t = &src.register_new(sig);
    r.tid = t->tid;
    r.flags |= FLAG_NEW_TEMPLATE;
  }
  t->has_values = true;  // a template without values starts from an empty list
  const size_t n = values.size();
  if (force_full || n != t->values.count()) return full(r, src, *t, values);

  // Check every difference before touching the stored list, so a fact that
  // cannot travel as a diff leaves sender and receiver in step. One pass over
  // the stored values; the changed indexes are kept for the body (a diff has
  // at most 128 of them, and a longer list goes whole anyway).
  uint8_t changed[kMaxDiffIndex];
  // Left uninitialised (a string_view array would be zeroed, 2 KiB a fact);
  // only the first `count` are written and read.
  struct Span {
    const char* data;
    size_t size;
  };
  Span old_values[kMaxDiffIndex];
  size_t count = 0;
  size_t body_len = 0;
  bool same_sizes = true;
  PackedValues::Cursor stored = t->values.cursor();
  for (size_t i = 0; i < n; ++i) {
    const std::string_view old = stored.next();
    if (codec::same_short(old, values[i])) continue;
    if (i >= kMaxDiffIndex || values[i].size() > kMaxDiffValue) return std::nullopt;
    same_sizes = same_sizes && old.size() == values[i].size();
    old_values[count] = {old.data(), old.size()};
    changed[count++] = static_cast<uint8_t>(i);
    body_len += 1 + values[i].size();
  }
  if (count == 0) {
    r.cmd = codec::DATA_HEART;
    return r;
  }
  // A receiver reads diffs of at most 128 values only; a longer template whose
  // changes all lie below index 128 travels whole instead.
  if (n > kMaxDiffIndex) return full(r, src, *t, values);

  // Mask: bit i set for value i, in the last ceil(n/8) bytes, big-endian.
  const size_t mask_len = (n + 7) / 8;
  body.assign(mask_len + body_len, '\0');
  auto* mask = reinterpret_cast<uint8_t*>(body.data());
  char* list = body.data() + mask_len;
  for (size_t k = 0; k < count; ++k) {
    const size_t i = changed[k];
    mask[mask_len - 1 - i / 8] |= static_cast<uint8_t>(1u << (i % 8));
    *list++ = static_cast<char>(values[i].size());
    list = std::copy(values[i].begin(), values[i].end(), list);
  }
  BC_CHECK(list == body.data() + body.size());
  if (same_sizes) {
    // A walk of quantised values mostly keeps each value's length: the new
    // bytes go over the old ones, and the packed list keeps its layout.
    for (size_t k = 0; k < count; ++k)
      t->values.overwrite(std::string_view(old_values[k].data, old_values[k].size), values[changed[k]]);
  } else {
    // Unchanged values are equal, so the stored list becomes the current one.
    src.store(*t, values);
  }
  r.cmd = codec::DATA_DIFF;
  r.flags |= FLAG_VALUES_STORED;
  return r;
}

void encode_result_append(std::string& out, const EncodeResult& r, std::string_view body) {
  codec::ByteWriter w(out);
  w.u8(r.cmd);
  w.u32(r.tid);
  w.u8(r.flags);
  w.blob(body);
}

}  // namespace bc::fusion
