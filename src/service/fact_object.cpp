#include "service/fact_object.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "codec/base62.hpp"
#include "codec/base64.hpp"
#include "codec/fatal.hpp"
#include "codec/json.hpp"
#include "codec/utf8.hpp"

namespace bc::service {
namespace {

std::optional<std::string> decode_utf8_token(std::string_view token) {
  std::string bytes;
  if (!codec::base64_url_decode_append(bytes, token) || !codec::utf8_valid(bytes)) return std::nullopt;
  return bytes;
}

}  // namespace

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

namespace {

// "<id>.<state>.<timestamp>[...]": a head without '.' gives nothing.
void read_head(std::string_view piece, FactObject& fact) {
  const size_t d1 = piece.find('.');
  if (d1 == std::string_view::npos) return;
  fact.id = piece.substr(0, d1);
  const std::string_view rest = piece.substr(d1 + 1);
  const size_t d2 = rest.find('.');
  fact.s = rest.substr(0, d2);
  if (d2 == std::string_view::npos) return;
  std::string_view third = rest.substr(d2 + 1);
  third = third.substr(0, third.find('.'));
  uint8_t ts[6];
  if (codec::timestamp_decode(third, ts)) {
    uint64_t v = 0;
    for (uint8_t b : ts) v = (v << 8) | b;
    fact.t_raw = v;
  }
}

// A link, a text, or a reading "<id>><state>.<unit>:<value>".
void read_piece(std::string_view piece, FactObject& fact) {
  if (piece.front() == '#') {
    if (auto url = decode_utf8_token(piece.substr(1))) fact.url = "https://" + *url;
    return;
  }
  if (piece.front() == '&') {
    fact.geohash = piece.substr(1);
    return;
  }
  const size_t gt = piece.find('>');
  if (gt == std::string_view::npos) return;
  const std::string_view after = piece.substr(gt + 1);
  const size_t colon = after.rfind(':');
  if (colon == std::string_view::npos) return;
  const std::string_view middle = after.substr(0, colon);
  const size_t dot = middle.find('.');
  FactReading r;
  r.id = piece.substr(0, gt);
  r.state = middle.substr(0, dot);
  r.unit = dot == std::string_view::npos ? std::string_view() : middle.substr(dot + 1);
  r.value_e4 = value_token(after.substr(colon + 1));
  fact.readings.push_back(r);
}

}  // namespace

void read_text_fact(std::string_view text, FactObject& fact) {
  // Reset member by member so a reused object keeps its reading capacity.
  fact.id.reset();
  fact.s.reset();
  fact.geohash.reset();
  fact.t_raw.reset();
  fact.url.reset();
  fact.msg.reset();
  fact.readings.clear();
  std::string_view head = text;
  std::optional<std::string_view> blob;
  if (const size_t at = text.find('@'); at != std::string_view::npos) {
    head = text.substr(0, at);
    std::string_view b = text.substr(at + 1);
    if (const size_t second = b.find('@'); second != std::string_view::npos) b = b.substr(0, second);
    // A blob closes a reading like any piece, so a rebuilt text may end in
    // "@<token>|"; the token alphabet has no '|', so one trailing '|' is not
    // part of it.
    if (!b.empty() && b.back() == '|') b.remove_suffix(1);
    blob = b;
  }

  bool have_head = false;
  while (!head.empty()) {
    const size_t bar = head.find('|');
    const std::string_view piece = head.substr(0, bar);
    head = bar == std::string_view::npos ? std::string_view() : head.substr(bar + 1);
    if (piece.empty()) continue;
    if (have_head) {
      read_piece(piece, fact);
    } else {
      have_head = true;
      read_head(piece, fact);
    }
  }
  if (have_head && blob) fact.msg = decode_utf8_token(*blob);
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

// Writes through a raw pointer into room reserved up front: the answer is
// built from many short pieces, and per-piece capacity checks and memcpy
// calls would cost more than the pieces themselves.
class Writer {
 public:
  explicit Writer(char* p) noexcept : p_(p) {}
  char* end() const noexcept { return p_; }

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
    if (mag >= kExact) {
      std::string d;
      double_append(d, static_cast<double>(m) / 10000.0);
      raw(d);
      return;
    }
    if (m < 0) *p_++ = '-';
    uint(mag / 10000);
    const uint64_t frac = mag % 10000;
    char digits[5] = {'.', static_cast<char>('0' + frac / 1000), static_cast<char>('0' + frac / 100 % 10),
                      static_cast<char>('0' + frac / 10 % 10), static_cast<char>('0' + frac % 10)};
    size_t n = 5;
    while (n > 2 && digits[n - 1] == '0') --n;
    raw(std::string_view(digits, n));
  }
  void meta(const PacketMeta& m) noexcept {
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
    ch('"');
    lit(key);
    lit("\":\"");
    escaped(value);
    lit("\",");
  }

 private:
  char* p_;
};

constexpr size_t kMetaBound = 160;
constexpr size_t kValueBound = 48;  // "-" and a fixed-notation double

// Runs write() on room for `bound` more bytes, then trims to what was written.
template <class F>
void write_bounded(std::string& out, size_t bound, F&& write) {
  const size_t start = out.size();
  out.resize(start + bound);
  Writer w(out.data() + start);
  write(w);
  const auto written = static_cast<size_t>(w.end() - (out.data() + start));
  BC_CHECK(written <= bound);
  out.resize(start + written);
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
  for (const auto* s : {&fact.id, &fact.s, &fact.geohash})
    if (*s) add(**s);
  for (const auto* s : {&fact.url, &fact.msg})
    if (*s) add(**s);

  write_bounded(out, bound, [&](Writer& w) {
    // Key order: __packet_meta__, geohash, id, msg, s, s<n>_*, t_raw, url. The
    // reading keys sort by their decimal number followed by '_', which puts
    // s10_* before s1_* ('0' < '_').
    w.lit("{\"__packet_meta__\":");
    w.meta(meta);
    w.ch(',');
    if (fact.geohash) w.string_member("geohash", *fact.geohash);
    if (fact.id) w.string_member("id", *fact.id);
    if (fact.msg) w.string_member("msg", *fact.msg);
    if (fact.s) w.string_member("s", *fact.s);
    auto reading = [&](size_t index) {
      char num[12];
      const std::string_view digits(num, static_cast<size_t>(std::to_chars(num, num + sizeof num, index + 1).ptr - num));
      const FactReading& rd = fact.readings[index];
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
      w.lit("\"t_raw\":");
      w.uint(*fact.t_raw);
      w.ch(',');
    }
    if (fact.url) w.string_member("url", *fact.url);
    // Replace the last ',' with the closing brace.
    Writer back(w.end() - 1);
    back.ch('}');
  });
}

}  // namespace bc::service
