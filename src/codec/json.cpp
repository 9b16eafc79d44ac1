/*
 * Implements a JSON reader over a byte range held as two pointers, plus escaping helpers for
 * writing JSON. Each reader call works from the current position p_ and moves it past what it
 * consumes. Strings come back as views into the input unless an escape forces a copy into a
 * caller-owned scratch string. Objects and arrays are walked one member at a time through
 * object_next and array_next with a first flag, and skip validates a whole value without building
 * anything. Output is escaped into a pre-sized buffer, then trimmed.
 */
#include "codec/json.hpp"

#include <cstring>
#include <vector>

#include "codec/utf8.hpp"

namespace bc::codec::json {
namespace {

int hex_value(unsigned char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

bool Reader::literal(std::string_view word) noexcept {
  skip_ws();
  // Matches a prefix only, so the byte after the word is left for whoever reads next.
  if (static_cast<size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) return false;
  p_ += word.size();
  return true;
}

// Steps over one number in the grammar below without converting it; a leading zero ends the
// integer part, so "012" stops after "0".
bool Reader::number() noexcept {
  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  auto digit = [&] { return p_ < end_ && *p_ >= '0' && *p_ <= '9'; };
  if (p_ < end_ && *p_ == '-') ++p_;
  if (!digit()) return false;
  if (*p_ == '0') {
    ++p_;
  } else {
    while (digit()) ++p_;
  }
  if (p_ < end_ && *p_ == '.') {
    ++p_;
    if (!digit()) return false;
    while (digit()) ++p_;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (!digit()) return false;
    while (digit()) ++p_;
  }
  return true;
}

bool Reader::uint(uint64_t& v, uint64_t max) noexcept {
  skip_ws();
  if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
  uint64_t acc = 0;
  if (*p_ == '0') {
    ++p_;
  } else {
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
      const uint64_t d = *p_ - '0';
      // Tests acc * 10 + d <= max before computing it, so the multiply never wraps; e.g. with max
      // 255, acc 25 and d 6, (255 - 6) / 10 = 24 < 25 and the value is rejected.
      if (acc > (max - d) / 10) return false;
      acc = acc * 10 + d;
      ++p_;
    }
  }
  // Needed besides the loop test, because when d exceeds max, max - d wraps to a huge value and
  // passes it; e.g. max 5 and text "9" arrive here with acc 9.
  if (acc > max) return false;
  // Rejects a fraction, an exponent, or a digit after a leading zero, so "1.0", "1e3" and "07" are
  // not accepted as integers.
  if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E' || (*p_ >= '0' && *p_ <= '9'))) return false;
  v = acc;
  return true;
}

bool Reader::string(std::string_view& out, std::string& scratch) {
  skip_ws();
  if (p_ == end_ || *p_ != '"') return false;
  // Fast path: while no backslash appears, the result is a view into the input itself, with no
  // copy.
  const unsigned char* start = ++p_;
  while (p_ < end_) {
    const unsigned char c = *p_;
    if (c == '"') {
      out = std::string_view(reinterpret_cast<const char*>(start), static_cast<size_t>(p_ - start));
      ++p_;
      return true;
    }
    if (c == '\\') {
      // At the first escape, the plain part so far is copied into scratch and the rest is
      // unescaped after it; out then views scratch and stays valid only until scratch changes.
      scratch.assign(reinterpret_cast<const char*>(start), static_cast<size_t>(p_ - start));
      if (!string_slow(scratch)) return false;
      out = scratch;
      return true;
    }
    // Raw control characters are not allowed inside JSON strings.
    if (c < 0x20) return false;
    if (c < 0x80) {
      ++p_;
      continue;
    }
    // Non-ASCII bytes are checked as whole UTF-8 sequences, and a zero length fails the string.
    const size_t len = utf8_sequence_length(p_, static_cast<size_t>(end_ - p_));
    if (len == 0) return false;
    p_ += len;
  }
  return false;
}

// Continues a string at a backslash, unescaping into scratch.
bool Reader::string_slow(std::string& scratch) {
  while (p_ < end_) {
    const unsigned char c = *p_;
    if (c == '"') {
      ++p_;
      return true;
    }
    if (c < 0x20) return false;
    if (c == '\\') {
      if (end_ - p_ < 2) return false;
      const unsigned char e = p_[1];
      p_ += 2;
      switch (e) {
        case '"': scratch.push_back('"'); break;
        case '\\': scratch.push_back('\\'); break;
        case '/': scratch.push_back('/'); break;
        case 'b': scratch.push_back('\b'); break;
        case 'f': scratch.push_back('\f'); break;
        case 'n': scratch.push_back('\n'); break;
        case 'r': scratch.push_back('\r'); break;
        case 't': scratch.push_back('\t'); break;
        case 'u': {
          auto hex4 = [&](uint32_t& cp) {
            if (end_ - p_ < 4) return false;
            cp = 0;
            for (int i = 0; i < 4; ++i) {
              const int h = hex_value(p_[i]);
              if (h < 0) return false;
              cp = (cp << 4) | static_cast<uint32_t>(h);
            }
            p_ += 4;
            return true;
          };
          uint32_t cp = 0;
          if (!hex4(cp)) return false;
          // A low surrogate may only follow a high one, never stand first.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // lone low surrogate
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t lo = 0;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            if (!hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          append_utf8(scratch, cp);
          break;
        }
        default:
          return false;
      }
      continue;
    }
    if (c < 0x80) {
      scratch.push_back(static_cast<char>(c));
      ++p_;
      continue;
    }
    const size_t len = utf8_sequence_length(p_, static_cast<size_t>(end_ - p_));
    if (len == 0) return false;
    scratch.append(reinterpret_cast<const char*>(p_), len);
    p_ += len;
  }
  return false;
}

// Shared by objects and arrays: the closing byte ends the container, a comma must come before
// every item but the first, and first turns false once an item starts.
Step Reader::next_item(unsigned char close, bool& first) noexcept {
  const unsigned char c = peek();
  if (c == close) {
    ++p_;
    return Step::End;
  }
  if (!first) {
    if (c != ',') return Step::Error;
    ++p_;
  }
  first = false;
  return Step::Item;
}

Step Reader::object_next(bool& first, std::string_view& key, std::string& scratch) {
  const Step s = next_item('}', first);
  if (s != Step::Item) return s;
  // An object member also needs its key string and a colon; the caller then reads the value.
  if (!string(key, scratch) || !consume(':')) return Step::Error;
  return Step::Item;
}

Step Reader::array_next(bool& first) noexcept { return next_item(']', first); }

// Validates one value of any depth with an explicit stack of open containers,
// so hostile nesting costs memory proportional to the input, never stack.
bool Reader::skip() {
  // One bit per open container: 1 object, 0 array; the first 64 levels inline.
  uint64_t inline_bits = 0;
  std::vector<uint64_t> more;
  size_t depth = 0;
  std::string scratch;
  std::string_view ignored;
  auto push = [&](bool is_object) {
    // Depth d lives in bit d % 64 of word d / 64, where word 0 is inline_bits and word w is more[w
    // - 1]; e.g. depth 70 is bit 6 of more[0].
    const size_t word = depth / 64, bit = depth % 64;
    if (word == 0) {
      inline_bits = (inline_bits & ~(uint64_t{1} << bit)) | (uint64_t{is_object} << bit);
    } else {
      // Depth grows one step at a time, so a new word is needed only at its first bit and one
      // push_back covers it.
      if (more.size() < word) more.push_back(0);
      uint64_t& w = more[word - 1];
      w = (w & ~(uint64_t{1} << bit)) | (uint64_t{is_object} << bit);
    }
    ++depth;
  };
  auto top_is_object = [&] {
    const size_t d = depth - 1, word = d / 64, bit = d % 64;
    return (((word == 0 ? inline_bits : more[word - 1]) >> bit) & 1) != 0;
  };
  auto key = [&] {
    scratch.clear();
    return string(ignored, scratch) && consume(':');
  };

  for (;;) {
    // A value is expected here.
    const unsigned char c = peek();
    if (c == '{' || c == '[') {
      ++p_;
      const bool obj = c == '{';
      // An empty container is a complete value at once and is never pushed.
      if (consume(obj ? '}' : ']')) goto after_value;
      push(obj);
      // Inside an object every value follows a key and a colon, which are read here before looping
      // back for the value.
      if (obj && !key()) return false;
      continue;
    }
    if (c == '"') {
      scratch.clear();
      if (!string(ignored, scratch)) return false;
    } else if (c == 't') {
      if (!literal("true")) return false;
    } else if (c == 'f') {
      if (!literal("false")) return false;
    } else if (c == 'n') {
      if (!literal("null")) return false;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      if (!number()) return false;
    } else {
      return false;
    }
  // After a value, closes every container that ends here, or on a comma reads the next key (inside
  // objects) and loops back for the next value; reaching depth 0 means the whole value is done.
  after_value:
    for (;;) {
      if (depth == 0) return true;
      const bool obj = top_is_object();
      const unsigned char d = peek();
      if (d == ',') {
        ++p_;
        if (obj && !key()) return false;
        break;  // next value
      }
      if (d != (obj ? '}' : ']')) return false;
      ++p_;
      --depth;
    }
  }
}

char* escape_to(char* p, std::string_view s) noexcept {
  if (s.empty()) return p;
  static constexpr char kHex[] = "0123456789abcdef";
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // Bytes that need no escape, everything from 0x20 up except quote and backslash (UTF-8 bytes
    // included), build up in a run that is copied at once.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    std::memcpy(p, s.data() + run, i - run);
    p += i - run;
    run = i + 1;
    *p++ = '\\';
    switch (c) {
      case '"': *p++ = '"'; break;
      case '\\': *p++ = '\\'; break;
      case '\b': *p++ = 'b'; break;
      case '\t': *p++ = 't'; break;
      case '\n': *p++ = 'n'; break;
      case '\f': *p++ = 'f'; break;
      case '\r': *p++ = 'r'; break;
      default: {
        const char esc[5] = {'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        std::memcpy(p, esc, 5);
        p += 5;
      }
    }
  }
  std::memcpy(p, s.data() + run, s.size() - run);
  return p + (s.size() - run);
}

void escape_append(std::string& out, std::string_view s) {
  const size_t start = out.size();
  // Sizes the buffer for the worst case of kEscapeGrowth output bytes per input byte, then trims
  // it to what escape_to wrote.
  out.resize(start + kEscapeGrowth * s.size());
  char* end = escape_to(out.data() + start, s);
  out.resize(static_cast<size_t>(end - out.data()));
}

// Builds {members,"error":"code"}, where members is raw JSON inserted unescaped and only code is
// escaped; with empty members the result is {"error":"code"}.
void error_append(std::string& out, std::string_view code, std::string_view members) {
  out.push_back('{');
  if (!members.empty()) {
    out.append(members);
    out.push_back(',');
  }
  out.append("\"error\":\"");
  escape_append(out, code);
  out.append("\"}");
}

}  // namespace bc::codec::json
