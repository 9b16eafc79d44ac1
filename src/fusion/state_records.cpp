/*
 * Parses the binary seed, apply and receive records that C callers send, then hands each to a
 * fusion state. Seeding rebuilds one source from a list of templates, apply passes one fact's
 * signature and values to fusion_encode and appends its record, and receive passes a command,
 * template id, timestamp and body to fusion_decode. Each record is read to its exact end before
 * the state's lock is taken, so a malformed record never reaches the state. Value views point into
 * the record, so the record must stay alive for the call.
 */
#include "fusion/state_records.hpp"

#include <vector>

#include "codec/bytes.hpp"
#include "fusion/decoder.hpp"
#include "fusion/encoder.hpp"

namespace bc::fusion {
namespace {

// Reads V length-prefixed values as views. The count never reserves more than
// the rest of the record could hold, at 4 bytes a value.
bool read_values(codec::ByteReader& r, std::vector<std::string_view>& out) {
  uint32_t count = 0;
  // For example, with 10 bytes left after the count, at most 2 values pass, so a count of 3 fails
  // before anything is reserved.
  if (!r.u32(count) || count > r.remaining() / 4) return false;
  // The caller's previous views are cleared only once the count has passed; a failure inside the
  // loop leaves a partial list behind.
  out.clear();
  out.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    std::string_view v;
    if (!r.blob(v)) return false;
    out.push_back(v);
  }
  return true;
}

}  // namespace

bool state_seed(FusionState& state, std::string_view record) {
  // The whole record is read before the state is touched.
  struct Seeded {
    uint32_t tid;
    std::string_view sig;
    size_t first, count;  // into `all`
  };
  codec::ByteReader r(record);
  uint32_t aid = 0, count = 0;
  // Each template takes at least 12 bytes: its tid, its signature's length and its value count, at
  // 4 bytes each, so a huge count is refused before the reserve.
  if (!r.u32(aid) || !r.u32(count) || count > r.remaining() / 12) return false;
  std::vector<Seeded> templates;
  // `values` is refilled for each template, and its views are copied into `all`, which holds every
  // template's values one after another.
  std::vector<std::string_view> all, values;
  templates.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t tid = 0;
    std::string_view sig;
    if (!r.u32(tid) || !r.blob(sig) || !read_values(r, values)) return false;
    // Offsets are stored rather than pointers because `all` may reallocate as later templates are
    // appended.
    templates.push_back({tid, sig, all.size(), values.size()});
    all.insert(all.end(), values.begin(), values.end());
  }
  // Trailing bytes make the record malformed; this check comes before the lock, so the state is
  // untouched.
  if (!r.done()) return false;
  auto table = state.lock();
  // The new source starts empty apart from the table's signatures and later replaces the old one
  // whole, so earlier templates are not merged in.
  SourceState fresh(table->signatures());
  uint32_t largest = 0;
  for (const Seeded& t : templates) {
    fresh.store(fresh.map_signature(t.sig, t.tid), ValueViews(all.data() + t.first, t.count));
    largest = std::max(largest, t.tid);
  }
  // Tids 3 and 7 give next_tid = tid_after(7); a seed with no templates starts at 1.
  fresh.next_tid = templates.empty() ? 1 : tid_after(largest);
  table->replace(aid, std::move(fresh));
  return true;
}

bool state_apply(FusionState& state, std::string_view record, std::vector<std::string_view>& values,
                 std::string& body, std::string& out) {
  codec::ByteReader r(record);
  uint32_t aid = 0;
  uint8_t force = 0;
  std::string_view sig;
  // Layout: aid, force byte (any nonzero value means true), signature, values, and nothing after.
  if (!r.u32(aid) || !r.u8(force) || !r.blob(sig) || !read_values(r, values) || !r.done()) return false;
  // The lock is a temporary, so it is held for the encode only and released before the result is
  // appended.
  const auto result = fusion_encode(*state.lock(), aid, force != 0, sig, values, body);
  if (!result) return false;
  encode_result_append(out, *result, body);
  return true;
}

bool state_receive(FusionState& state, std::string_view record, std::vector<std::string_view>& values,
                   std::string& scratch, std::string& out) {
  codec::ByteReader r(record);
  uint32_t aid = 0, tid = 0;
  uint8_t cmd = 0;
  std::string_view timestamp, body;
  // Layout: aid, command byte, tid, timestamp blob, body blob, and nothing after.
  if (!r.u32(aid) || !r.u8(cmd) || !r.u32(tid) || !r.blob(timestamp) || !r.blob(body) || !r.done()) return false;
  return fusion_decode(*state.lock(), aid, cmd, tid, timestamp, body, out, values, scratch);
}

}  // namespace bc::fusion
