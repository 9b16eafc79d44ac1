// The strict JSON pull reader shared by the requests and the registry files,
// and the string writer shared by every JSON text the library writes.
//
// The reader accepts exactly RFC 8259: strings must be valid UTF-8 after
// unescaping (lone surrogates are errors), numbers follow the grammar to the
// letter, and skipped values of any depth are validated without recursion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace bc::codec::json {

enum class Step { Item, End, Error };

class Reader {
 public:
  explicit Reader(std::string_view text) noexcept
      : p_(reinterpret_cast<const unsigned char*>(text.data())), end_(p_ + text.size()) {}

  // The next significant byte without consuming it, or 0 at the end.
  unsigned char peek() noexcept {
    skip_ws();
    return p_ < end_ ? *p_ : 0;
  }
  bool consume(unsigned char c) noexcept {
    if (peek() != c) return false;
    ++p_;
    return true;
  }
  // Only white space is left.
  bool at_end() noexcept {
    skip_ws();
    return p_ == end_;
  }

  // A string value. `out` views the input when the string has no escapes,
  // otherwise it views `scratch`, which then holds the unescaped bytes.
  bool string(std::string_view& out, std::string& scratch);
  // A non-negative integer without fraction or exponent, at most `max`.
  bool uint(uint64_t& v, uint64_t max) noexcept;
  // A number as the grammar has it; `token` views its text.
  bool number(std::string_view& token) noexcept {
    skip_ws();
    const unsigned char* start = p_;
    if (!number()) return false;
    token = std::string_view(reinterpret_cast<const char*>(start), static_cast<size_t>(p_ - start));
    return true;
  }
  bool null() noexcept { return literal("null"); }
  // Any one value, validated.
  bool skip();

  // Iteration over an object or array whose opening bracket was consumed.
  // `first` starts true. For an object, Item leaves the reader at the value.
  Step object_next(bool& first, std::string_view& key, std::string& scratch);
  Step array_next(bool& first) noexcept;

 private:
  void skip_ws() noexcept {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool literal(std::string_view word) noexcept;
  // The closing bracket (End), or a ',' unless this is the first item.
  Step next_item(unsigned char close, bool& first) noexcept;
  bool number() noexcept;
  bool string_slow(std::string& scratch);

  const unsigned char* p_;
  const unsigned char* end_;
};

// The longest escaped form of one input byte: "\u00XX".
inline constexpr size_t kEscapeGrowth = 6;

// Writes s as the contents of a JSON string (no quotes) at p, which has room
// for kEscapeGrowth * s.size() bytes, and returns the end: '"', '\\' and the
// control bytes escaped, everything else, '/' and non-ASCII included, as is.
char* escape_to(char* p, std::string_view s) noexcept;
void escape_append(std::string& out, std::string_view s);

// The compact error object every JSON entry point answers with:
// {"error":"<code>"}, or {<members>,"error":"<code>"} when members (already
// written JSON members, without braces) are given.
void error_append(std::string& out, std::string_view code, std::string_view members = {});

}  // namespace bc::codec::json
