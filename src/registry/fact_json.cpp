/*
 * Turns rebuilt fact text into a FactObject and writes it out as one JSON object after the packet
 * meta. text_fact_to_json splits the text at '@' into a '|'-separated head and an optional message
 * token. Its first non-empty piece gives id, s and a timestamp. Later pieces give a URL ('#'), a
 * geohash ('&') or a reading shaped "id>state.unit:value". fact_json_append then writes every
 * member in a fixed key order, and the reading keys are sorted as text.
 */
#include "registry/fact_json.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "codec/base62.hpp"
#include "codec/base64.hpp"
#include "codec/json.hpp"
#include "codec/utf8.hpp"

namespace bc::registry {
namespace {

// Gives nullopt when the token is not URL-safe Base64 or its bytes are not valid UTF-8.
std::optional<std::string> decode_utf8_token(std::string_view token) {
  std::string bytes;
  if (!codec::base64_url_decode_append(bytes, token) || !codec::utf8_valid(bytes)) return std::nullopt;
  return bytes;
}

void append_uint(std::string& out, uint64_t v) {
  // 20 characters hold the largest uint64_t, which has 20 digits.
  char buf[20];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<size_t>(r.ptr - buf));
}

// The key is written unescaped, so it must be a plain literal. The trailing comma is closed by
// fact_json_append's last step.
void append_string_member(std::string& out, std::string_view key, std::string_view value) {
  out.push_back('"');
  out.append(key);
  out.append("\":\"");
  codec::json::escape_append(out, value);
  out.append("\",");
}

}  // namespace

// Takes an optional '-' and then base62 digits, and scales the result down by 10000. Digits worth
// 1 and 2 give 1*62+2 = 64, which becomes 0.0064. Empty text, a lone '-', a bad digit or an int64
// overflow all give 0.0, which cannot be told apart from a real zero.
double value_token(std::string_view token) noexcept {
  bool negative = false;
  if (!token.empty() && token.front() == '-') {
    negative = true;
    token.remove_prefix(1);
  }
  if (token.empty()) return 0.0;
  int64_t m = 0;
  for (unsigned char c : token) {
    const int d = codec::base62_digit_value(c);
    if (d < 0) return 0.0;
    if (__builtin_mul_overflow(m, int64_t{62}, &m) || __builtin_add_overflow(m, int64_t{d}, &m)) return 0.0;
  }
  // m is never negative here, so negating it cannot overflow.
  if (negative) m = -m;
  return static_cast<double>(m) / 10000.0;
}

void text_fact_to_json(std::string_view text, FactObject& fact) {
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
  // The head ends at the first '@', and the blob runs to a second '@' if there is one. So
  // "h|r@tok|" gives head "h|r" and blob "tok".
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
    // Empty pieces, as in "a||b", are skipped and never become the head.
    if (piece.empty()) continue;
    // The first non-empty piece is the head even without a '.'; in that case no id is set, and
    // later pieces are still read as members.
    if (!have_head) {
      have_head = true;
      const size_t d1 = piece.find('.');
      if (d1 == std::string_view::npos) continue;
      // "ID.S.TS" gives id "ID", s "S" and timestamp text "TS"; with only "ID.S" there is no
      // t_raw. The third part is cut at any further '.'.
      fact.id = piece.substr(0, d1);
      const std::string_view rest = piece.substr(d1 + 1);
      const size_t d2 = rest.find('.');
      fact.s = rest.substr(0, d2);
      if (d2 == std::string_view::npos) continue;
      std::string_view third = rest.substr(d2 + 1);
      third = third.substr(0, third.find('.'));
      uint8_t ts[6];
      if (codec::timestamp_decode(third, ts)) {
        uint64_t v = 0;
        // The six bytes are packed with the first as the most significant, so 00 00 00 00 01 02
        // gives 258.
        for (uint8_t b : ts) v = (v << 8) | b;
        fact.t_raw = v;
      }
      continue;
    }
    if (piece.front() == '#') {
      if (auto url = decode_utf8_token(piece.substr(1))) fact.url = "https://" + *url;
      continue;
    }
    if (piece.front() == '&') {
      fact.geohash = piece.substr(1);
      continue;
    }
    // The id comes before the first '>', and the value after the last ':'. Between them, state
    // runs up to the first '.' and unit follows it. So "t1>on.C:xyz" gives id "t1", state "on",
    // unit "C". Pieces without a '>' or a ':' are dropped.
    const size_t gt = piece.find('>');
    if (gt == std::string_view::npos) continue;
    const std::string_view after = piece.substr(gt + 1);
    const size_t colon = after.rfind(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view middle = after.substr(0, colon);
    const size_t dot = middle.find('.');
    FactReading r;
    r.id = piece.substr(0, gt);
    r.state = middle.substr(0, dot);
    r.unit = dot == std::string_view::npos ? std::string_view() : middle.substr(dot + 1);
    r.value = value_token(after.substr(colon + 1));
    fact.readings.push_back(r);
  }
  // Text with no head gets no message, even if it has a blob; an undecodable blob leaves msg
  // empty.
  if (!have_head) return;
  if (blob) fact.msg = decode_utf8_token(*blob);
}

void double_append(std::string& out, double v) {
  char buf[64];
  // Fixed notation is tried first. A value too long for 64 characters, such as 1e300, falls back
  // to the shortest form, "1e+300".
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (r.ec != std::errc()) r = std::to_chars(buf, buf + sizeof buf, v);
  const size_t n = static_cast<size_t>(r.ptr - buf);
  out.append(buf, n);
  // Adds ".0" so that a whole number still reads as a fraction: 3 becomes "3.0".
  if (std::memchr(buf, '.', n) == nullptr && std::memchr(buf, 'e', n) == nullptr) out.append(".0");
}

void packet_meta_append(std::string& out, const PacketMeta& m) {
  // The meta keys are written in alphabetical order, matching the sorted order of the outer
  // object.
  out.append("{\"base_cmd\":");
  append_uint(out, m.base_cmd);
  out.append(",\"cmd\":");
  append_uint(out, m.cmd);
  out.append(m.crc16_ok ? ",\"crc16_ok\":true" : ",\"crc16_ok\":false");
  out.append(m.secure ? ",\"secure\":true" : ",\"secure\":false");
  out.append(",\"source_aid\":");
  append_uint(out, m.source_aid);
  out.append(",\"tid\":");
  append_uint(out, m.tid);
  out.append(",\"timestamp_raw\":");
  append_uint(out, m.timestamp_raw);
  out.push_back('}');
}

void fact_json_append(std::string& out, const FactObject& fact, const PacketMeta& meta) {
  // Key order: __packet_meta__, geohash, id, msg, s, s<n>_*, t_raw, url. The
  // reading keys sort by their decimal number followed by '_', which puts
  // s10_* before s1_* ('0' < '_').
  out.append("{\"__packet_meta__\":");
  packet_meta_append(out, meta);
  out.push_back(',');
  if (fact.geohash) append_string_member(out, "geohash", *fact.geohash);
  if (fact.id) append_string_member(out, "id", *fact.id);
  if (fact.msg) append_string_member(out, "msg", *fact.msg);
  if (fact.s) append_string_member(out, "s", *fact.s);

  const size_t n = fact.readings.size();
  // Readings are numbered from 1, so index 0 writes s1_id, s1_s, s1_u and s1_v, in sorted suffix
  // order.
  auto write_reading = [&](size_t index) {
    char num[12];
    const auto r = std::to_chars(num, num + sizeof num, index + 1);
    const std::string_view digits(num, static_cast<size_t>(r.ptr - num));
    const FactReading& rd = fact.readings[index];
    const std::string_view suffixes[3] = {"_id", "_s", "_u"};
    const std::string_view values[3] = {rd.id, rd.state, rd.unit};
    for (int k = 0; k < 3; ++k) {
      out.append("\"s");
      out.append(digits);
      out.append(suffixes[k]);
      out.append("\":\"");
      codec::json::escape_append(out, values[k]);
      out.append("\",");
    }
    out.append("\"s");
    out.append(digits);
    out.append("_v\":");
    double_append(out, rd.value);
    out.push_back(',');
  };
  // Below 10 readings every number has one digit, so numeric order already equals text order.
  if (n < 10) {
    for (size_t i = 0; i < n; ++i) write_reading(i);
  } else {
    std::vector<uint32_t> order(n);
    for (size_t i = 0; i < n; ++i) order[i] = static_cast<uint32_t>(i + 1);
    // Each number is compared as text followed by '_'. With 12 readings this gives 10, 11, 12, 1,
    // 2, …, 9. Digits are capped at 11 characters to leave room for the '_'.
    std::sort(order.begin(), order.end(), [](uint32_t a, uint32_t b) {
      char x[12], y[12];
      auto ex = std::to_chars(x, x + 11, a).ptr;
      auto ey = std::to_chars(y, y + 11, b).ptr;
      *ex++ = '_';
      *ey++ = '_';
      return std::string_view(x, static_cast<size_t>(ex - x)) < std::string_view(y, static_cast<size_t>(ey - y));
    });
    for (uint32_t k : order) write_reading(k - 1);
  }

  // t_raw sorts after every "s…" key, and url after t_raw.
  if (fact.t_raw) {
    out.append("\"t_raw\":");
    append_uint(out, *fact.t_raw);
    out.push_back(',');
  }
  if (fact.url) append_string_member(out, "url", *fact.url);
  // Every member ends with a comma, and the meta always writes one, so there is always a final
  // comma to turn into the closing brace.
  out.back() = '}';
}

}  // namespace bc::registry
