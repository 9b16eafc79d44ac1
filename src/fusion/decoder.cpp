#include "fusion/decoder.hpp"

#include <cstring>
#include <vector>

#include "codec/command.hpp"
#include "fusion/encoder.hpp"

namespace bc::fusion {
namespace {

// The common case: no timestamp or value text holds a placeholder byte, so the
// placeholders are met in signature order and one pass fills them.
bool rebuild_plain(std::string_view sig, size_t ts, std::string_view timestamp_text, ValueViews values,
                   std::string& out) {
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

// Each value replaces the first placeholder at or after the start of the value
// placed before it, so a placeholder byte inside a value is filled by the next
// value. Everything before that start is final, and what follows it is a stack
// of pieces still to scan: the newest value on top, then what was left of the
// piece it was put into. Every byte is scanned once.
bool rebuild_nested(std::string_view sig, size_t ts, std::string_view timestamp_text, ValueViews values,
                    std::string& out) {
  out.clear();
  std::vector<std::string_view> pending = {sig.substr(ts + 4), timestamp_text, sig.substr(0, ts)};
  for (std::string_view v : values) {
    for (;;) {
      if (pending.empty()) return false;
      std::string_view& top = pending.back();
      const size_t at = top.find('\x01');
      if (at == std::string_view::npos) {
        out.append(top);
        pending.pop_back();
        continue;
      }
      out.append(top.substr(0, at));
      top.remove_prefix(at + 1);
      pending.push_back(v);
      break;
    }
  }
  for (auto it = pending.rbegin(); it != pending.rend(); ++it) out.append(*it);
  return true;
}

bool holds_placeholder(std::string_view s) noexcept { return s.find('\x01') != std::string_view::npos; }

}  // namespace

bool rebuild(std::string_view sig, std::string_view timestamp_text, ValueViews values, std::string& out) {
  const size_t ts = sig.find("{TS}");
  if (ts == std::string_view::npos) return false;
  bool plain = !holds_placeholder(timestamp_text);
  for (size_t i = 0; plain && i < values.size(); ++i) plain = !holds_placeholder(values[i]);
  return plain ? rebuild_plain(sig, ts, timestamp_text, values, out)
               : rebuild_nested(sig, ts, timestamp_text, values, out);
}

bool fusion_decode(SourceTable& table, uint32_t aid, uint8_t cmd, uint32_t tid, std::string_view body,
                   std::vector<std::string_view>& values, std::string& scratch, RebuildSink& sink) {
  SourceState* src = table.find(aid);
  if (src == nullptr) return false;
  // Records lie back to back, so most span two cache lines: both load at once.
  __builtin_prefetch(reinterpret_cast<const char*>(src) + sizeof(SourceState) - 1);
  Template* t = src->find(tid);
  if (t == nullptr || !t->has_values) return false;
  // In a context of many templates the pooled signature, what is kept with
  // it and the values miss the cache. The signature and the values are both
  // known from the record: they load side by side, and what is kept with
  // the signature starts as soon as its header is in.
  t->pooled->prefetch();
  t->values.prefetch();
  if (const SignatureNote* note = t->pooled->note()) {
    for (size_t line = 0; line < 4; ++line) __builtin_prefetch(reinterpret_cast<const char*>(note) + 64 * line);
  }
  t->values.views(values);
  const size_t n = values.size();

  if (cmd == codec::DATA_DIFF) {
    if (n > kMaxDiffIndex) return false;
    const size_t mask_len = (n + 7) / 8;
    if (body.size() < mask_len) return false;
    const auto* b = reinterpret_cast<const uint8_t*>(body.data());
    // Read the whole body first; the stored list changes only once it all parsed.
    size_t p = mask_len;
    bool changed = false;
    for (size_t i = 0; i < n; ++i) {
      if (!((b[mask_len - 1 - i / 8] >> (i % 8)) & 1)) continue;
      if (p >= body.size()) return false;
      const size_t len = b[p];
      if (p + 1 + len > body.size()) return false;
      values[i] = body.substr(p + 1, len);
      changed = true;
      p += 1 + len;
    }
    // The sink reads the views (into the stored block and the body) before
    // the new list is packed over the block, and only a diff it takes is
    // stored: one that fails leaves the values as they were, in memory as in
    // the registry file the caller saves only then.
    if (!sink.take(src->signature(*t, scratch), *t->pooled, values)) return false;
    if (changed) src->store(*t, values, scratch);
    return true;
  }
  if (cmd != codec::DATA_HEART) return false;
  return sink.take(src->signature(*t, scratch), *t->pooled, values);
}

bool fusion_decode(SourceTable& table, uint32_t aid, uint8_t cmd, uint32_t tid, std::string_view timestamp_text,
                   std::string_view body, std::string& out, std::vector<std::string_view>& values,
                   std::string& scratch) {
  struct TextSink final : RebuildSink {
    std::string_view ts;
    std::string& out;
    TextSink(std::string_view t, std::string& o) : ts(t), out(o) {}
    bool take(std::string_view sig, const Signature&, ValueViews v) override { return rebuild(sig, ts, v, out); }
  } sink(timestamp_text, out);
  return fusion_decode(table, aid, cmd, tid, body, values, scratch, sink);
}

void fusion_register_full(SourceTable& table, uint32_t aid, uint32_t tid, std::string_view sig, ValueViews values,
                          NotePlacer* placer) {
  SourceState& src = table.get_or_create(aid);
  src.store(src.map_signature(sig, tid, placer), values);
  src.note_tid(tid);
}

}  // namespace bc::fusion
