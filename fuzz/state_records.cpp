// Seed, apply and receive records on one fusion state; the first byte picks.
// Besides not crashing, each call is held to what its record says: a record
// is taken exactly when it parses, an apply result describes the values it
// was given, a seeded or just applied template answers a heartbeat, and a
// received diff is what a heartbeat rebuilds afterwards.
#include <map>

#include "codec/bytes.hpp"
#include "fuzz_common.hpp"

namespace {

using bc::codec::ByteReader;

struct Entry {
  uint32_t tid = 0;
  std::string_view sig;
  std::vector<std::string_view> values;
};

bool read_values(ByteReader& r, std::vector<std::string_view>& out) {
  uint32_t count = 0;
  if (!r.u32(count) || count > r.remaining() / 4) return false;
  out.clear();
  for (uint32_t i = 0; i < count; ++i) {
    std::string_view v;
    if (!r.blob(v)) return false;
    out.push_back(v);
  }
  return true;
}

void put_u32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

std::string apply_record(uint32_t aid, bool force, std::string_view sig, const std::vector<std::string_view>& values) {
  std::string r;
  put_u32(r, aid);
  r.push_back(force ? 1 : 0);
  put_u32(r, static_cast<uint32_t>(sig.size()));
  r.append(sig);
  put_u32(r, static_cast<uint32_t>(values.size()));
  for (std::string_view v : values) {
    put_u32(r, static_cast<uint32_t>(v.size()));
    r.append(v);
  }
  return r;
}

std::string heartbeat_record(uint32_t aid, uint32_t tid, std::string_view timestamp) {
  std::string r;
  put_u32(r, aid);
  r.push_back(static_cast<char>(127));
  put_u32(r, tid);
  put_u32(r, static_cast<uint32_t>(timestamp.size()));
  r.append(timestamp);
  put_u32(r, 0);
  return r;
}

std::string apply_call(uint64_t h, std::string_view in) {
  return fuzz::buffer_call(
      [&](uint8_t* o, size_t cap) {
        return bc_fusion_state_apply_v1(h, reinterpret_cast<const uint8_t*>(in.data()), in.size(), o, cap);
      },
      BC_APPLY_OUTPUT_BOUND);
}

std::string receive_call(uint64_t h, std::string_view in) {
  return fuzz::buffer_call([&](uint8_t* o, size_t cap) {
    return bc_fusion_state_receive_apply_v1(h, reinterpret_cast<const uint8_t*>(in.data()), in.size(), o, cap);
  });
}

uint32_t be32(std::string_view s, size_t at) {
  uint32_t v = 0;
  ByteReader r(s.substr(at, 4));
  r.u32(v);
  return v;
}

// The 10-byte heartbeat record of an unchanged template.
bool is_heartbeat(std::string_view out, uint32_t tid) {
  return out.size() == 10 && static_cast<uint8_t>(out[0]) == 127 && be32(out, 1) == tid && out[5] == 0 &&
         be32(out, 6) == 0;
}

void check_seed(uint64_t h, std::string_view in) {
  ByteReader r(in);
  uint32_t aid = 0, count = 0;
  std::vector<Entry> entries;
  bool parses = r.u32(aid) && r.u32(count) && count <= r.remaining() / 12;
  for (uint32_t i = 0; parses && i < count; ++i) {
    Entry e;
    parses = r.u32(e.tid) && r.blob(e.sig) && read_values(r, e.values);
    entries.push_back(std::move(e));
  }
  parses = parses && r.done();
  const int32_t taken = bc_fusion_state_seed_v1(h, reinterpret_cast<const uint8_t*>(in.data()), in.size());
  FUZZ_CHECK(taken == (parses ? 1 : 0));
  if (taken != 1) return;
  // A signature names the last tid given it; a tid keeps the last entry's
  // values. Each seeded signature with its tid's values is then unchanged.
  std::map<std::string_view, uint32_t> tid_of;
  std::map<uint32_t, const Entry*> last;
  for (const Entry& e : entries) {
    tid_of[e.sig] = e.tid;
    last[e.tid] = &e;
  }
  size_t checked = 0;
  for (const auto& [sig, tid] : tid_of) {
    if (++checked > 32) break;
    FUZZ_CHECK(is_heartbeat(apply_call(h, apply_record(aid, false, sig, last[tid]->values)), tid));
  }
}

void check_apply(uint64_t h, std::string_view in) {
  ByteReader r(in);
  uint32_t aid = 0;
  uint8_t force = 0;
  std::string_view sig;
  std::vector<std::string_view> values;
  const bool parses = r.u32(aid) && r.u8(force) && r.blob(sig) && read_values(r, values) && r.done();
  const std::string out = apply_call(h, in);
  if (!parses) {
    FUZZ_CHECK(out.empty());
    return;
  }
  if (out.empty()) return;  // a change the diff cannot carry
  FUZZ_CHECK(out.size() >= 10 && be32(out, 6) == out.size() - 10);
  const auto cmd = static_cast<uint8_t>(out[0]);
  const auto flags = static_cast<uint8_t>(out[5]);
  const uint32_t tid = be32(out, 1);
  const std::string_view body = std::string_view(out).substr(10);
  FUZZ_CHECK((flags & ~0x07) == 0);
  FUZZ_CHECK((cmd == 63) == ((flags & 0x04) != 0));
  if (force != 0) FUZZ_CHECK(cmd == 63);
  if (cmd == 63 || cmd == 127) {
    FUZZ_CHECK(body.empty());
    if (cmd == 127) FUZZ_CHECK((flags & 0x02) == 0);
  } else {
    // The diff carries exactly the marked values, each as given.
    FUZZ_CHECK(cmd == 170 && (flags & 0x02) != 0 && values.size() <= 128);
    const size_t mask_len = (values.size() + 7) / 8;
    FUZZ_CHECK(body.size() > mask_len);
    size_t p = mask_len;
    for (size_t i = 0; i < values.size(); ++i) {
      if (!((static_cast<uint8_t>(body[mask_len - 1 - i / 8]) >> (i % 8)) & 1)) continue;
      FUZZ_CHECK(p < body.size() && size_t{static_cast<uint8_t>(body[p])} == values[i].size());
      FUZZ_CHECK(body.substr(p + 1, values[i].size()) == values[i]);
      p += 1 + values[i].size();
    }
    FUZZ_CHECK(p == body.size());
  }
  // What was just sent is what is stored now.
  FUZZ_CHECK(is_heartbeat(apply_call(h, apply_record(aid, false, sig, values)), tid));
}

void check_receive(uint64_t h, std::string_view in) {
  ByteReader r(in);
  uint32_t aid = 0, tid = 0;
  uint8_t cmd = 0;
  std::string_view timestamp, body;
  const bool parses = r.u32(aid) && r.u8(cmd) && r.u32(tid) && r.blob(timestamp) && r.blob(body) && r.done();
  const std::string out = receive_call(h, in);
  if (out.empty()) return;
  FUZZ_CHECK(parses && (cmd == 127 || cmd == 170));
  // A diff is stored once taken: a heartbeat now rebuilds the same text.
  FUZZ_CHECK(receive_call(h, heartbeat_record(aid, tid, timestamp)) == out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const uint64_t h = bc_fusion_state_create_v1();
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0:
      if (!in.empty()) check_seed(h, in);
      break;
    case 1:
      check_apply(h, in);
      break;
    default:
      check_receive(h, in);
  }
  return 0;
}
