#include "fusion/encoder.hpp"

#include "codec/bytes.hpp"
#include "codec/command.hpp"
#include "codec/fatal.hpp"

namespace bc::fusion {
namespace {

// Values are a few bytes long: a plain loop beats a call to memcmp.
bool same(const std::string& stored, std::string_view current) noexcept {
  if (stored.size() != current.size()) return false;
  const char* a = stored.data();
  for (size_t i = 0; i < current.size(); ++i)
    if (a[i] != current[i]) return false;
  return true;
}

EncodeResult full(EncodeResult r, Values& stored, ValueViews values) {
  r.cmd = codec::DATA_FULL;
  r.flags |= FLAG_FULL;
  bool equal = values.size() == stored.size();
  for (size_t i = 0; equal && i < values.size(); ++i) equal = same(stored[i], values[i]);
  if (!equal) {
    store_values(stored, values);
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
  if (auto it = src.sig_to_tid.find(sig); it != src.sig_to_tid.end()) {
    r.tid = it->second;
  } else {
    r.tid = src.register_new(sig);
    r.flags |= FLAG_NEW_TEMPLATE;
  }
  Values& stored = src.last_vals[r.tid];
  const size_t n = values.size();
  if (force_full || n != stored.size()) return full(r, stored, values);

  // Check every difference before touching the stored list, so a fact that
  // cannot travel as a diff leaves sender and receiver in step.
  size_t changed = 0;
  size_t body_len = 0;
  for (size_t i = 0; i < n; ++i) {
    if (same(stored[i], values[i])) continue;
    if (i >= kMaxDiffIndex || values[i].size() > kMaxDiffValue) return std::nullopt;
    ++changed;
    body_len += 1 + values[i].size();
  }
  if (changed == 0) {
    r.cmd = codec::DATA_HEART;
    return r;
  }
  // A receiver reads diffs of at most 128 values only; a longer template whose
  // changes all lie below index 128 travels whole instead.
  if (n > kMaxDiffIndex) return full(r, stored, values);

  // Mask: bit i set for value i, in the last ceil(n/8) bytes, big-endian.
  const size_t mask_len = (n + 7) / 8;
  body.assign(mask_len + body_len, '\0');
  auto* mask = reinterpret_cast<uint8_t*>(body.data());
  char* list = body.data() + mask_len;
  for (size_t i = 0; i < n; ++i) {
    if (same(stored[i], values[i])) continue;
    mask[mask_len - 1 - i / 8] |= static_cast<uint8_t>(1u << (i % 8));
    *list++ = static_cast<char>(values[i].size());
    list = std::copy(values[i].begin(), values[i].end(), list);
    stored[i].assign(values[i].data(), values[i].size());
  }
  BC_CHECK(list == body.data() + body.size());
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
