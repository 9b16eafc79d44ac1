#include "compressor/convert.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "codec/base64.hpp"
#include "codec/bytes.hpp"
#include "codec/text_fact.hpp"
#include "codec/utf8.hpp"
#include "compressor/tokens.hpp"

namespace bc::compressor {
namespace {

namespace tf = codec::text_fact;

constexpr uint32_t kAbsent = 0xFFFFFFFFu;
constexpr size_t kMinReadingBytes = 20;  // three empty strings and a double

bool text(codec::ByteReader& r, std::string_view& v) { return r.blob(v) && codec::utf8_valid(v); }

bool optional_text(codec::ByteReader& r, std::optional<std::string_view>& v) {
  uint32_t n = 0;
  if (!r.u32(n)) return false;
  if (n == kAbsent) {
    v.reset();
    return true;
  }
  std::string_view bytes;
  if (!r.bytes(n, bytes) || !codec::utf8_valid(bytes)) return false;
  v = bytes;
  return true;
}

uint64_t saturate_u64(double t) noexcept {
  if (std::isnan(t) || t <= 0) return 0;
  if (t >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(t);
}

}  // namespace

uint64_t timestamp_token(std::string& out, const Compressor& c, double t) {
  if (c.seconds_autoscale && t < 1e11) t *= 1000;
  const uint64_t raw48 = saturate_u64(std::trunc(t)) & 0xFFFFFFFFFFFFull;
  char token[8];
  codec::timestamp_text(raw48, token);
  out.append(token, 8);
  return raw48;
}

namespace {

// Writes a text fact straight into the caller's string: the string is sized
// ahead and written through a cursor, so each field is one inline copy
// instead of an append call with its own capacity check. Growth is rare (a
// long alias or unit token) and keeps what was written.
class Cursor {
 public:
  Cursor(std::string& out, size_t start, size_t guess) : out_(out), start_(start) {
    out_.resize(start + guess);
    p_ = out_.data() + start;
    end_ = out_.data() + out_.size();
  }
  size_t offset() const noexcept { return static_cast<size_t>(p_ - out_.data()); }
  // Room for n more bytes.
  void room(size_t n) {
    if (static_cast<size_t>(end_ - p_) < n) grow(n);
  }
  void put(char c) noexcept { *p_++ = c; }
  // Short texts (ids, aliases, tokens) copied with fixed-size moves that the
  // compiler inlines; needs room for s.
  void copy(std::string_view s) noexcept {
    const char* src = s.data();
    const size_t n = s.size();
    if (n >= 8 && n <= 16) {
      std::memcpy(p_, src, 8);
      std::memcpy(p_ + n - 8, src + n - 8, 8);
    } else if (n >= 4 && n < 8) {
      std::memcpy(p_, src, 4);
      std::memcpy(p_ + n - 4, src + n - 4, 4);
    } else if (n < 4) {
      for (size_t i = 0; i < n; ++i) p_[i] = src[i];
    } else {
      std::memcpy(p_, src, n);
    }
    p_ += n;
  }
  char* at() noexcept { return p_; }
  void advance(size_t n) noexcept { p_ += n; }
  // Hands the string to a writer that appends, then takes it back.
  template <class F>
  void append_with(F&& write) {
    out_.resize(offset());
    write(out_);
    const size_t at = out_.size();
    out_.resize(at + 64);
    p_ = out_.data() + at;
    end_ = out_.data() + out_.size();
  }
  void finish() { out_.resize(offset()); }
  void undo() { out_.resize(start_); }

 private:
  void grow(size_t n) {
    const size_t at = offset();
    out_.resize(std::max(out_.size() * 2, at + n + 64));
    p_ = out_.data() + at;
    end_ = out_.data() + out_.size();
  }
  std::string& out_;
  size_t start_;
  char* p_;
  char* end_;
};

// The longest value token render_scaled writes.
constexpr size_t kValueBytes = 12;

}  // namespace

bool convert_fact(const Compressor& c, std::string_view fact, std::string& out, UnitTokenCache* units,
                  TimestampToken* timestamp, codec::text_fact::Marks* marks) {
  codec::ByteReader r(fact);
  std::string_view source_id, source_state;
  double time = 0;
  uint32_t count = 0;
  if (!text(r, source_id) || !text(r, source_state) || !r.f64(time) || !r.u32(count)) return false;

  const size_t start = out.size();
  const size_t plausible = std::min<size_t>(count, r.remaining() / kMinReadingBytes);
  // Every input byte gives at most one output byte except for aliases,
  // tokens and values, whose room is asked for as they are written.
  Cursor w(out, start, fact.size() + 64 + 24 * plausible);
  auto fail = [&] {
    w.undo();
    return false;
  };

  // Readings mostly share one state word: its alias is looked up once.
  std::string_view last_state, last_alias;
  auto state_alias = [&](std::string_view state) {
    if (last_alias.data() == nullptr || !codec::same_short(state, last_state)) {
      last_state = state;
      last_alias = c.state_aliases.find_folded(state).value_or(state);
    }
    return last_alias;
  };

  {
    const std::string_view alias = state_alias(source_state);
    w.room(source_id.size() + alias.size() + 11);
    w.copy(source_id);
    w.put(tf::kField);
    w.copy(alias);
    w.put(tf::kField);
  }
  if (c.seconds_autoscale && time < 1e11) time *= 1000;
  const uint64_t raw48 = saturate_u64(std::trunc(time)) & 0xFFFFFFFFFFFFull;
  if (timestamp != nullptr) *timestamp = {w.offset() - start, raw48};
  if (marks != nullptr) {
    marks->head_dot = w.offset() - start - 1;
    marks->head_end = marks->head_dot + 9;
    marks->count = 0;
    // Every reading parsed takes at least kMinReadingBytes, so `plausible`
    // bounds the readings marked; room is made once, not per reading.
    if (marks->readings.size() < 3 * plausible) marks->readings.resize(3 * plausible);
  }
  uint32_t* const mark = marks != nullptr ? marks->readings.data() : nullptr;
  codec::timestamp_text(raw48, w.at());
  w.advance(8);
  w.put(tf::kPieceEnd);

  for (uint32_t i = 0; i < count; ++i) {
    std::string_view sensor_id, sensor_state, unit;
    double value = 0;
    if (!text(r, sensor_id) || !text(r, sensor_state) || !r.f64(value) || !text(r, unit)) return fail();
    const std::string_view alias = state_alias(sensor_state);
    w.room(sensor_id.size() + alias.size() + 2);
    w.copy(sensor_id);
    const size_t name_end = w.offset() - start;
    w.put(tf::kReadingName);
    w.copy(alias);
    w.put(tf::kField);
    const std::string_view token = units != nullptr ? units->cached(c, unit) : std::string_view();
    if (token.data() != nullptr) {
      w.room(token.size());
      w.copy(token);
    } else if (units != nullptr) {
      w.append_with([&](std::string& s) { units->append(s, c, unit); });
    } else {
      w.append_with([&](std::string& s) { encode_unit(s, c, unit); });
    }
    w.room(kValueBytes + 2);
    const size_t value_mark = w.offset() - start;
    w.put(tf::kReadingValue);
    w.advance(render_scaled_to(w.at(), c.scale, value));
    if (mark != nullptr) {
      // Offsets past 32 bits wrap here; a reader refuses such a text.
      mark[3 * i] = static_cast<uint32_t>(name_end);
      mark[3 * i + 1] = static_cast<uint32_t>(value_mark);
      mark[3 * i + 2] = static_cast<uint32_t>(w.offset() - start);
    }
    w.put(tf::kPieceEnd);
  }

  std::optional<std::string_view> extra_text, extra_link, extra_blob;
  if (!optional_text(r, extra_text) || !optional_text(r, extra_link) || !optional_text(r, extra_blob) || !r.done())
    return fail();
  w.finish();
  if (marks != nullptr) {
    marks->count = count;
    marks->tail = out.size() - start;
  }
  if (extra_text) tf::extra_append(out, tf::Extra::Text, *extra_text);
  if (extra_link) tf::extra_append(out, tf::Extra::Link, *extra_link);
  if (extra_blob) tf::extra_append(out, tf::Extra::Blob, *extra_blob);
  return true;
}

}  // namespace bc::compressor
