#include "codec/json_request.hpp"

#include <vector>

#include "codec/json.hpp"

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

}  // namespace

bool read_request(std::string_view in, std::span<const FieldSpec> fields, std::span<FieldValue> values,
                  size_t required) {
  Reader r(in);
  if (r.consume('[')) {
    bool first = true;
    size_t index = 0;
    for (;;) {
      const Step s = r.array_next(first);
      if (s == Step::End) break;
      if (s == Step::Error || index >= fields.size()) return false;
      if (!read_field(r, fields[index], values[index])) return false;
      ++index;
    }
    if (index < required) return false;
  } else if (r.consume('{')) {
    bool first = true;
    std::string key_scratch;
    std::vector<std::string> unknown_seen;
    for (;;) {
      std::string_view key;
      const Step s = r.object_next(first, key, key_scratch);
      if (s == Step::End) break;
      if (s == Step::Error) return false;
      size_t i = 0;
      while (i < fields.size() && fields[i].key != key) ++i;
      if (i < fields.size()) {
        if (values[i].present || !read_field(r, fields[i], values[i])) return false;
        continue;
      }
      for (const std::string& seen : unknown_seen)
        if (seen == key) return false;
      unknown_seen.emplace_back(key);
      if (!r.skip()) return false;
    }
  } else {
    return false;
  }
  return r.at_end();
}

}  // namespace bc::codec::json
