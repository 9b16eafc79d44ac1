#include "service/fact_object.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <memory>
#include <new>

#include "codec/base62.hpp"
#include "codec/base64.hpp"
#include "codec/fatal.hpp"
#include "codec/json.hpp"
#include "codec/utf8.hpp"

namespace bc::service {

namespace tf = codec::text_fact;

int64_t value_token(std::string_view token) noexcept {
  bool negative = false;
  if (!token.empty() && token.front() == '-') {
    negative = true;
    token.remove_prefix(1);
  }
  if (token.empty()) return 0;
  int64_t m = 0;
  for (const char c : token) {
    const int d = codec::base62_digit_value(static_cast<unsigned char>(c));
    if (d < 0) return 0;
    if (__builtin_mul_overflow(m, int64_t{62}, &m) || __builtin_add_overflow(m, int64_t{d}, &m)) return 0;
  }
  return negative ? -m : m;
}

FactReader::FactReader(FactObject& fact, std::string_view text, KnownTimestamp known) noexcept
    : fact_(fact), text_end_(text.data() + text.size()), known_(known) {
  // Reset member by member so a reused object keeps its reading capacity.
  fact.id.reset();
  fact.s.reset();
  fact.extra_text.reset();
  fact.t_raw.reset();
  fact.extra_link.reset();
  fact.extra_blob.reset();
  fact.readings.clear();
}

// "<id>.<state>.<timestamp>[...]": a head without '.' gives nothing.
void FactReader::read_head(std::string_view head) {
  const tf::HeadFields h = tf::read_head(head);
  if (h.fields < 2) return;
  fact_.id = h.id;
  fact_.s = h.state;
  if (h.fields < 3) return;
  if (!known_.text.empty() && h.timestamp == known_.text) {
    fact_.t_raw = known_.raw48;
  } else if (const auto t = codec::timestamp_value(h.timestamp)) {
    fact_.t_raw = *t;
  }
}

namespace {

// A link, a text, or a reading "<id>><state>.<unit>:<value>".
[[gnu::always_inline]] inline void read_piece(const tf::Piece& piece, FactObject& fact_) {
  switch (static_cast<tf::Extra>(piece.text.front())) {
    case tf::Extra::Link: {
      std::string link;
      if (tf::extra_decode(tf::Extra::Link, piece.text.substr(1), link)) fact_.extra_link = std::move(link);
      return;
    }
    case tf::Extra::Text:
      fact_.extra_text = piece.text.substr(1);
      return;
    default:
      break;
  }
  if (!piece.has_slots()) return;
  FactReading r;
  r.id = piece.name();
  tf::split_middle(piece.middle(), r.state, r.unit);
  r.value_e4 = value_token(piece.value());
  fact_.readings.push_back(r);
}

}  // namespace

void FactReader::add(const tf::Piece& whole) {
  if (done_) return;
  auto read = [&](const tf::Piece& piece) {
    if (piece.text.empty()) return;
    if (have_head_) {
      read_piece(piece, fact_);
    } else {
      have_head_ = true;
      read_head(piece.text);
    }
  };
  if (whole.blob == tf::Piece::npos) {
    read(whole);
    return;
  }
  // The first '@' ends the pieces: the text before it in this piece is read
  // as a piece of its own, the blob runs to a second '@' or the end.
  read(tf::scan_piece(whole.text.data(), whole.text.data() + whole.blob));
  done_ = true;
  if (!have_head_) return;
  const char* start = whole.text.data() + whole.blob + 1;
  std::string_view token(start, static_cast<size_t>(text_end_ - start));
  token = token.substr(0, token.find(static_cast<char>(tf::Extra::Blob)));
  // A blob closes a reading like any piece, so a rebuilt text may end in
  // "@<token>|"; the token alphabet has no '|', so one trailing '|' is not
  // part of it.
  if (!token.empty() && token.back() == tf::kPieceEnd) token.remove_suffix(1);
  std::string bytes;
  if (tf::extra_decode(tf::Extra::Blob, token, bytes)) fact_.extra_blob = std::move(bytes);
}

void read_text_fact(std::string_view text, FactObject& fact, KnownTimestamp known) {
  FactReader reader(fact, text, known);
  tf::for_each_piece(text, [&](const tf::Piece& piece) {
    reader.add(piece);
    return !reader.done();
  });
}

void double_append(std::string& out, double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (r.ec != std::errc()) r = std::to_chars(buf, buf + sizeof buf, v);
  const size_t n = static_cast<size_t>(r.ptr - buf);
  out.append(buf, n);
  if (std::memchr(buf, '.', n) == nullptr && std::memchr(buf, 'e', n) == nullptr) out.append(".0");
}

namespace {

constexpr size_t kMetaBound = 160;
constexpr size_t kValueBound = 48;  // "-" and a fixed-notation double
// What one meta object and one value can take at most.
constexpr size_t kMetaMost = 150;
constexpr size_t kValueMost = 40;

// Writes through a raw pointer into room reserved up front: the answer is
// built from many short pieces, and growing a string per piece would cost
// more than the pieces themselves. Before each member the writer checks that
// the room left holds the most that member can take (room()), so a bound
// sized wrong stops the process instead of writing past the room.
class Writer {
 public:
  Writer(char* p, char* limit) noexcept : p_(p), limit_(limit) {}
  char* end() const noexcept { return p_; }
  void room(size_t n) const noexcept { BC_CHECK(static_cast<size_t>(limit_ - p_) >= n); }

  template <size_t N>
  void lit(const char (&s)[N]) noexcept {
    std::memcpy(p_, s, N - 1);
    p_ += N - 1;
  }
  void ch(char c) noexcept { *p_++ = c; }
  void raw(std::string_view s) noexcept {
    for (char c : s) *p_++ = c;
  }
  void copy(std::string_view s) noexcept {
    std::memcpy(p_, s.data(), s.size());
    p_ += s.size();
  }
  // Most texts here are a few bytes that need no escape: copied inline up to
  // the first byte that does, the rest left to the general escaper.
  void escaped(std::string_view s) noexcept {
    const char* q = s.data();
    const char* const e = q + s.size();
    char* p = p_;
    for (; q < e; ++q) {
      const unsigned char c = static_cast<unsigned char>(*q);
      if (c < 0x20 || c == '"' || c == '\\') break;
      *p++ = static_cast<char>(c);
    }
    p_ = q == e ? p : codec::json::escape_to(p, std::string_view(q, static_cast<size_t>(e - q)));
  }
  // Two digits per division, from a table: what std::to_chars writes.
  void uint(uint64_t v) noexcept {
    static constexpr char kPairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    size_t n = 1;
    for (uint64_t rest = v; rest >= 10; rest /= 10) ++n;
    p_ += n;
    char* b = p_;
    while (v >= 100) {
      b -= 2;
      std::memcpy(b, kPairs + 2 * (v % 100), 2);
      v /= 100;
    }
    if (v >= 10) {
      std::memcpy(b - 2, kPairs + 2 * v, 2);
    } else {
      b[-1] = static_cast<char>('0' + v);
    }
  }
  void value_e4(int64_t m) noexcept {
    // Below 2^38 a double's spacing is finer than 1e-4, so the decimal m / 10^4
    // (trailing zeros dropped) is the one shortest text of m / 10000.0: any
    // shorter decimal lies at least 1e-4 away and reads back as another double.
    constexpr uint64_t kExact = (uint64_t{1} << 38) * 10000;
    const uint64_t mag = m < 0 ? uint64_t{0} - static_cast<uint64_t>(m) : static_cast<uint64_t>(m);
    room(kValueMost);
    if (mag >= kExact) {
      std::string d;
      double_append(d, static_cast<double>(m) / 10000.0);
      raw(d);
      return;
    }
    if (m < 0) ch('-');
    uint(mag / 10000);
    const uint64_t frac = mag % 10000;
    char digits[5] = {'.', static_cast<char>('0' + frac / 1000), static_cast<char>('0' + frac / 100 % 10),
                      static_cast<char>('0' + frac / 10 % 10), static_cast<char>('0' + frac % 10)};
    size_t n = 5;
    while (n > 2 && digits[n - 1] == '0') --n;
    raw(std::string_view(digits, n));
  }
  void meta(const PacketMeta& m) noexcept {
    room(kMetaMost);
    lit("{\"base_cmd\":");
    uint(m.base_cmd);
    lit(",\"cmd\":");
    uint(m.cmd);
    if (m.crc16_ok) lit(",\"crc16_ok\":true"); else lit(",\"crc16_ok\":false");
    if (m.secure) lit(",\"secure\":true"); else lit(",\"secure\":false");
    lit(",\"source_aid\":");
    uint(m.source_aid);
    lit(",\"tid\":");
    uint(m.tid);
    lit(",\"timestamp_raw\":");
    uint(m.timestamp_raw);
    ch('}');
  }
  template <size_t N>
  void string_member(const char (&key)[N], std::string_view value) noexcept {
    room(N + 6 + codec::json::kEscapeGrowth * value.size());
    ch('"');
    lit(key);
    lit("\":\"");
    escaped(value);
    lit("\",");
  }

 private:
  char* p_;
  char* limit_;
};


// The reading numbers 1..n in the order of their keys: by the decimal number
// followed by '_', which puts s10_* before s1_* ('0' < '_').
std::vector<uint32_t> key_order(size_t n) {
  std::vector<uint32_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = static_cast<uint32_t>(i + 1);
  if (n < 10) return order;
  std::sort(order.begin(), order.end(), [](uint32_t a, uint32_t b) {
    char x[12], y[12];
    char* ex = std::to_chars(x, x + 11, a).ptr;
    char* ey = std::to_chars(y, y + 11, b).ptr;
    *ex++ = '_';
    *ey++ = '_';
    return std::string_view(x, static_cast<size_t>(ex - x)) < std::string_view(y, static_cast<size_t>(ey - y));
  });
  return order;
}

// Runs write() on room for `bound` more bytes, then trims to what was written.
template <class F>
void write_bounded(std::string& out, size_t bound, F&& write) {
  const size_t start = out.size();
  out.resize(start + bound);
  Writer w(out.data() + start, out.data() + start + bound);
  write(w);
  out.resize(static_cast<size_t>(w.end() - out.data()));
}

}  // namespace

void value_e4_append(std::string& out, int64_t m) {
  write_bounded(out, kValueBound, [&](Writer& w) { w.value_e4(m); });
}

void packet_meta_append(std::string& out, const PacketMeta& m) {
  write_bounded(out, kMetaBound, [&](Writer& w) { w.meta(m); });
}

void fact_json_append(std::string& out, const FactObject& fact, const PacketMeta& meta) {
  // Every string may grow sixfold when escaped; each reading adds its keys
  // and a number of at most 40 characters.
  size_t bound = kMetaBound + 64 + fact.readings.size() * 96;
  auto add = [&](std::string_view s) { bound += codec::json::kEscapeGrowth * s.size() + 16; };
  for (const FactReading& r : fact.readings) add(r.id), add(r.state), add(r.unit);
  for (const auto* s : {&fact.id, &fact.s, &fact.extra_text})
    if (*s) add(**s);
  for (const auto* s : {&fact.extra_link, &fact.extra_blob})
    if (*s) add(**s);

  write_bounded(out, bound, [&](Writer& w) {
    // Key order: __packet_meta__, geohash, id, msg, s, s<n>_*, t_raw, url. The
    // reading keys sort by their decimal number followed by '_', which puts
    // s10_* before s1_* ('0' < '_').
    w.room(20);
    w.lit("{\"__packet_meta__\":");
    w.meta(meta);
    w.ch(',');
    if (fact.extra_text) w.string_member("geohash", *fact.extra_text);
    if (fact.id) w.string_member("id", *fact.id);
    if (fact.extra_blob) w.string_member("msg", *fact.extra_blob);
    if (fact.s) w.string_member("s", *fact.s);
    auto reading = [&](size_t index) {
      char num[12];
      const std::string_view digits(num, static_cast<size_t>(std::to_chars(num, num + sizeof num, index + 1).ptr - num));
      const FactReading& rd = fact.readings[index];
      // Four keys with their quotes (under 80 bytes), three escaped strings,
      // the value and a comma.
      w.room(80 + kValueMost + codec::json::kEscapeGrowth * (rd.id.size() + rd.state.size() + rd.unit.size()));
      w.lit("\"s"), w.raw(digits), w.lit("_id\":\""), w.escaped(rd.id);
      w.lit("\",\"s"), w.raw(digits), w.lit("_s\":\""), w.escaped(rd.state);
      w.lit("\",\"s"), w.raw(digits), w.lit("_u\":\""), w.escaped(rd.unit);
      w.lit("\",\"s"), w.raw(digits), w.lit("_v\":"), w.value_e4(rd.value_e4);
      w.ch(',');
    };
    const size_t n = fact.readings.size();
    if (n < 10) {
      for (size_t i = 0; i < n; ++i) reading(i);
    } else {
      for (uint32_t k : key_order(n)) reading(k - 1);
    }
    if (fact.t_raw) {
      w.room(32);
      w.lit("\"t_raw\":");
      w.uint(*fact.t_raw);
      w.ch(',');
    }
    if (fact.extra_link) w.string_member("url", *fact.extra_link);
    // Replace the last ',' with the closing brace.
    Writer back(w.end() - 1, w.end());
    back.ch('}');
  });
}

namespace {

// A pooled signature's answer plan, in one block: this header, the readings
// in key order, then the fixed text they point into.
class Plan final : public fusion::SignatureNote {
 public:
  struct Reading {
    uint32_t at, len;  // its fixed text: all of a fixed reading, the lead of a slotted one
    uint32_t number;   // the key number, s<number>_*
    uint32_t middle;   // the slot of "<state>.<unit>" (the value's is the next); kFixed for none
  };
  static constexpr uint32_t kFixed = UINT32_MAX;

  // A plan for a tail that is not of the common shape: nothing to keep.
  static std::unique_ptr<Plan> unusable() { return make(0, 0); }
  // Room for `readings` readings and `text` bytes of fixed text.
  static std::unique_ptr<Plan> make(size_t readings, size_t text) {
    const size_t bytes = sizeof(Plan) + readings * sizeof(Reading) + text;
    void* mem = ::operator new(bytes);
    auto* p = new (mem) Plan;
    p->bytes_ = bytes;
    p->count_ = static_cast<uint32_t>(readings);
    p->text_size_ = static_cast<uint32_t>(text);
    return std::unique_ptr<Plan>(p);
  }
  static void operator delete(void* p) noexcept { ::operator delete(p); }
  // A copy of this plan at `room` (bytes() of it, aligned for a Plan), not
  // to be deleted: its owner ends it with its destructor alone.
  Plan* copy_to(void* room) const noexcept {
    auto* p = new (room) Plan;
    p->bytes_ = bytes_;
    p->count_ = count_;
    p->text_size_ = text_size_;
    p->usable = usable;
    p->slots = slots;
    p->geohash_len = geohash_len;
    p->url_at = url_at;
    p->url_len = url_len;
    std::memcpy(static_cast<void*>(p->readings().data()), readings().data(), count_ * sizeof(Reading));
    std::memcpy(p->text_data(), text(0, text_size_).data(), text_size_);
    return p;
  }

  std::span<Reading> readings() noexcept { return {reinterpret_cast<Reading*>(this + 1), count_}; }
  std::span<const Reading> readings() const noexcept {
    return {reinterpret_cast<const Reading*>(this + 1), count_};
  }
  char* text_data() noexcept { return reinterpret_cast<char*>(readings().data() + count_); }
  std::string_view text(uint32_t at, uint32_t len) const noexcept {
    return {reinterpret_cast<const char*>(readings().data() + count_) + at, len};
  }
  size_t bytes() const noexcept { return bytes_; }
  size_t text_size() const noexcept { return text_size_; }

  bool usable = false;
  uint32_t slots = 0;           // placeholders in the tail, two per slotted reading
  uint32_t geohash_len = 0;     // the member with its comma, first in the text
  uint32_t url_at = 0, url_len = 0;  // the member with its comma

 private:
  Plan() = default;
  size_t bytes_ = 0;
  uint32_t count_ = 0, text_size_ = 0;
};
static_assert(alignof(Plan::Reading) <= alignof(Plan));
// A plan placed after its text starts at the text block's next max_align_t boundary.
static_assert(alignof(Plan) <= alignof(std::max_align_t));

// Bytes of a value that the fast answer cannot take: those that would cut a
// rebuilt text elsewhere (1), and those of multi-byte characters, whose
// value is then checked as UTF-8 (2).
constexpr std::array<uint8_t, 256> kValueBytes = [] {
  std::array<uint8_t, 256> t{};
  for (unsigned c : {unsigned{tf::kPieceEnd}, unsigned{tf::kReadingValue}, unsigned{tf::kSourcePrefixEnd},
                     static_cast<unsigned>(tf::Extra::Blob), 1u})
    t[c] = 1;
  for (unsigned c = 0x80; c < 256; ++c) t[c] = 2;
  return t;
}();

void string_member_append(std::string& m, std::string_view key, std::string_view value) {
  m += '"';
  m.append(key);
  m.append("\":\"");
  codec::json::escape_append(m, value);
  m.append("\",");
}

constexpr size_t kMaxPlanGrowth = 8;

// What a tail answers with, read the way FactReader reads a text: fixed
// pieces exactly so, slotted readings kept as slots.
std::unique_ptr<Plan> build_plan(std::string_view tail) {
  if (!codec::utf8_valid(tail) || tail.find(static_cast<char>(tf::Extra::Blob)) != std::string_view::npos ||
      tail.find(tf::kSourcePrefixEnd) != std::string_view::npos)
    return Plan::unusable();
  // Fixed pieces are read into `fixed` as FactReader reads them; a slotted
  // reading is a reading whose state, unit and value come later.
  FactObject fixed;
  std::vector<int64_t> slot_of;  // per reading: its first slot, or -1
  size_t slots = 0;
  bool usable = true;
  tf::for_each_piece(tail, [&](const tf::Piece& piece) {
    if (piece.text.empty()) return true;
    const auto holes = std::count(piece.text.begin(), piece.text.end(), '\x01');
    if (holes == 0) {
      const size_t before = fixed.readings.size();
      read_piece(piece, fixed);
      if (fixed.readings.size() > before) slot_of.push_back(-1);
      return true;
    }
    const char front = piece.text.front();
    if (holes == 2 && piece.has_slots() && piece.middle() == "\x01" && piece.value() == "\x01" &&
        front != static_cast<char>(tf::Extra::Text) && front != static_cast<char>(tf::Extra::Link)) {
      fixed.readings.push_back({piece.name(), {}, {}, 0});
      slot_of.push_back(static_cast<int64_t>(slots));
      slots += 2;
      return true;
    }
    usable = false;
    return false;
  });
  if (!usable || slots > UINT32_MAX / 2) return Plan::unusable();

  // The fixed text: the geohash member, each reading's, then the url member.
  std::string text;
  if (fixed.extra_text) string_member_append(text, "geohash", *fixed.extra_text);
  const size_t geohash_len = text.size();
  std::vector<Plan::Reading> readings;
  readings.reserve(fixed.readings.size());
  for (const uint32_t k : key_order(fixed.readings.size())) {
    const FactReading& rd = fixed.readings[k - 1];
    const std::string key = "\"s" + std::to_string(k);
    const size_t at = text.size();
    text += key + "_id\":\"";
    codec::json::escape_append(text, rd.id);
    text += "\"," + key + "_s\":\"";
    uint32_t middle = Plan::kFixed;
    if (slot_of[k - 1] < 0) {
      codec::json::escape_append(text, rd.state);
      text += "\"," + key + "_u\":\"";
      codec::json::escape_append(text, rd.unit);
      text += "\"," + key + "_v\":";
      value_e4_append(text, rd.value_e4);
      text += ',';
    } else {
      middle = static_cast<uint32_t>(slot_of[k - 1]);
    }
    readings.push_back({static_cast<uint32_t>(at), static_cast<uint32_t>(text.size() - at), k, middle});
  }
  const size_t url_at = text.size();
  if (fixed.extra_link) string_member_append(text, "url", *fixed.extra_link);
  // Keys, escapes and fixed readings written out make a plan larger than its
  // tail: some five times for a real one. Past eight times (shapes built to
  // grow it) the plan is not kept and the answers go the general road, so
  // what a sender makes the context keep stays bounded by its signatures.
  if (sizeof(Plan) + readings.size() * sizeof(Plan::Reading) + text.size() > kMaxPlanGrowth * tail.size() + 512 ||
      text.size() > UINT32_MAX / 2)
    return Plan::unusable();

  auto plan = Plan::make(readings.size(), text.size());
  std::copy(readings.begin(), readings.end(), plan->readings().begin());
  if (!text.empty()) std::memcpy(plan->text_data(), text.data(), text.size());
  plan->slots = static_cast<uint32_t>(slots);
  plan->geohash_len = static_cast<uint32_t>(geohash_len);
  plan->url_at = static_cast<uint32_t>(url_at);
  plan->url_len = static_cast<uint32_t>(text.size() - url_at);
  plan->usable = true;
  return plan;
}

// The plan of a pooled text.
std::unique_ptr<Plan> plan_for(std::string_view text) {
  const size_t bar = text.find(tf::kPieceEnd);
  return bar == std::string_view::npos ? Plan::unusable() : build_plan(text.substr(bar + 1));
}

// The plan kept with `pooled`, built now when it has none.
const Plan& plan_of(const fusion::Signature& pooled) {
  if (const fusion::SignatureNote* note = pooled.note()) return static_cast<const Plan&>(*note);
  std::unique_ptr<Plan> plan = plan_for(pooled.text());
  const Plan& kept = *plan;
  pooled.set_note(std::move(plan));
  return kept;
}

// Per reading, the key digits of numbers up to 9 without formatting them.
struct KeyDigits {
  char buf[12];
  std::string_view digits;
  explicit KeyDigits(uint32_t number) noexcept
      : digits(buf, static_cast<size_t>(std::to_chars(buf, buf + sizeof buf, number).ptr - buf)) {}
};

}  // namespace

AnswerPlanPlacer::AnswerPlanPlacer() = default;
AnswerPlanPlacer::~AnswerPlanPlacer() = default;

size_t AnswerPlanPlacer::note_size(std::string_view text) {
  std::unique_ptr<Plan> plan = plan_for(text);
  const size_t bytes = plan->bytes();
  built_ = std::move(plan);
  return bytes;
}

fusion::SignatureNote* AnswerPlanPlacer::place(void* room) noexcept {
  return static_cast<const Plan&>(*built_).copy_to(room);
}

size_t answer_plan_bytes(const fusion::Signature& pooled) noexcept {
  const fusion::SignatureNote* note = pooled.note();
  return note == nullptr ? 0 : static_cast<const Plan*>(note)->bytes();
}

bool answer_direct(std::string& out, std::string_view sig, const fusion::Signature& pooled,
                   std::span<const std::string_view> values, const PacketMeta& meta) {
  // The head: "<id>.<state>.{TS}" with one '.' before the timestamp, and
  // none of the bytes that would change how the text is cut or read.
  const size_t bar = sig.find(tf::kPieceEnd);
  if (bar == std::string_view::npos) return false;
  // The plan is the pooled text's: its tail must be sig's, so sig's first
  // '|' lies in the pooled part.
  const std::string_view pooled_text = pooled.text();
  if (pooled_text.size() > sig.size() || bar < sig.size() - pooled_text.size()) return false;
  constexpr std::string_view kTs = ".{TS}";
  const std::string_view head = sig.substr(0, bar);
  if (head.size() < kTs.size() || head.substr(head.size() - kTs.size()) != kTs) return false;
  const std::string_view id_state = head.substr(0, head.size() - kTs.size());
  size_t dot = std::string_view::npos;
  bool wide = false;
  for (size_t i = 0; i < id_state.size(); ++i) {
    const char c = id_state[i];
    if (c == tf::kField) {
      if (dot != std::string_view::npos) return false;
      dot = i;
    } else if (c == '{' && id_state.substr(i, 4) == "{TS}") {
      return false;
    } else if (kValueBytes[static_cast<unsigned char>(c)] == 1) {
      return false;
    } else if (kValueBytes[static_cast<unsigned char>(c)] == 2) {
      wide = true;
    }
  }
  if (dot == std::string_view::npos || (wide && !codec::utf8_valid(id_state))) return false;

  const Plan& plan = plan_of(pooled);
  if (!plan.usable || values.size() != plan.slots) return false;

  size_t bound = kMetaBound + 96 + plan.text_size() + plan.readings().size() * 64 +
                 codec::json::kEscapeGrowth * id_state.size();
  for (const std::string_view v : values) {
    unsigned flags = 0;
    for (const char c : v) flags |= kValueBytes[static_cast<unsigned char>(c)];
    if ((flags & 1) != 0 || (flags != 0 && !codec::utf8_valid(v))) return false;
    bound += codec::json::kEscapeGrowth * v.size() + kValueMost;
  }

  write_bounded(out, bound, [&](Writer& w) {
    w.room(20);
    w.lit("{\"__packet_meta__\":");
    w.meta(meta);
    w.ch(',');
    const std::string_view geohash = plan.text(0, plan.geohash_len);
    w.room(geohash.size());
    w.copy(geohash);
    w.string_member("id", id_state.substr(0, dot));
    w.string_member("s", id_state.substr(dot + 1));
    for (const Plan::Reading& r : plan.readings()) {
      const std::string_view lead = plan.text(r.at, r.len);
      if (r.middle == Plan::kFixed) {
        w.room(lead.size());
        w.copy(lead);
        continue;
      }
      std::string_view state, unit;
      tf::split_middle(values[r.middle], state, unit);
      const KeyDigits key(r.number);
      // The lead, two keys of under 24 bytes, two escaped strings, the value
      // and a comma.
      w.room(lead.size() + 48 + kValueMost + 1 + codec::json::kEscapeGrowth * (state.size() + unit.size()));
      w.copy(lead);
      w.escaped(state);
      w.lit("\",\"s"), w.raw(key.digits), w.lit("_u\":\"");
      w.escaped(unit);
      w.lit("\",\"s"), w.raw(key.digits), w.lit("_v\":");
      w.value_e4(value_token(values[r.middle + 1]));
      w.ch(',');
    }
    const std::string_view url = plan.text(plan.url_at, plan.url_len);
    w.room(32 + url.size());
    w.lit("\"t_raw\":");
    w.uint(meta.timestamp_raw);
    w.ch(',');
    w.copy(url);
    Writer back(w.end() - 1, w.end());
    back.ch('}');
  });
  return true;
}

}  // namespace bc::service
