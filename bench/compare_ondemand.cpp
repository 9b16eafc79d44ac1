/*
 * Wraps a simdjson On Demand parser behind a pointer-to-implementation, so simdjson's types stay
 * out of the header. read walks one JSON object's members once, in document order, and fills
 * Decoded with string views into the caller's buffer. An unknown key, a bad channel key or a
 * wrongly typed value fails the whole line.
 */
#include "compare_ondemand.hpp"

#include <simdjson.h>

#include <utility>

namespace bench {

// One parser is reused across all read calls, keeping its internal buffers between lines.
struct OnDemandReader::Impl {
  simdjson::ondemand::parser parser;
};

OnDemandReader::OnDemandReader() : impl_(std::make_unique<Impl>()) {}
OnDemandReader::~OnDemandReader() = default;

bool OnDemandReader::supported() noexcept {
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2") &&
         __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("abm");
}

bool OnDemandReader::read(const char* json, size_t len, size_t capacity, Decoded& d) noexcept {
  simdjson::ondemand::document doc;
  if (impl_->parser.iterate(json, len, capacity).get(doc)) return false;
  simdjson::ondemand::object obj;
  if (doc.get_object().get(obj)) return false;
  // Only text is cleared here; any other field whose key is absent keeps the previous line's
  // value.
  d.text = {};
  for (auto member : obj) {
    simdjson::ondemand::field field;
    std::string_view key;
    if (std::move(member).get(field) || field.unescaped_key().get(key)) return false;
    simdjson::ondemand::value value = field.value();
    // For example, "s3_v" gives i = 2 and stores a double in value[2].
    if (key.size() == 4 && key[0] == 's' && key[2] == '_') {
      const size_t i = static_cast<size_t>(key[1] - '1');
      // i is unsigned, so '0' or any character below '1' wraps to a huge index and is rejected
      // with the rest.
      if (i >= 6) return false;
      // Starts true so that an unrecognised fourth letter fails the line.
      bool failed = true;
      switch (key[3]) {
        case 'i': failed = value.get_string().get(d.channel_id[i]) != simdjson::SUCCESS; break;
        case 's': failed = value.get_string().get(d.channel_state[i]) != simdjson::SUCCESS; break;
        case 'u': failed = value.get_string().get(d.unit[i]) != simdjson::SUCCESS; break;
        case 'v': failed = value.get_double().get(d.value[i]) != simdjson::SUCCESS; break;
        default: break;
      }
      if (failed) return false;
    } else if (key == "id") {
      if (value.get_string().get(d.id)) return false;
    } else if (key == "s") {
      if (value.get_string().get(d.state)) return false;
    } else if (key == "geohash") {
      if (value.get_string().get(d.text)) return false;
    } else if (key == "t_raw") {
      if (value.get_uint64().get(d.t_raw)) return false;
    } else {
      // Any key outside the schema rejects the line.
      return false;
    }
  }
  return true;
}

}  // namespace bench
