// The text fact: the one format the compressor writes, decomposition cuts
// into template and values, and the receiving road reads back into JSON.
//
//   [<aid>;]<source id>.<state>.<timestamp>|<reading>|...[&<text>|][#<link>|][@<blob>]
//
//   reading  <sensor id>><state>.<unit>:<value>
//   &text    the fact's extra text as it is          (answer member "geohash")
//   #link    its extra link, "https://" dropped, in URL-safe Base64
//                                                     ("url", the scheme put back)
//   @blob    its extra blob in URL-safe Base64, last, with no '|' after it
//                                                     ("msg")
//
// Nothing is escaped: a separator inside a field stands as it is. Readers
// therefore decide by position (the first ';', the head's '.'s, a reading's
// first '>' and the last ':' after it, the first '@'), and every one of them
// cuts the text with the one piece scanner below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace bc::codec::text_fact {

inline constexpr char kSourcePrefixEnd = ';';
inline constexpr char kPieceEnd = '|';
inline constexpr char kField = '.';       // head fields; a reading's state and unit
inline constexpr char kReadingName = '>';  // ends a reading's sensor id
inline constexpr char kReadingValue = ':';  // starts a reading's value token
inline constexpr std::string_view kLinkScheme = "https://";

// The optional trailer pieces, named after the fact fields they carry, in the
// order they are written.
enum class Extra : char { Text = '&', Link = '#', Blob = '@' };

// The text after the first ';' (the source prefix), or all of it.
constexpr std::string_view strip_source_prefix(std::string_view text) noexcept {
  const size_t semi = text.find(kSourcePrefixEnd);
  return semi == std::string_view::npos ? text : text.substr(semi + 1);
}

// One piece of a text, between two '|' (or the text's ends), with the
// positions readers decide by.
struct Piece {
  static constexpr size_t npos = std::string_view::npos;
  std::string_view text;
  size_t name_end = npos;  // the first '>'
  size_t value_mark = npos;  // the last ':' after name_end; npos: the piece has no slots
  size_t blob = npos;  // the first '@'
  bool closed = false;  // a '|' follows it

  bool has_slots() const noexcept { return value_mark != npos; }
  // A reading's parts (only for a piece with slots): sensor id,
  // "<state>.<unit>", value token. name_end < value_mark < text.size() there,
  // so the views are cut without substr's range checks.
  std::string_view name() const noexcept { return {text.data(), name_end}; }
  std::string_view middle() const noexcept { return {text.data() + name_end + 1, value_mark - name_end - 1}; }
  std::string_view value() const noexcept { return {text.data() + value_mark + 1, text.size() - value_mark - 1}; }
};

// The piece that starts at p and ends before the first '|' or at end. One
// pass finds every position: pieces are a few bytes long, where a library
// search per separator costs more. ':', '>' and '@' lie in 0x3A..0x40, below
// every letter and above every digit, so one range test passes most bytes.
inline Piece scan_piece(const char* p, const char* end) noexcept {
  static_assert(kReadingName - kReadingValue <= 6 && static_cast<char>(Extra::Blob) - kReadingValue <= 6);
  const char* gt = nullptr;
  const char* colon = nullptr;
  const char* at = nullptr;
  const char* q = p;
  for (; q < end; ++q) {
    const char c = *q;
    if (static_cast<unsigned char>(c - kReadingValue) > 6) {
      if (c == kPieceEnd) break;
      continue;
    }
    if (c == kReadingName) {
      if (gt == nullptr) gt = q;
    } else if (c == kReadingValue) {
      colon = q;
    } else if (c == static_cast<char>(Extra::Blob) && at == nullptr) {
      at = q;
    }
  }
  Piece piece;
  piece.text = std::string_view(p, static_cast<size_t>(q - p));
  if (gt != nullptr) piece.name_end = static_cast<size_t>(gt - p);
  if (gt != nullptr && colon != nullptr && colon > gt) piece.value_mark = static_cast<size_t>(colon - p);
  if (at != nullptr) piece.blob = static_cast<size_t>(at - p);
  piece.closed = q < end;
  return piece;
}

// Calls visit(piece) for each piece of text in order, empty ones included,
// until it returns false. A text that ends in '|' has no piece after it.
template <class Visit>
void for_each_piece(std::string_view text, Visit&& visit) {
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const Piece piece = scan_piece(p, end);
    if (!visit(piece)) return;
    p = piece.text.data() + piece.text.size() + 1;  // past the '|', or past the end
  }
}

// The head's first three '.'-separated fields (source id, state, timestamp
// token); `fields` says how many the head has, up to 3.
struct HeadFields {
  std::string_view id, state, timestamp;
  int fields = 0;
};
HeadFields read_head(std::string_view head) noexcept;

// "<state>.<unit>" split at its first '.'; no '.': all state.
inline void split_middle(std::string_view middle, std::string_view& state, std::string_view& unit) noexcept {
  const size_t dot = middle.find(kField);
  state = middle.substr(0, dot);
  unit = dot == std::string_view::npos ? std::string_view() : middle.substr(dot + 1);
}

// Where a writer put the separators of a text fact it wrote, as offsets
// from the text's start, so a reader can cut it without scanning for them.
// They are the writer's own: a separator inside a field is not among them,
// and a reader must check that none is there before trusting the marks.
struct Marks {
  size_t head_dot = 0;  // the '.' before the timestamp token
  size_t head_end = 0;  // the head's '|'
  size_t count = 0;  // readings marked
  // Per reading, three offsets: its '>', its ':' and its closing '|'; the
  // first 3 * count are this text's (the rest is room kept for the next).
  std::vector<uint32_t> readings;
  size_t tail = 0;  // where the extra pieces start (the text's end without them)
};

// Appends the trailer piece of one extra field.
void extra_append(std::string& out, Extra kind, std::string_view field);

// The field of a link or blob piece's token (a link with its scheme put back);
// false when the token is not URL-safe Base64 of UTF-8.
bool extra_decode(Extra kind, std::string_view token, std::string& field);

}  // namespace bc::codec::text_fact
