// The compact template table against a plain map-of-maps model: random
// registrations, value updates, signature changes, moves and swaps of source
// records, with the whole table compared to the model as it goes.
#include <gtest/gtest.h>

#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "fusion/state.hpp"

using namespace bc::fusion;

namespace {

struct ModelSource {
  std::map<std::string, uint32_t> sig_to_tid;
  std::map<uint32_t, std::string> tid_to_sig;
  std::map<uint32_t, std::optional<Values>> last_vals;  // nullopt: no values to rebuild from
  uint32_t next_tid = kFirstTid;
  // The name before the first '.' of the first signature, if short: a
  // signature with this name is held as what follows it, others whole.
  std::string head;

  std::string pooled(const std::string& sig) const {
    const bool named = !head.empty() && sig.size() > head.size() && sig.compare(0, head.size(), head) == 0 &&
                       sig[head.size()] == '.';
    return named ? sig.substr(head.size()) : sig;
  }

  void map_signature(const std::string& sig, uint32_t tid) {
    if (tid_to_sig.empty() && head.empty()) {
      const size_t dot = sig.find('.');
      if (dot != std::string::npos && dot > 0 && dot <= 16) head = sig.substr(0, dot);
    }
    sig_to_tid[sig] = tid;
    tid_to_sig[tid] = sig;
    last_vals.try_emplace(tid);  // a new template starts without values
  }
};

using Model = std::map<uint32_t, ModelSource>;

std::vector<std::string_view> as_views(const Values& v) { return {v.begin(), v.end()}; }

class ModelRun {
 public:
  explicit ModelRun(uint32_t seed) : rng_(seed) {
    // Signatures shared between sources, as sources of one device kind share
    // theirs; a few long ones.
    for (int i = 0; i < 60; ++i) {
      std::string sig = "dev" + std::to_string(i) + ".{TS}|";
      if (i % 7 == 0) sig.append(300, 'x');
      for (int k = 0; k < i % 5; ++k) sig += "r>\x01:\x01|";
      sigs_.push_back(sig);
    }
    // What a source keeps of its own name, and what the context shares, must
    // not be confused with signatures that have no such name, a name too
    // long to keep, or whose whole text is another's shared part.
    for (const char* sig : {".{TS}|", ".{TS}|r>\x01:\x01|", "{TS}|", "dev1", "dev1.", "a-name-of-seventeen.{TS}|",
                            "sixteen-byte-nam.{TS}|r>\x01:\x01|", "dev1x.{TS}|", "dev.{TS}|"})
      sigs_.push_back(sig);
  }

  void step() {
    const uint32_t aid = pick_aid();
    switch (below(13)) {
      case 0:
      case 1:
      case 2:
        register_full(aid);
        break;
      case 3:
        register_new(aid);
        break;
      case 4:
      case 5:
        store(aid, false);
        break;
      case 6:
        store(aid, true);
        break;
      case 7:
        overwrite(aid);
        break;
      case 8:
        drop_values(aid);
        break;
      case 9:
        replace(aid);
        break;
      case 10:
        move_through_temporary(aid);
        break;
      case 11:
        forget(aid);
        return;
      default:
        swap_with(aid, pick_aid());
    }
    if (auto it = model_.find(aid); it != model_.end()) check_source(aid, it->second);
  }

  void check_all() {
    ASSERT_EQ(table_.size(), model_.size());
    std::set<std::string> live;
    for (const auto& [aid, m] : model_) {
      check_source(aid, m);
      for (const auto& [sig, tid] : m.sig_to_tid) live.insert(m.pooled(sig));
      for (const auto& [tid, sig] : m.tid_to_sig) live.insert(m.pooled(sig));
    }
    // Every text a source still names is held once, and no other.
    EXPECT_EQ(table_.signatures().size(), live.size());
  }

  // Every source emptied: each reference was given back, and no text is left.
  void check_empty_after_release() {
    for (auto& [aid, m] : model_) table_.replace(aid, SourceState(table_.signatures()));
    EXPECT_EQ(table_.signatures().size(), 0u);
  }

 private:
  size_t below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  uint32_t pick_aid() { return static_cast<uint32_t>(below(40)) * 2654435761u; }
  const std::string& pick_sig() { return sigs_[below(sigs_.size())]; }

  // Mostly ids a source of 0..40 templates would use, sometimes the top.
  uint32_t pick_tid() {
    if (below(50) == 0) return kMaxTid - static_cast<uint32_t>(below(2));
    return static_cast<uint32_t>(below(42));
  }

  std::string value() {
    static constexpr size_t kSizes[] = {0, 0, 1, 2, 3, 3, 5, 8, 13, 31, 32, 33, 127, 128, 255, 256, 300};
    std::string v(kSizes[below(std::size(kSizes))], '\0');
    for (char& c : v) c = static_cast<char>(below(4) == 0 ? below(3) : 'a' + below(26));
    return v;
  }

  // Short lists that fit the record's room, and lists that outgrow it or
  // need a two-byte count.
  Values values() {
    static constexpr size_t kCounts[] = {0, 1, 1, 2, 3, 6, 6, 7, 12, 127, 128, 129, 200};
    Values v(kCounts[below(std::size(kCounts))]);
    const bool tiny = below(2) == 0;
    for (std::string& s : v) s = tiny ? value().substr(0, 3) : value();
    return v;
  }

  SourceState& source(uint32_t aid) { return table_.get_or_create(aid); }
  ModelSource& model(uint32_t aid) { return model_[aid]; }

  // A template with a given id: the receiver's and the loader's path. A tid
  // that already has a template gets a new signature here now and then.
  void register_full(uint32_t aid) {
    const std::string& sig = pick_sig();
    const uint32_t tid = pick_tid();
    const Values v = values();
    SourceState& src = source(aid);
    src.store(src.map_signature(sig, tid), as_views(v));
    src.note_tid(tid);
    ModelSource& m = model(aid);
    m.map_signature(sig, tid);
    m.last_vals[tid] = v;
    m.next_tid = std::max(m.next_tid, tid_after(tid));
  }

  // The encoder's path: a signature the source does not know gets next_tid.
  void register_new(uint32_t aid) {
    const std::string& sig = pick_sig();
    ModelSource& m = model(aid);
    SourceState& src = source(aid);
    if (m.sig_to_tid.count(sig) != 0) return;
    const uint32_t tid = m.next_tid;
    EXPECT_EQ(src.register_new(sig).tid, tid);
    m.next_tid = tid_after(tid);
    m.map_signature(sig, tid);
  }

  // Some template of the source, or none.
  std::optional<uint32_t> pick_template(uint32_t aid, bool with_values) {
    auto it = model_.find(aid);
    if (it == model_.end() || it->second.tid_to_sig.empty()) return std::nullopt;
    std::vector<uint32_t> tids;
    for (const auto& [tid, v] : it->second.last_vals)
      if (!with_values || (v && !v->empty())) tids.push_back(tid);
    if (tids.empty()) return std::nullopt;
    return tids[below(tids.size())];
  }

  // New values for a template; `from_current` builds them from views into
  // the stored list (reordered, cut, repeated), which the store must read
  // before it writes.
  void store(uint32_t aid, bool from_current) {
    const auto tid = pick_template(aid, from_current);
    if (!tid) return;
    SourceState& src = source(aid);
    Template* t = src.find(*tid);
    ASSERT_NE(t, nullptr);
    Values expected;
    std::vector<std::string_view> views;
    if (from_current) {
      std::vector<std::string_view> current;
      t->values.views(current);
      const size_t n = below(current.size() + 2);
      for (size_t i = 0; i < n; ++i) {
        std::string_view v = current[below(current.size())];
        v = v.substr(0, below(v.size() + 1));
        views.push_back(v);
        expected.emplace_back(v);
      }
      scratch_.clear();
      src.store(*t, views, scratch_);
    } else {
      expected = values();
      src.store(*t, as_views(expected));
    }
    model(aid).last_vals[*tid] = expected;
  }

  // The diff path: a changed value of the same length written over the old.
  void overwrite(uint32_t aid) {
    const auto tid = pick_template(aid, true);
    if (!tid) return;
    Template* t = source(aid).find(*tid);
    ASSERT_NE(t, nullptr);
    Values& m = *model(aid).last_vals[*tid];
    const size_t i = below(m.size());
    PackedValues::Cursor c = t->values.cursor();
    std::string_view old;
    for (size_t k = 0; k <= i; ++k) old = c.next();
    std::string v(old.size(), '\0');
    for (char& ch : v) ch = static_cast<char>('A' + below(26));
    t->values.overwrite(old, v);
    m[i] = v;
  }

  void drop_values(uint32_t aid) {
    const auto tid = pick_template(aid, false);
    if (!tid) return;
    SourceState& src = source(aid);
    src.drop_values(*src.find(*tid));
    model(aid).last_vals[*tid] = std::nullopt;
  }

  // A record built aside and put in place of the source's whole table, as a
  // seed or a registry load does.
  void replace(uint32_t aid) {
    ModelSource m;
    {
      SourceState fresh(table_.signatures());
      const size_t n = below(41);
      for (size_t i = 0; i < n; ++i) {
        const std::string& sig = pick_sig();
        const uint32_t tid = pick_tid();
        const Values v = values();
        fresh.store(fresh.map_signature(sig, tid), as_views(v));
        m.map_signature(sig, tid);
        m.last_vals[tid] = v;
      }
      fresh.next_tid = m.next_tid = static_cast<uint32_t>(below(300));
      check_source(aid, m, fresh);
      table_.replace(aid, std::move(fresh));
      EXPECT_TRUE(fresh.templates().empty());
    }
    model_[aid] = m;
  }

  // Out of the table into a local and back: the first list may live in the
  // record's own room and has to follow it.
  void move_through_temporary(uint32_t aid) {
    if (model_.count(aid) == 0) return;
    SourceState& src = source(aid);
    SourceState moved(std::move(src));
    EXPECT_TRUE(src.templates().empty());
    check_source(aid, model_[aid], moved);
    src = std::move(moved);
  }

  // A source dropped as after a save that failed: gone, its texts given
  // back, and every other source still found where the probing left it.
  void forget(uint32_t aid) {
    table_.forget(aid);
    model_.erase(aid);
    EXPECT_EQ(table_.find(aid), nullptr);
    for (const auto& [other, m] : model_) ASSERT_NE(table_.find(other), nullptr) << other;
  }

  void swap_with(uint32_t a, uint32_t b) {
    if (model_.count(a) == 0 || model_.count(b) == 0) return;
    source(a).swap(source(b));
    std::swap(model_[a], model_[b]);
    check_source(b, model_[b]);
  }

  void check_source(uint32_t aid, const ModelSource& m) {
    const SourceState* src = table_.find(aid);
    ASSERT_NE(src, nullptr) << aid;
    check_source(aid, m, *src);
  }

  void check_source(uint32_t aid, const ModelSource& m, const SourceState& src) {
    SCOPED_TRACE("source " + std::to_string(aid));
    EXPECT_EQ(src.next_tid, m.next_tid);
    ASSERT_EQ(src.templates().size(), m.tid_to_sig.size());
    for (const auto& [tid, sig] : m.tid_to_sig) {
      EXPECT_EQ(src.sig_of(tid), sig) << tid;
      const auto& expected = m.last_vals.at(tid);
      EXPECT_EQ(src.values_of(tid), expected) << tid;
      if (expected) {
        const auto views = as_views(*expected);
        EXPECT_TRUE(src.find(tid)->values.equals(views));
        EXPECT_EQ(src.find(tid)->values.count(), expected->size());
      }
    }
    for (const std::string& sig : sigs_) {
      const auto it = m.sig_to_tid.find(sig);
      EXPECT_EQ(src.tid_of(sig), it == m.sig_to_tid.end() ? std::nullopt : std::optional(it->second));
    }
    bool any = false;
    for (const auto& [tid, v] : m.last_vals) any = any || v.has_value();
    EXPECT_EQ(src.any_values(), any);
    // Only the first template may borrow the record's room.
    for (size_t i = 1; i < src.templates().size(); ++i) EXPECT_FALSE(src.templates()[i].values.lent()) << i;
  }

  std::mt19937 rng_;
  std::vector<std::string> sigs_;
  std::string scratch_;
  SourceTable table_;
  Model model_;
};

TEST(TemplateTableModel, RandomOperationsMatchMapOfMaps) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    ModelRun run(seed);
    for (int i = 0; i < 3000; ++i) {
      run.step();
      if (::testing::Test::HasFailure()) return;
      if (i % 250 == 0) run.check_all();
    }
    run.check_all();
    run.check_empty_after_release();
  }
}

// The cases the random run reaches only by chance, each on a record of its own.
TEST(TemplateTableModel, ValueListEdges) {
  const std::string b255(255, 'x'), b256(256, 'y');
  const Values many(200, "v");
  const std::vector<Values> lists = {
      {},
      {""},
      {"", "", ""},
      {"a"},
      {b255},
      {b256, "", b255},
      // Lists that exactly fill the room left after the head "s" (a length
      // byte and the name): count byte and 37 lengths, and one more.
      Values(37, ""),
      Values(38, ""),
      many,
  };
  SignaturePool pool;
  for (const Values& first : lists) {
    for (const Values& second : lists) {
      SourceState src(pool);
      Template& t = src.map_signature("s.{TS}|", 24);
      src.store(t, as_views(first));
      EXPECT_EQ(src.values_of(24), first);
      src.store(t, as_views(second));
      EXPECT_EQ(src.values_of(24), second);
      SourceState moved(std::move(src));
      EXPECT_EQ(moved.values_of(24), second);
      EXPECT_EQ(src.values_of(24), std::nullopt);
    }
  }
  EXPECT_EQ(pool.size(), 0u);
}

// Sources of one kind that name themselves in the head of their facts: the
// context holds what follows the names once, each source its own name, and
// every signature reads back whole.
TEST(TemplateTableModel, NamedSourcesShareWhatFollowsTheirNames) {
  const std::string tail = ".1.{TS}|t>\x01:\x01|rh>\x01:\x01|";
  const std::string other_state = ".2.{TS}|t>\x01:\x01|";
  auto name = [](uint32_t aid) { return "dev" + std::to_string(aid); };
  SourceTable table;
  for (uint32_t aid = 1; aid <= 100; ++aid) {
    SourceState& src = table.get_or_create(aid);
    const std::string v = std::to_string(aid);
    const std::string_view values[] = {v, v, v, v};
    src.store(src.map_signature(name(aid) + tail, 24), values);
    src.note_tid(24);
    src.register_new(name(aid) + other_state);
    src.register_new("dev" + tail);  // another name: kept whole
  }
  // The two shared parts, and one whole text that names no source of its own.
  EXPECT_EQ(table.signatures().size(), 3u);
  for (uint32_t aid = 1; aid <= 100; ++aid) {
    SCOPED_TRACE(aid);
    const SourceState& src = *table.find(aid);
    EXPECT_EQ(src.sig_of(24), name(aid) + tail);
    EXPECT_EQ(src.sig_of(25), name(aid) + other_state);
    EXPECT_EQ(src.sig_of(26), "dev" + tail);
    EXPECT_EQ(src.tid_of(name(aid) + tail), 24u);
    EXPECT_EQ(src.tid_of("dev" + tail), 26u);
    EXPECT_EQ(src.tid_of(name(aid % 100 + 1) + tail), std::nullopt);
    EXPECT_EQ(src.tid_of(tail), std::nullopt);
    const std::string v = std::to_string(aid);
    EXPECT_EQ(src.values_of(24), Values(4, v));
  }
  // A signature that moves to another tid leaves its old name behind, as
  // with whole texts.
  SourceState& first = table.get_or_create(1);
  first.map_signature("dev1" + tail, 30);
  EXPECT_EQ(first.tid_of("dev1" + tail), 30u);
  EXPECT_EQ(first.sig_of(24), "dev1" + tail);
  for (uint32_t aid = 1; aid <= 100; ++aid) table.replace(aid, SourceState(table.signatures()));
  EXPECT_EQ(table.signatures().size(), 0u);
}

}  // namespace
