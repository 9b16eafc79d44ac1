#include "codec/json_request.hpp"

#include <algorithm>
#include <array>

#include "codec/fatal.hpp"

namespace bc::codec::json {
namespace {

bool read_field(Reader& r, const FieldSpec& field, FieldValue& v) {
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
  std::sort(keys_.begin(), keys_.end());
  return std::adjacent_find(keys_.begin(), keys_.end()) != keys_.end();
}

bool read_request(std::string_view in, std::span<const FieldSpec> fields, std::span<FieldValue> values,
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
