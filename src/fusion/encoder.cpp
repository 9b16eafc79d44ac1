#include "fusion/encoder.hpp"

#include "codec/command.hpp"

namespace bc::fusion {
namespace {

bool same(const std::string& stored, std::string_view current) noexcept { return std::string_view(stored) == current; }

void store_all(Values& stored, ValueViews values) {
  stored.resize(values.size());
  for (size_t i = 0; i < values.size(); ++i) stored[i].assign(values[i].data(), values[i].size());
}

}  // namespace

std::optional<EncodeResult> fusion_encode(FusionState& state, uint32_t aid, bool force_full, std::string_view sig,
                                          ValueViews values) {
  SourceState& src = state.get_or_create(aid);
  EncodeResult r;
  if (auto it = src.sig_to_tid.find(sig); it != src.sig_to_tid.end()) {
    r.tid = it->second;
  } else {
    r.tid = src.register_new(sig);
    r.flags |= FLAG_NEW_TEMPLATE;
  }
  Values& stored = src.last_vals[r.tid];
  const size_t n = values.size();

  if (force_full || n != stored.size()) {
    r.cmd = codec::DATA_FULL;
    r.flags |= FLAG_FULL;
    bool equal = n == stored.size();
    for (size_t i = 0; equal && i < n; ++i) equal = same(stored[i], values[i]);
    if (!equal) {
      store_all(stored, values);
      r.flags |= FLAG_VALUES_STORED;
    }
    return r;
  }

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

  // Mask: bit i set for value i, written as the last ceil(n/8) bytes of a
  // 16-byte big-endian integer (all 16 when n exceeds 128).
  const size_t mask_len = std::min<size_t>((n + 7) / 8, 16);
  r.body.resize(mask_len + body_len);
  auto* mask = reinterpret_cast<uint8_t*>(r.body.data());
  char* list = r.body.data() + mask_len;
  for (size_t i = 0; i < n; ++i) {
    if (same(stored[i], values[i])) continue;
    mask[mask_len - 1 - i / 8] |= static_cast<uint8_t>(1u << (i % 8));
    *list++ = static_cast<char>(values[i].size());
    list = std::copy(values[i].begin(), values[i].end(), list);
    stored[i].assign(values[i].data(), values[i].size());
  }
  r.cmd = codec::DATA_DIFF;
  r.flags |= FLAG_VALUES_STORED;
  return r;
}

void encode_result_append(std::string& out, const EncodeResult& r) {
  const auto b = static_cast<uint32_t>(r.body.size());
  const char head[10] = {static_cast<char>(r.cmd),       static_cast<char>(r.tid >> 24), static_cast<char>(r.tid >> 16),
                         static_cast<char>(r.tid >> 8),  static_cast<char>(r.tid),       static_cast<char>(r.flags),
                         static_cast<char>(b >> 24),     static_cast<char>(b >> 16),     static_cast<char>(b >> 8),
                         static_cast<char>(b)};
  out.append(head, 10);
  out.append(r.body);
}

}  // namespace bc::fusion
