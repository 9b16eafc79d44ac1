// The reading rules shared by the JSON requests: exactly one value, either an
// object (exact keys in any order, unknown keys skipped, any repeated key
// rejected) or an array taking the fields by position, trailing ones optional.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace bc::codec::json {

enum class FieldKind : uint8_t { Integer, IntegerOrNull, String, StringOrNull };

struct FieldSpec {
  std::string_view key;
  FieldKind kind;
  uint64_t max = UINT64_MAX;  // integers only
};

struct FieldValue {
  bool present = false;
  bool is_null = false;
  uint64_t number = 0;
  std::string_view text;  // views the request or `scratch`
  std::string scratch;
};

// Fills values[i] for fields[i]; false when the request breaks a rule. At least
// `required` leading fields of the array form must be there; required object
// members are the caller's to check through `present`.
bool read_request(std::string_view in, std::span<const FieldSpec> fields, std::span<FieldValue> values,
                  size_t required);

}  // namespace bc::codec::json
