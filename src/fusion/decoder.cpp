#include "fusion/decoder.hpp"

#include <cstring>

#include "codec/command.hpp"
#include "fusion/encoder.hpp"

namespace bc::fusion {

size_t replace_first(std::string& buf, std::string_view pattern, std::string_view replacement, size_t from) {
  const size_t pos = buf.find(pattern, from);
  if (pos == std::string::npos) return pos;
  buf.replace(pos, pattern.size(), replacement);
  return pos;
}

bool fusion_decode(FusionState& state, uint32_t aid, uint8_t cmd, uint32_t tid, std::string_view timestamp_text,
                   std::string_view body, std::string& out) {
  SourceState* src = state.find(aid);
  if (src == nullptr) return false;
  auto sig_it = src->tid_to_sig.find(tid);
  if (sig_it == src->tid_to_sig.end()) return false;
  auto vals_it = src->last_vals.find(tid);
  if (vals_it == src->last_vals.end()) return false;
  Values& stored = vals_it->second;
  const size_t n = stored.size();

  if (cmd == codec::DATA_DIFF) {
    if (n > kMaxDiffIndex) return false;
    const size_t mask_len = (n + 7) / 8;
    if (body.size() < mask_len) return false;
    const auto* b = reinterpret_cast<const uint8_t*>(body.data());
    // Read the whole body first; the stored list changes only once it all parsed.
    struct Change {
      uint32_t index, at, len;
    };
    Change changes[kMaxDiffIndex];
    size_t count = 0;
    size_t p = mask_len;
    for (size_t i = 0; i < n; ++i) {
      if (!((b[mask_len - 1 - i / 8] >> (i % 8)) & 1)) continue;
      if (p >= body.size()) return false;
      const size_t len = b[p];
      if (p + 1 + len > body.size()) return false;
      changes[count++] = {static_cast<uint32_t>(i), static_cast<uint32_t>(p + 1), static_cast<uint32_t>(len)};
      p += 1 + len;
    }
    for (size_t k = 0; k < count; ++k) stored[changes[k].index].assign(body.data() + changes[k].at, changes[k].len);
  } else if (cmd != codec::DATA_HEART) {
    return false;
  }

  return rebuild(sig_it->second, timestamp_text, stored, out);
}

bool rebuild(std::string_view sig, std::string_view timestamp_text, const Values& values, std::string& out) {
  const size_t ts = sig.find("{TS}");
  if (ts == std::string_view::npos) return false;
  bool plain = timestamp_text.find('\x01') == std::string_view::npos;
  for (size_t i = 0; plain && i < values.size(); ++i) plain = values[i].find('\x01') == std::string::npos;
  if (plain) {
    // No replacement text holds a placeholder byte, so the placeholders are
    // met in signature order: one pass, each value after the previous one.
    out.clear();
    size_t v = 0, from = 0;
    for (size_t i = 0; i < sig.size(); ++i) {
      if (i == ts) {
        out.append(sig.data() + from, i - from);
        out.append(timestamp_text);
        i += 3;
        from = i + 1;
      } else if (sig[i] == '\x01' && v < values.size()) {
        out.append(sig.data() + from, i - from);
        out.append(values[v++]);
        from = i + 1;
      }
    }
    out.append(sig.data() + from, sig.size() - from);
    return v == values.size();
  }
  // Each search starts where the previous replacement began: everything before
  // it held no placeholder, so this equals scanning from the start every time,
  // including the case of a value that itself contains the byte 0x01.
  out.assign(sig);
  replace_first(out, "{TS}", timestamp_text);
  size_t from = 0;
  for (const std::string& v : values) {
    from = replace_first(out, std::string_view("\x01", 1), v, from);
    if (from == std::string::npos) return false;
  }
  return true;
}

void fusion_register_full(FusionState& state, uint32_t aid, uint32_t tid, std::string_view sig, ValueViews values) {
  SourceState& src = state.get_or_create(aid);
  src.map_signature(sig, tid);
  Values& stored = src.last_vals[tid];
  stored.resize(values.size());
  for (size_t i = 0; i < values.size(); ++i) stored[i].assign(values[i].data(), values[i].size());
  if (src.next_tid < tid_after(tid)) src.next_tid = tid_after(tid);
}

}  // namespace bc::fusion
