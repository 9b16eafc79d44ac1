#include "compressor/compressor.hpp"

#include "codec/byte_reader.hpp"
#include "codec/utf8.hpp"

namespace bc::compressor {
namespace {

bool read_aliases(codec::ByteReader& r, AliasMap& map) {
  uint32_t count = 0;
  if (!r.u32(count)) return false;
  for (uint32_t i = 0; i < count; ++i) {
    std::string_view key, value;
    if (!r.blob(key) || !r.blob(value) || !codec::utf8_valid(key) || !codec::utf8_valid(value)) return false;
    std::string lower(key);
    for (char& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    map.insert_or_assign(std::move(lower), std::string(value));
  }
  return true;
}

}  // namespace

std::unique_ptr<Compressor> compressor_parse(std::string_view config) {
  if (config.size() <= 4) return nullptr;
  codec::ByteReader r(config);
  uint32_t precision = 0;
  uint8_t autoscale = 0;
  r.u32(precision);
  if (precision > 18) return nullptr;
  r.u8(autoscale);
  auto c = std::make_unique<Compressor>();
  c->seconds_autoscale = autoscale != 0;
  if (!read_aliases(r, c->unit_aliases) || !read_aliases(r, c->state_aliases) || !r.done()) return nullptr;
  int64_t scale = 1;
  for (uint32_t i = 0; i < precision; ++i) scale *= 10;
  c->scale = scale;
  return c;
}

}  // namespace bc::compressor
