#include "compressor/convert.hpp"

#include <cmath>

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

bool convert_fact(const Compressor& c, std::string_view fact, std::string& out, UnitTokenCache* units,
                  TimestampToken* timestamp) {
  codec::ByteReader r(fact);
  std::string_view source_id, source_state;
  double time = 0;
  uint32_t count = 0;
  if (!text(r, source_id) || !text(r, source_state) || !r.f64(time) || !r.u32(count)) return false;

  const size_t start = out.size();
  const size_t plausible = std::min<size_t>(count, r.remaining() / kMinReadingBytes);
  out.reserve(start + 256 + 28 * plausible);
  auto fail = [&] {
    out.resize(start);
    return false;
  };

  // Readings mostly share one state word: its alias is looked up once.
  std::string_view last_state, last_alias;
  auto state_token = [&](std::string_view state) {
    if (state != last_state || last_alias.data() == nullptr) {
      last_state = state;
      last_alias = c.state_aliases.find_folded(state).value_or(state);
    }
    out.append(last_alias);
  };

  out.append(source_id);
  out.push_back(tf::kField);
  state_token(source_state);
  out.push_back(tf::kField);
  const size_t token_at = out.size();
  const uint64_t raw48 = timestamp_token(out, c, time);
  if (timestamp != nullptr) *timestamp = {token_at - start, raw48};
  out.push_back(tf::kPieceEnd);

  for (uint32_t i = 0; i < count; ++i) {
    std::string_view sensor_id, sensor_state, unit;
    double value = 0;
    if (!text(r, sensor_id) || !text(r, sensor_state) || !r.f64(value) || !text(r, unit)) return fail();
    out.append(sensor_id);
    out.push_back(tf::kReadingName);
    state_token(sensor_state);
    out.push_back(tf::kField);
    if (units != nullptr) {
      units->append(out, c, unit);
    } else {
      encode_unit(out, c, unit);
    }
    out.push_back(tf::kReadingValue);
    render_scaled(out, c.scale, value);
    out.push_back(tf::kPieceEnd);
  }

  std::optional<std::string_view> extra_text, extra_link, extra_blob;
  if (!optional_text(r, extra_text) || !optional_text(r, extra_link) || !optional_text(r, extra_blob) || !r.done())
    return fail();
  if (extra_text) tf::extra_append(out, tf::Extra::Text, *extra_text);
  if (extra_link) tf::extra_append(out, tf::Extra::Link, *extra_link);
  if (extra_blob) tf::extra_append(out, tf::Extra::Blob, *extra_blob);
  return true;
}

}  // namespace bc::compressor
