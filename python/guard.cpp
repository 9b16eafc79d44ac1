// The partition guard: a receiver's per-envelope work for one batch in one
// call. It holds, per partition core, what the sequence guards need (per
// source the epoch, the last sequence number and per template the sequence
// number of its last state change), the far-ahead envelopes held back and
// the resync requests' throttle, and answers a batch with its output lines,
// requests, counter deltas and changed sources. The Python core keeps the
// same rules as its reference road; the two are compared entry by entry in
// the tests, so a change here is a change there.

// Python.h first, as it asks.
#include "python/bridge.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "service/source_document.hpp"

namespace bc::python {
namespace {

constexpr uint64_t kAhead = 4;        // as the core's _AHEAD
constexpr size_t kRunLimit = 4096;    // as the core's _RUN_LIMIT
constexpr int kAskEvery = 16;         // a request again after this many refusals
constexpr size_t kCounters = 10;
enum Counter { kApplied, kDuplicates, kOlderEpoch, kRefused, kFailed, kMalformed, kDamaged, kUnchecked, kPoisoned,
               kResynced };

bool is_full(unsigned cmd) { return cmd == 63 || cmd == 64; }
bool is_diff(unsigned cmd) { return cmd == 170 || cmd == 171; }

// A source's chain. Templates stay in the order they were first recorded
// (and moved to the end when dropped and recorded again), as the reference
// road's dict keeps them, so that both write the same checkpoint records.
struct Source {
  uint64_t epoch = 0, seq = 0;
  std::vector<std::pair<uint64_t, uint64_t>> tids;

  const uint64_t* tid(uint64_t t) const {
    for (const auto& [k, v] : tids) {
      if (k == t) return &v;
    }
    return nullptr;
  }
  void set(uint64_t t, uint64_t s) {
    for (auto& [k, v] : tids) {
      if (k == t) {
        v = s;
        return;
      }
    }
    tids.emplace_back(t, s);
  }
  void drop(uint64_t t) {
    tids.erase(std::remove_if(tids.begin(), tids.end(), [t](const auto& kv) { return kv.first == t; }), tids.end());
  }
};

struct Guard {
  std::unordered_map<uint64_t, Source> sources;
  std::map<std::pair<uint64_t, uint64_t>, int> asked;            // (aid, tid) -> refusals since the request
  std::unordered_map<uint64_t, std::pair<uint64_t, uint64_t>> ahead;  // aid -> (epoch, seq) held back

  Source& fresh_if_newer(uint64_t aid, uint64_t epoch) {
    auto it = sources.find(aid);
    if (it == sources.end() || epoch > it->second.epoch) {
      Source& s = sources[aid];
      s = Source{epoch, 0, {}};
      return s;
    }
    return it->second;
  }

  bool far_ahead(uint64_t aid, uint64_t epoch, uint64_t seq) {
    auto it = sources.find(aid);
    const Source* st = it != sources.end() ? &it->second : nullptr;
    if (st != nullptr && epoch < st->epoch) return false;
    const uint64_t base = st != nullptr && epoch == st->epoch ? st->seq : 0;
    if (seq <= base || seq - base <= kAhead) return false;
    auto held = ahead.find(aid);
    if (held != ahead.end() && held->second.first == epoch && base < held->second.second &&
        held->second.second < seq) {
      ahead.erase(held);
      return false;
    }
    if (held == ahead.end() || held->second.first != epoch || held->second.second <= base ||
        seq < held->second.second) {
      ahead[aid] = {epoch, seq};
    }
    return true;
  }

  void ask(uint64_t aid, uint64_t tid, std::vector<std::pair<uint64_t, uint64_t>>& asks) {
    auto [it, added] = asked.try_emplace({aid, tid}, 0);
    if (added || it->second >= kAskEvery) {
      asks.emplace_back(aid, tid);
      it->second = 0;
    } else {
      ++it->second;
    }
  }
};

std::unordered_map<uint64_t, std::shared_ptr<Guard>>& guards() {
  static auto* all = new std::unordered_map<uint64_t, std::shared_ptr<Guard>>();
  return *all;
}
uint64_t g_next_guard = 1;

std::shared_ptr<Guard> find_guard(PyObject* handle) {
  uint64_t h;
  if (!get_u64(handle, "handle", UINT64_MAX, h)) return nullptr;
  auto it = guards().find(h);
  if (it == guards().end()) {
    fail(*g_api.exc_value_error, "guard handle is not open");
    return nullptr;
  }
  return it->second;
}

void append_int(std::string& out, uint64_t v) {
  char buf[24];
  const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  out.append(buf, end);
}

PyObject* pair_list(const std::vector<std::pair<uint64_t, uint64_t>>& pairs) {
  Ref list(g_api.List_New(static_cast<Py_ssize_t>(pairs.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < pairs.size(); ++i) {
    Ref t(g_api.Tuple_New(2));
    PyObject* a = t ? g_api.Long_FromUnsignedLongLong(pairs[i].first) : nullptr;
    PyObject* b = a != nullptr ? g_api.Long_FromUnsignedLongLong(pairs[i].second) : nullptr;
    if (b == nullptr) {
      decref(a);
      return nullptr;
    }
    PyTuple_SET_ITEM(t.get(), 0, a);
    PyTuple_SET_ITEM(t.get(), 1, b);
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), t.release());
  }
  return list.release();
}

// The high sequence number the epoch record gives an epoch: false when the
// record has none (None, or a number no sequence number reaches).
bool high_of(PyObject* highs, uint64_t epoch, uint64_t& high, bool& known) {
  Ref key(g_api.Long_FromUnsignedLongLong(epoch));
  if (!key) return false;
  PyObject* v = g_api.Dict_GetItemWithError(highs, key.get());
  known = false;
  high = 0;
  if (v == nullptr) return g_api.Err_Occurred() == nullptr;
  known = true;
  if (v == g_api.none || !is_int(v)) return true;
  high = g_api.Long_AsUnsignedLongLong(v);
  if (high == static_cast<uint64_t>(-1) && g_api.Err_Occurred() != nullptr) {
    // The caller gives numbers within 0 .. 2**64-1; anything else allows none.
    g_api.Err_Clear();
    high = 0;
  }
  return true;
}

}  // namespace

// _guard_new() -> handle of a guard without any source.
PyObject* guard_new_py(PyObject*, PyObject*) {
  return shielded("_guard_new", [&]() -> PyObject* {
    const uint64_t h = g_next_guard++;
    guards()[h] = std::make_shared<Guard>();
    return g_api.Long_FromUnsignedLongLong(h);
  });
}

// _guard_free(handle) -> None; a handle not open is no error.
PyObject* guard_free_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  try {
    if (!check_args(nargs, 1, "_guard_free")) return nullptr;
    uint64_t h;
    if (!get_u64(args[0], "handle", UINT64_MAX, h)) return nullptr;
    guards().erase(h);
    return incref(g_api.none);
  } catch (...) {
    return internal_fault("_guard_free");
  }
}

// _guard_load(handle, aid, epoch, seq, tids) -> None: a source's chain as a
// checkpoint holds it; tids is a list of (tid, seq) in the record's order.
PyObject* guard_load_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return shielded("_guard_load", [&]() -> PyObject* {
    if (!check_args(nargs, 5, "_guard_load")) return nullptr;
    std::shared_ptr<Guard> g = find_guard(args[0]);
    if (!g) return nullptr;
    uint64_t aid, epoch, seq;
    if (!get_u64(args[1], "aid", UINT64_MAX, aid) || !get_u64(args[2], "epoch", UINT64_MAX, epoch) ||
        !get_u64(args[3], "seq", UINT64_MAX, seq)) {
      return nullptr;
    }
    if (!PyList_Check(args[4])) {
      fail(*g_api.exc_type_error, "tids must be a list");
      return nullptr;
    }
    Source src{epoch, seq, {}};
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(args[4]); ++i) {
      PyObject* t = PyList_GET_ITEM(args[4], i);
      uint64_t tid, at;
      if (!PyTuple_Check(t) || PyTuple_GET_SIZE(t) != 2) {
        fail(*g_api.exc_type_error, "tids must hold (tid, seq) pairs");
        return nullptr;
      }
      if (!get_u64(PyTuple_GET_ITEM(t, 0), "tid", UINT64_MAX, tid) ||
          !get_u64(PyTuple_GET_ITEM(t, 1), "seq", UINT64_MAX, at)) {
        return nullptr;
      }
      src.set(tid, at);
    }
    g->sources[aid] = std::move(src);
    return incref(g_api.none);
  });
}

// _guard_state(handle, aid) -> [epoch, seq, {tid: seq}] or None.
PyObject* guard_state_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return shielded("_guard_state", [&]() -> PyObject* {
    if (!check_args(nargs, 2, "_guard_state")) return nullptr;
    std::shared_ptr<Guard> g = find_guard(args[0]);
    if (!g) return nullptr;
    uint64_t aid;
    if (!get_u64(args[1], "aid", UINT64_MAX, aid)) return nullptr;
    auto it = g->sources.find(aid);
    if (it == g->sources.end()) return incref(g_api.none);
    const Source& st = it->second;
    Ref tids(g_api.Dict_New());
    if (!tids) return nullptr;
    for (const auto& [t, at] : st.tids) {
      Ref k(g_api.Long_FromUnsignedLongLong(t));
      Ref v(g_api.Long_FromUnsignedLongLong(at));
      if (!k || !v || g_api.Dict_SetItem(tids.get(), k.get(), v.get()) != 0) return nullptr;
    }
    Ref list(g_api.List_New(3));
    PyObject* e = list ? g_api.Long_FromUnsignedLongLong(st.epoch) : nullptr;
    PyObject* s = e != nullptr ? g_api.Long_FromUnsignedLongLong(st.seq) : nullptr;
    if (s == nullptr) {
      decref(e);
      return nullptr;
    }
    PyList_SET_ITEM(list.get(), 0, e);
    PyList_SET_ITEM(list.get(), 1, s);
    PyList_SET_ITEM(list.get(), 2, tids.release());
    return list.release();
  });
}

namespace {

// A source's chain record as a checkpoint holds it: [epoch,seq,{"tid":seq,...}]
// in compact JSON, without templates when `bare` (its state was not stored).
void write_record(std::string& rec, const Source& st, bool bare) {
  rec.push_back('[');
  append_int(rec, st.epoch);
  rec.push_back(',');
  append_int(rec, st.seq);
  rec.append(",{");
  if (!bare) {
    for (size_t k = 0; k < st.tids.size(); ++k) {
      rec.append(k == 0 ? "\"" : ",\"");
      append_int(rec, st.tids[k].first);
      rec.append("\":");
      append_int(rec, st.tids[k].second);
    }
  }
  rec.append("}]");
}

// One argument of a command in the broker's wire form: $<length>\r\n<bytes>\r\n.
void append_bulk(std::string& out, std::string_view arg) {
  out.push_back('$');
  append_int(out, arg.size());
  out.append("\r\n");
  out.append(arg);
  out.append("\r\n");
}

}  // namespace

// _guard_records(handle, aids, bare) -> list: per source its chain record
// as a checkpoint holds it, [epoch,seq,{"tid":seq,...}] in compact JSON
// (without templates where bare[i] is true: its state was not stored), or
// None for a source the guard does not know.
PyObject* guard_records_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return shielded("_guard_records", [&]() -> PyObject* {
    if (!check_args(nargs, 3, "_guard_records")) return nullptr;
    std::shared_ptr<Guard> g = find_guard(args[0]);
    if (!g) return nullptr;
    if (!PyList_Check(args[1]) || !PyList_Check(args[2]) || PyList_GET_SIZE(args[1]) != PyList_GET_SIZE(args[2])) {
      fail(*g_api.exc_type_error, "aids and bare must be lists of one length");
      return nullptr;
    }
    const Py_ssize_t count = PyList_GET_SIZE(args[1]);
    Ref out(g_api.List_New(count));
    if (!out) return nullptr;
    std::string rec;
    for (Py_ssize_t i = 0; i < count; ++i) {
      uint64_t aid;
      if (!get_u64(PyList_GET_ITEM(args[1], i), "aid", UINT64_MAX, aid)) return nullptr;
      auto it = g->sources.find(aid);
      PyObject* entry;
      if (it == g->sources.end()) {
        entry = incref(g_api.none);
      } else {
        rec.clear();
        write_record(rec, it->second, PyList_GET_ITEM(args[2], i) == g_api.true_);
        entry = g_api.Bytes_FromStringAndSize(rec.data(), static_cast<Py_ssize_t>(rec.size()));
        if (entry == nullptr) return nullptr;
      }
      PyList_SET_ITEM(out.get(), i, entry);
    }
    return out.release();
  });
}

// _guard_wire(handle, ctx_id, aids) -> (count, bytes): the checkpoint
// records of the sources in aids as arguments of a broker command in its
// wire form ($<length>\r\n<bytes>\r\n each), and how many arguments: per
// source its "s<aid>" state record (the context's registry document, when
// it holds templates of the source) and its "c<aid>" chain record (bare
// without a state record). A source the guard does not know gives neither.
// The same records as _export_source and _guard_records give, without a
// Python object per record: a checkpoint of a busy partition holds
// thousands.
PyObject* guard_wire_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return shielded("_guard_wire", [&]() -> PyObject* {
    if (!check_args(nargs, 3, "_guard_wire")) return nullptr;
    std::shared_ptr<Guard> g = find_guard(args[0]);
    if (!g) return nullptr;
    uint64_t ctx;
    if (!get_u64(args[1], "ctx_id", UINT64_MAX, ctx)) return nullptr;
    if (!PyList_Check(args[2])) {
      fail(*g_api.exc_type_error, "aids must be a list");
      return nullptr;
    }
    std::vector<uint64_t> aids(static_cast<size_t>(PyList_GET_SIZE(args[2])));
    for (size_t i = 0; i < aids.size(); ++i) {
      if (!get_u64(PyList_GET_ITEM(args[2], static_cast<Py_ssize_t>(i)), "aid", UINT64_MAX, aids[i])) return nullptr;
    }
    // The documents, written by the library without the GIL (they touch
    // nothing Python owns); the chain records after, with it.
    std::vector<std::string> docs(aids.size());
    std::vector<char> found(aids.size(), 0);
    without_gil([&] {
      for (size_t i = 0; i < aids.size(); ++i) {
        if (aids[i] <= UINT32_MAX) found[i] = service::source_export(ctx, static_cast<uint32_t>(aids[i]), docs[i]);
      }
    });
    size_t size = 0;
    for (size_t i = 0; i < aids.size(); ++i) size += docs[i].size() + 96;
    std::string out, name, rec;
    out.reserve(size);
    uint64_t count = 0;
    for (size_t i = 0; i < aids.size(); ++i) {
      auto it = g->sources.find(aids[i]);
      if (it == g->sources.end()) continue;
      if (found[i]) {
        name.assign("s");
        append_int(name, aids[i]);
        append_bulk(out, name);
        append_bulk(out, docs[i]);
        count += 2;
      }
      name.assign("c");
      append_int(name, aids[i]);
      rec.clear();
      write_record(rec, it->second, !found[i]);
      append_bulk(out, name);
      append_bulk(out, rec);
      count += 2;
    }
    Ref n(g_api.Long_FromUnsignedLongLong(count));
    Ref data(n ? g_api.Bytes_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size())) : nullptr);
    Ref pair(data ? g_api.Tuple_New(2) : nullptr);
    if (!pair) return nullptr;
    PyTuple_SET_ITEM(pair.get(), 0, n.release());
    PyTuple_SET_ITEM(pair.get(), 1, data.release());
    return pair.release();
  });
}

namespace {

// Takes ownership of the dicts left in `dicts` on every road out.
struct DictsHeld {
  std::vector<PyObject*>& dicts;
  ~DictsHeld() {
    for (PyObject* d : dicts) decref(d);
  }
};

PyObject* guard_batch(PyObject* const* args, Py_ssize_t nargs) {
  if (!check_args(nargs, 9, "_guard_batch")) return nullptr;
  std::shared_ptr<Guard> hold = find_guard(args[0]);
  if (!hold) return nullptr;
  Guard& g = *hold;
  uint64_t ctx, cap;
  if (!get_u64(args[1], "ctx_id", UINT64_MAX, ctx) || !get_u64(args[3], "max_answer_bytes", INT32_MAX, cap)) {
    return nullptr;
  }
  std::string_view root_view;
  std::string root;
  if (!bytes_view(args[2], root_view, root)) return nullptr;
  root.assign(root_view);
  double divisor;
  if (!get_divisor(args[4], divisor)) return nullptr;
  PyObject* messages = args[5];
  PyObject* highs = args[6];
  if (!PyList_Check(messages) || !PyDict_Check(highs)) {
    fail(*g_api.exc_type_error, "messages must be a list and highs a dict");
    return nullptr;
  }
  const bool final = args[7] == g_api.true_;
  const PyTypeObject* bundle_type = reinterpret_cast<PyTypeObject*>(args[8]);

  // Messages that are not bytes objects are copied, so every view below
  // stays valid for the call.
  const Py_ssize_t count = PyList_GET_SIZE(messages);
  Ref keep(g_api.List_New(0));  // the messages, referenced while their bytes are read
  if (!keep) return nullptr;
  std::vector<std::string> copies;
  copies.reserve(static_cast<size_t>(count));
  std::vector<Unwrapped> items;
  items.reserve(static_cast<size_t>(count));
  long long counters[kCounters] = {};
  std::unordered_map<uint64_t, std::pair<bool, uint64_t>> epochs;  // epoch -> (possible at all, high)
  std::vector<std::pair<uint64_t, uint64_t>> needs;                // (epoch, highest seq) to ask for
  // One envelope through the envelope and epoch checks; false with a Python
  // error set.
  auto take = [&](std::string_view view) -> bool {
    Unwrapped u{};
    const int refused = unwrap_envelope(view, u);
    if (refused != 0) {
      ++counters[refused == 2 ? kDamaged : kMalformed];
      return true;
    }
    if (u.legacy) ++counters[kUnchecked];
    auto [at, added] = epochs.try_emplace(u.epoch, false, 0);
    if (added) {
      bool known;
      if (!high_of(highs, u.epoch, at->second.second, known)) return false;
      at->second.first = known;
    }
    const auto [known, high] = at->second;
    if (!final && (!known || u.seq > high)) {
      auto need = std::find_if(needs.begin(), needs.end(), [&](const auto& n) { return n.first == u.epoch; });
      if (need == needs.end()) {
        needs.emplace_back(u.epoch, u.seq);
      } else {
        need->second = std::max(need->second, u.seq);
      }
      return true;
    }
    if (!(u.seq > 0 && u.seq <= high)) {
      ++counters[kPoisoned];
      return true;
    }
    items.push_back(u);
    return true;
  };
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* m = PyList_GET_ITEM(messages, i);
    if (m == g_api.none) {
      ++counters[kMalformed];
      continue;
    }
    if (g_api.List_Append(keep.get(), m) != 0) return nullptr;
    std::string_view view;
    std::string copy;
    if (PyUnicode_Check(m) || !bytes_view(m, view, copy)) {
      if (g_api.Err_Occurred() != nullptr) g_api.Err_Clear();
      fail(*g_api.exc_type_error, "messages[" + std::to_string(i) + "] must be bytes or None");
      return nullptr;
    }
    if (!PyBytes_Check(m)) {
      copies.push_back(std::move(copy));
      view = copies.back();
    }
    if (Py_TYPE(m) != bundle_type) {
      if (!take(view)) return nullptr;
      continue;
    }
    // Several envelopes, each after its 4-byte big-endian length; a length
    // that runs past the end spoils the rest of the entry only.
    size_t at = 0;
    while (at < view.size()) {
      if (view.size() - at < 4) {
        ++counters[kMalformed];
        break;
      }
      const size_t n = (size_t{static_cast<unsigned char>(view[at])} << 24) |
                       (size_t{static_cast<unsigned char>(view[at + 1])} << 16) |
                       (size_t{static_cast<unsigned char>(view[at + 2])} << 8) |
                       size_t{static_cast<unsigned char>(view[at + 3])};
      at += 4;
      if (n > view.size() - at) {
        ++counters[kMalformed];
        break;
      }
      if (!take(view.substr(at, n))) return nullptr;
      at += n;
    }
  }
  if (!needs.empty()) return pair_list(needs);

  // Runs in which no source occurs twice: a run's packets are decoded in one
  // library call, and a source's second packet must see the first's outcome.
  Ref lines(g_api.List_New(0));
  Ref odd(g_api.List_New(0));
  if (!lines || !odd) return nullptr;
  std::vector<std::pair<uint64_t, uint64_t>> asks;
  std::unordered_set<uint64_t> changed;
  std::vector<uint64_t> changed_order;
  auto mark = [&](uint64_t aid) {
    if (changed.insert(aid).second) changed_order.push_back(aid);
  };
  std::vector<const Unwrapped*> todo;
  std::vector<std::string_view> packets;
  std::vector<Decoded> how;
  std::string texts, line;
  std::vector<size_t> text_ends;
  std::vector<PyObject*> dicts;
  std::unordered_set<uint64_t> seen;
  size_t at = 0;
  while (at < items.size()) {
    seen.clear();
    size_t end = at;
    while (end < items.size() && end - at < kRunLimit && seen.insert(items[end].aid).second) ++end;
    todo.clear();
    packets.clear();
    for (size_t i = at; i < end; ++i) {
      const Unwrapped& u = items[i];
      if (g.far_ahead(u.aid, u.epoch, u.seq)) {
        ++counters[kPoisoned];
        continue;
      }
      auto it = g.sources.find(u.aid);
      const Source* st = it != g.sources.end() ? &it->second : nullptr;
      const bool duplicate = st != nullptr && (u.epoch < st->epoch || (u.epoch == st->epoch && u.seq <= st->seq));
      if (duplicate) {
        ++counters[kDuplicates];
        if (u.epoch < st->epoch) ++counters[kOlderEpoch];
        continue;
      }
      const uint64_t* base = st != nullptr && u.epoch == st->epoch ? st->tid(u.tid) : nullptr;
      if (is_full(u.cmd) || (base != nullptr && *base == u.tprev && u.tprev != 0)) {
        todo.push_back(&u);
        packets.push_back(u.packet);
        continue;
      }
      ++counters[kRefused];
      Source& s = g.fresh_if_newer(u.aid, u.epoch);
      s.seq = std::max(s.seq, u.seq);
      s.drop(u.tid);
      g.ask(u.aid, u.tid, asks);
      mark(u.aid);
    }
    at = end;
    if (todo.empty()) continue;
    texts.clear();
    if (!decode_json(ctx, root, divisor, cap, packets, how, texts, text_ends, dicts)) return nullptr;
    DictsHeld held{dicts};
    size_t from = 0;
    for (size_t i = 0; i < todo.size(); ++i) {
      const Unwrapped& u = *todo[i];
      mark(u.aid);
      const std::string_view text = std::string_view(texts).substr(from, text_ends[i] - from);
      from = text_ends[i];
      if (how[i] == Decoded::kFailed) {
        ++counters[kFailed];
        Source& s = g.fresh_if_newer(u.aid, u.epoch);
        s.seq = std::max(s.seq, u.seq);
        s.drop(u.tid);
        g.ask(u.aid, u.tid, asks);
        continue;
      }
      Source& s = g.fresh_if_newer(u.aid, u.epoch);
      s.seq = u.seq;
      if (is_full(u.cmd) || is_diff(u.cmd)) s.set(u.tid, u.seq);
      ++counters[kApplied];
      if (is_full(u.cmd)) {
        auto asked = g.asked.find({u.aid, u.tid});
        if (asked != g.asked.end()) {
          g.asked.erase(asked);
          ++counters[kResynced];
        }
      }
      line.assign("{\"aid\":");
      append_int(line, u.aid);
      line.append(",\"epoch\":");
      append_int(line, u.epoch);
      line.append(",\"seq\":");
      append_int(line, u.seq);
      line.append(",\"fact\":");
      if (how[i] == Decoded::kDict) {
        // The caller writes this fact's text as its reference road does.
        Ref pair(g_api.Tuple_New(2));
        PyObject* n = pair ? g_api.Long_FromLongLong(PyList_GET_SIZE(lines.get())) : nullptr;
        if (n == nullptr) return nullptr;
        PyTuple_SET_ITEM(pair.get(), 0, n);
        PyTuple_SET_ITEM(pair.get(), 1, dicts[i]);
        dicts[i] = nullptr;
        if (g_api.List_Append(odd.get(), pair.get()) != 0) return nullptr;
      } else {
        line.append(text).append("}\n");
      }
      Ref str(g_api.Unicode_FromStringAndSize(line.data(), static_cast<Py_ssize_t>(line.size())));
      if (!str || g_api.List_Append(lines.get(), str.get()) != 0) return nullptr;
    }
  }

  Ref asks_list(pair_list(asks));
  Ref counts(g_api.Tuple_New(kCounters));
  Ref changed_list(g_api.List_New(static_cast<Py_ssize_t>(changed_order.size())));
  if (!asks_list || !counts || !changed_list) return nullptr;
  for (size_t i = 0; i < kCounters; ++i) {
    PyObject* n = g_api.Long_FromLongLong(counters[i]);
    if (n == nullptr) return nullptr;
    PyTuple_SET_ITEM(counts.get(), static_cast<Py_ssize_t>(i), n);
  }
  for (size_t i = 0; i < changed_order.size(); ++i) {
    PyObject* n = g_api.Long_FromUnsignedLongLong(changed_order[i]);
    if (n == nullptr) return nullptr;
    PyList_SET_ITEM(changed_list.get(), static_cast<Py_ssize_t>(i), n);
  }
  Ref out(g_api.Tuple_New(5));
  if (!out) return nullptr;
  PyTuple_SET_ITEM(out.get(), 0, lines.release());
  PyTuple_SET_ITEM(out.get(), 1, odd.release());
  PyTuple_SET_ITEM(out.get(), 2, asks_list.release());
  PyTuple_SET_ITEM(out.get(), 3, counts.release());
  PyTuple_SET_ITEM(out.get(), 4, changed_list.release());
  return out.release();
}

}  // namespace

// _guard_batch(handle, ctx_id, root, max_answer_bytes, divisor, messages,
// highs, final, bundle_type): a batch's entries (an envelope as bytes, an
// object of bundle_type holding several, None for an entry without one)
// through the guards and the decode. highs maps an epoch to the highest
// sequence number its sender announced (None: never given out). Unless
// final, an envelope of an epoch not in highs or above its high stops the
// call before anything changed: it answers [(epoch, highest seq seen)] to
// ask the record about, and the caller calls again with final set. Otherwise
// (lines, odd, asks, counter deltas, changed sources); odd holds (index,
// fact dict) for a line whose fact text the caller completes.
PyObject* guard_batch_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return shielded("_guard_batch", [&]() -> PyObject* {
    return guard_batch(args, nargs);
  });
}

}  // namespace bc::python
