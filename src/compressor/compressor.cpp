/*
 * Builds a Compressor from a binary config: a precision, an autoscale flag and two alias lists,
 * units then states, each made of key/value blobs. Keys are lowercased as they are read, and the
 * last duplicate wins. Each map is then frozen into an AliasTable, an open-addressing table whose
 * keys and values sit back to back in one arena. A lookup probes linearly from the hash until it
 * reaches an unused slot, and find_folded lowercases the text itself.
 */
#include "compressor/compressor.hpp"

#include <atomic>

#include "codec/ascii.hpp"
#include "codec/bytes.hpp"
#include "codec/utf8.hpp"

namespace bc::compressor {
namespace {

// A truncated blob, or a key or value that is not UTF-8, rejects the whole list.
bool read_aliases(codec::ByteReader& r, AliasMap& map) {
  uint32_t count = 0;
  if (!r.u32(count)) return false;
  for (uint32_t i = 0; i < count; ++i) {
    std::string_view key, value;
    if (!r.blob(key) || !r.blob(value) || !codec::utf8_valid(key) || !codec::utf8_valid(value)) return false;
    std::string lower(key);
    for (char& c : lower) c = codec::ascii_lower(c);
    map.insert_or_assign(std::move(lower), std::string(value));
  }
  return true;
}


}  // namespace

AliasTable::AliasTable(const AliasMap& map) : count_(map.size()) {
  if (map.empty()) return;
  // The capacity is a power of two at least twice the count, so the mask works and an empty slot
  // always ends a probe. For example, 5 aliases give 16 slots.
  size_t cap = 4;
  while (cap < map.size() * 2) cap *= 2;
  slots_.resize(cap);
  mask_ = cap - 1;
  for (const auto& [k, v] : map) {
    const auto at = static_cast<uint32_t>(arena_.size());
    arena_.append(k);
    arena_.append(v);
    const uint64_t h = codec::StringHash{}(k);
    size_t i = h & mask_;
    while (slots_[i].used) i = (i + 1) & mask_;
    slots_[i] = Slot{h, at, static_cast<uint32_t>(k.size()), static_cast<uint32_t>(v.size()), true};
  }
}

std::optional<std::string_view> AliasTable::find(std::string_view lower_key) const noexcept {
  if (count_ == 0) return std::nullopt;
  const uint64_t h = codec::StringHash{}(lower_key);
  for (size_t i = h & mask_;; i = (i + 1) & mask_) {
    const Slot& s = slots_[i];
    if (!s.used) return std::nullopt;
    if (s.hash == h && codec::same_short(std::string_view(arena_.data() + s.key_at, s.key_len), lower_key))
      return std::string_view(arena_.data() + s.key_at + s.key_len, s.value_len);
  }
}

std::optional<std::string_view> AliasTable::find_folded(std::string_view text) const {
  if (count_ == 0) return std::nullopt;
  if (text.size() > codec::kShortKey) {
    std::string lower(text);
    for (char& c : lower) c = codec::ascii_lower(c);
    return find(lower);
  }
  // A short text is compared against the lowered key while probing, so no lowered copy is made.
  const uint64_t h = codec::short_hash_folded(text);
  for (size_t i = h & mask_;; i = (i + 1) & mask_) {
    const Slot& s = slots_[i];
    if (!s.used) return std::nullopt;
    if (s.hash != h || s.key_len != text.size()) continue;
    const char* key = arena_.data() + s.key_at;
    size_t k = 0;
    while (k < text.size() && key[k] == codec::ascii_lower(text[k])) ++k;
    if (k == text.size()) return std::string_view(key + s.key_len, s.value_len);
  }
}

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
  AliasMap units, states;  // the last pair with a key wins, then they are frozen
  if (!read_aliases(r, units) || !read_aliases(r, states) || !r.done()) return nullptr;
  c->unit_aliases = AliasTable(units);
  c->state_aliases = AliasTable(states);
  int64_t scale = 1;
  // Precision 3 gives a scale of 1000, and the cap of 18 keeps 10^18 inside int64_t.
  for (uint32_t i = 0; i < precision; ++i) scale *= 10;
  c->scale = scale;
  // Caches keyed by compressor tell compressors apart by this number, which
  // unlike an address is never reused.
  static std::atomic<uint64_t> serials{0};
  // Serials start at 1.
  c->serial = serials.fetch_add(1, std::memory_order_relaxed) + 1;
  return c;
}

}  // namespace bc::compressor
