#include "service/fact_object.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "codec/base62.hpp"
#include "codec/base64.hpp"
#include "codec/fatal.hpp"
#include "codec/json.hpp"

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
  void escaped(std::string_view s) noexcept { p_ = codec::json::escape_to(p_, s); }
  void uint(uint64_t v) noexcept { p_ = std::to_chars(p_, p_ + 20, v).ptr; }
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
      std::vector<uint32_t> order(n);
      for (size_t i = 0; i < n; ++i) order[i] = static_cast<uint32_t>(i + 1);
      std::sort(order.begin(), order.end(), [](uint32_t a, uint32_t b) {
        char x[12], y[12];
        char* ex = std::to_chars(x, x + 11, a).ptr;
        char* ey = std::to_chars(y, y + 11, b).ptr;
        *ex++ = '_';
        *ey++ = '_';
        return std::string_view(x, static_cast<size_t>(ex - x)) < std::string_view(y, static_cast<size_t>(ey - y));
      });
      for (uint32_t k : order) reading(k - 1);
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

}  // namespace bc::service
