#include "codec/json_request.hpp"

#include <algorithm>
#include <array>

#include "codec/fatal.hpp"
#include "codec/hash.hpp"

namespace bc::codec::json {
namespace {

bool read_field(Reader& r, const FieldRule& field, FieldValue& v) {
  v.present = true;
  const bool nullable = field.kind == FieldKind::IntegerOrNull || field.kind == FieldKind::StringOrNull;
  if (nullable && r.peek() == 'n') {
    v.is_null = true;
    return r.null();
  }
  if (field.kind == FieldKind::Integer || field.kind == FieldKind::IntegerOrNull) return r.uint(v.number, field.max);
  return r.string(v.text, v.scratch);
}

constexpr size_t kMaxFields = 8;

}  // namespace

bool UnknownKeys::any_repeated() {
  // Distinct hashes prove distinct keys, and sorting plain integers is cheap.
  // Only when two hashes meet are the keys compared: sorted by hash, then by
  // their bytes, which keeps the bound at n log n even for keys made to collide.
  struct Entry {
    uint64_t hash;
    std::string_view key;
  };
  std::vector<Entry> keys;
  keys.reserve(spans_.size());
  for (const Span& s : spans_) {
    const std::string_view k(arena_.data() + s.at, s.len);
    keys.push_back({StringHash{}(k), k});
  }
  std::vector<uint64_t> hashes(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) hashes[i] = keys[i].hash;
  std::sort(hashes.begin(), hashes.end());
  if (std::adjacent_find(hashes.begin(), hashes.end()) == hashes.end()) return false;
  std::sort(keys.begin(), keys.end(), [](const Entry& a, const Entry& b) {
    return a.hash != b.hash ? a.hash < b.hash : a.key < b.key;
  });
  return std::adjacent_find(keys.begin(), keys.end(), [](const Entry& a, const Entry& b) {
           return a.key == b.key;
         }) != keys.end();
}

bool read_request(std::string_view in, std::span<const FieldRule> fields, std::span<FieldValue> values,
                  size_t required) {
  std::array<std::string_view, kMaxFields> keys;
  BC_CHECK(fields.size() <= keys.size() && values.size() == fields.size());
  for (size_t i = 0; i < fields.size(); ++i) keys[i] = fields[i].key;
  Reader r(in);
  const bool array_form = r.peek() == '[';
  uint64_t seen = 0;
  if (!read_record(r, std::span(keys.data(), fields.size()), true, seen,
                   [&](size_t i) { return read_field(r, fields[i], values[i]); }))
    return false;
  if (array_form && seen + 1 < (uint64_t{1} << required)) return false;
  return r.at_end();
}

}  // namespace bc::codec::json
