// The one way records are read from JSON, shared by the requests and the
// registry files: exactly one value, either an object (known keys in any
// order, each at most once, unknown keys skipped) or an array taking the
// fields by position.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "codec/json.hpp"

namespace bc::codec::json {

// Repeated keys among the unknown members of one object. Keys are collected
// and sorted once at the end, so a hostile object costs n log n, never n^2.
class UnknownKeys {
 public:
  void add(std::string_view key) {
    spans_.push_back({arena_.size(), key.size()});
    arena_.append(key);
  }
  bool any_repeated();

 private:
  // One arena for all keys (an escaped key views a scratch that is reused).
  struct Span {
    size_t at, len;
  };
  std::string arena_;
  std::vector<Span> spans_;
};

// Reads the record at r. `read_field(i)` reads the value of field i (keys[i]
// in the object form, position i in the array form) and returns false to
// reject. Bit i of `seen` is set for each field read. An array longer than
// `keys` is rejected; so is an object repeating a known key, or any key at all
// when unique_unknown is set.
template <class ReadField>
bool read_record(Reader& r, std::span<const std::string_view> keys, bool unique_unknown, uint64_t& seen,
                 ReadField&& read_field) {
  seen = 0;
  bool first = true;
  if (r.consume('[')) {
    for (size_t index = 0;; ++index) {
      const Step s = r.array_next(first);
      if (s == Step::End) return true;
      if (s == Step::Error || index >= keys.size() || !read_field(index)) return false;
      seen |= uint64_t{1} << index;
    }
  }
  if (!r.consume('{')) return false;
  std::string key_scratch;
  UnknownKeys unknown;
  for (;;) {
    std::string_view key;
    const Step s = r.object_next(first, key, key_scratch);
    if (s == Step::End) return !unique_unknown || !unknown.any_repeated();
    if (s == Step::Error) return false;
    size_t i = 0;
    while (i < keys.size() && keys[i] != key) ++i;
    if (i < keys.size()) {
      if ((seen >> i) & 1) return false;
      if (!read_field(i)) return false;
      seen |= uint64_t{1} << i;
      continue;
    }
    if (unique_unknown) unknown.add(key);
    if (!r.skip()) return false;
  }
}

enum class FieldKind : uint8_t { Integer, IntegerOrNull, String, StringOrNull };

struct FieldRule {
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

  // A string that is there and not null.
  std::optional<std::string_view> text_if_given() const noexcept {
    if (!present || is_null) return std::nullopt;
    return text;
  }
};

// A whole request of scalar fields: the record rules above, any repeated key
// rejected, nothing after the value. At least `required` leading fields of the
// array form must be there; required object members are the caller's to check
// through `present`.
bool read_request(std::string_view in, std::span<const FieldRule> fields, std::span<FieldValue> values,
                  size_t required);

}  // namespace bc::codec::json
