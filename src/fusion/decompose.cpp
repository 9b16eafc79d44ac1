#include "fusion/decompose.hpp"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "codec/bytes.hpp"
#include "codec/utf8.hpp"

namespace bc::fusion {
namespace {

namespace tf = codec::text_fact;

constexpr char kSlots[] = {tf::kReadingName, '\x01', tf::kReadingValue, '\x01', tf::kPieceEnd};

// The head: the text before the first '|', its timestamp after its last
// '.'. False, outputs untouched, when it does not decompose.
[[gnu::always_inline]] inline bool add_head(const tf::Piece& head, std::string& signature, DecomposedInput& out) {
  const size_t dot = head.text.rfind(tf::kField);
  if (!head.closed || dot == std::string_view::npos) return false;
  // Past the check above nothing can fail, so the signature is built
  // straight into the caller's buffer: a failure still leaves it untouched,
  // and the copy out of a scratch buffer is saved.
  signature.clear();
  signature.append(head.text.data(), dot);
  signature.append(".{TS}|");
  out.values.clear();
  out.timestamp = head.text.substr(dot + 1);
  return true;
}

[[gnu::always_inline]] inline void add_reading(const tf::Piece& piece, std::string& signature,
                                               DecomposedInput& out) {
  if (piece.text.empty()) return;
  if (piece.has_slots()) {
    out.values.push_back(piece.middle());
    out.values.push_back(piece.value());
    signature.append(piece.name());
    signature.append(kSlots, sizeof kSlots);
  } else {
    signature.append(piece.text);
    signature.push_back(tf::kPieceEnd);
  }
}

}  // namespace

bool Decomposer::add(const tf::Piece& piece) {
  switch (state_) {
    case State::Start:
      state_ = add_head(piece, signature_, out_) ? State::Ok : State::Failed;
      return state_ == State::Ok;
    case State::Ok:
      add_reading(piece, signature_, out_);
      return true;
    case State::Failed:
      break;
  }
  return false;
}

bool decompose_raw_input(std::string_view text, std::string& signature, DecomposedInput& out) {
  text = tf::strip_source_prefix(text);
  // The head is the longest piece and only its end and last '.' matter: the
  // library search finds the end faster than the per-byte piece scan.
  const size_t bar = text.find(tf::kPieceEnd);
  if (bar == std::string_view::npos) return false;
  tf::Piece head;
  head.text = text.substr(0, bar);
  head.closed = true;
  if (!add_head(head, signature, out)) return false;
  tf::for_each_piece(text.substr(bar + 1), [&](const tf::Piece& piece) {
    add_reading(piece, signature, out);
    return true;
  });
  return true;
}

namespace {

struct SeparatorCounts {
  size_t bars = 0, names = 0, prefixes = 0;  // '|', '>', ';'
};

// How often the separators that move a cut occur in [p, end): sixteen bytes
// a step, as the text is scanned once here instead of piece by piece.
SeparatorCounts count_separators(const char* p, const char* end) noexcept {
  SeparatorCounts n;
#if defined(__SSE2__)
  const __m128i bar = _mm_set1_epi8(tf::kPieceEnd);
  const __m128i name = _mm_set1_epi8(tf::kReadingName);
  const __m128i prefix = _mm_set1_epi8(tf::kSourcePrefixEnd);
  const __m128i zero = _mm_setzero_si128();
  // Byte lanes count down by one per match (a match compares to -1), at most
  // 254 whole blocks and the last short one before they are summed, so a lane
  // never passes 255; the short block is a load of the last 16 bytes with the
  // lanes already counted masked off.
  static constexpr unsigned char kKeep[32] = {0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
                                              0,    0,    0,    0,    0,    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                              0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  const char* const begin = p;
  while (end - p >= 16) {
    __m128i bars = zero, names = zero, prefixes = zero;
    for (int k = 0; k < 254 && end - p >= 16; ++k, p += 16) {
      const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      bars = _mm_sub_epi8(bars, _mm_cmpeq_epi8(block, bar));
      names = _mm_sub_epi8(names, _mm_cmpeq_epi8(block, name));
      prefixes = _mm_sub_epi8(prefixes, _mm_cmpeq_epi8(block, prefix));
    }
    if (p < end && end - p < 16 && end - begin >= 16) {
      const __m128i keep = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kKeep + (end - p)));
      const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(end - 16));
      bars = _mm_sub_epi8(bars, _mm_and_si128(_mm_cmpeq_epi8(block, bar), keep));
      names = _mm_sub_epi8(names, _mm_and_si128(_mm_cmpeq_epi8(block, name), keep));
      prefixes = _mm_sub_epi8(prefixes, _mm_and_si128(_mm_cmpeq_epi8(block, prefix), keep));
      p = end;
    }
    const auto sum = [&](__m128i lanes) {
      const __m128i s = _mm_sad_epu8(lanes, zero);
      return static_cast<size_t>(_mm_cvtsi128_si32(s)) + static_cast<size_t>(_mm_extract_epi16(s, 4));
    };
    n.bars += sum(bars);
    n.names += sum(names);
    n.prefixes += sum(prefixes);
  }
#endif
  for (; p < end; ++p) {
    n.bars += *p == tf::kPieceEnd;
    n.names += *p == tf::kReadingName;
    n.prefixes += *p == tf::kSourcePrefixEnd;
  }
  return n;
}

// Sensor ids are short: fixed-size moves the compiler inlines, instead of a
// call whose length branch mispredicts from one reading to the next.
[[gnu::always_inline]] inline char* copy_short(char* to, const char* from, size_t n) noexcept {
  if (n >= 8 && n <= 16) {
    std::memcpy(to, from, 8);
    std::memcpy(to + n - 8, from + n - 8, 8);
  } else if (n >= 4 && n < 8) {
    std::memcpy(to, from, 4);
    std::memcpy(to + n - 4, from + n - 4, 4);
  } else if (n < 4) {
    for (size_t i = 0; i < n; ++i) to[i] = from[i];
  } else {
    std::memcpy(to, from, n);
  }
  return to + n;
}

}  // namespace

bool decompose_marked(std::string_view text, const tf::Marks& marks, std::string& signature, DecomposedInput& out) {
  // The marks describe this text only if they fit it and lie in order.
  const size_t readings = marks.count;
  if (text.size() > 0xFFFFFFFFu || marks.readings.size() / 3 < readings || marks.head_end != marks.head_dot + 9 ||
      marks.tail > text.size() || marks.head_end >= marks.tail)
    return false;
  const char* const t = text.data();
  if (t[marks.head_dot] != tf::kField || t[marks.head_end] != tf::kPieceEnd) return false;
  const uint32_t* const at = marks.readings.data();
  size_t piece = marks.head_end + 1;
  size_t names = 0;
  for (size_t i = 0; i < 3 * readings; i += 3) {
    if (at[i] < piece || at[i + 1] <= at[i] || at[i + 2] <= at[i + 1] || at[i + 2] >= marks.tail ||
        t[at[i]] != tf::kReadingName || t[at[i + 1]] != tf::kReadingValue || t[at[i + 2]] != tf::kPieceEnd)
      return false;
    names += at[i] - piece;
    piece = size_t{at[i + 2]} + 1;
  }
  if (piece != marks.tail) return false;
  // A ';' anywhere would cut a source prefix off, a '|' inside a field would
  // cut a piece and a '>' inside a sensor id would end its name early: when
  // the only ones before the extra pieces are the marks, every cut is a mark
  // (a '>' in the head is harmless but sends the text the general way). The
  // head's last '.' and a reading's last ':' are the marks too, as the
  // writer's timestamp and value tokens hold neither.
  const SeparatorCounts seen = count_separators(t, t + marks.tail);
  if (seen.bars != readings + 1 || seen.names != readings || seen.prefixes != 0 ||
      std::memchr(t + marks.tail, tf::kSourcePrefixEnd, text.size() - marks.tail) != nullptr)
    return false;

  // The signature is written through a pointer into a buffer sized ahead.
  const size_t sig_size = marks.head_dot + 6 + names + readings * sizeof kSlots;
  signature.resize(sig_size);
  char* s = signature.data();
  std::memcpy(s, t, marks.head_dot);
  s += marks.head_dot;
  std::memcpy(s, ".{TS}|", 6);
  s += 6;
  out.values.clear();
  std::string_view* v = out.values.extend(2 * readings);
  out.timestamp = text.substr(marks.head_dot + 1, 8);
  piece = marks.head_end + 1;
  for (size_t i = 0; i < 3 * readings; i += 3) {
    s = copy_short(s, t + piece, at[i] - piece);
    std::memcpy(s, kSlots, sizeof kSlots);
    s += sizeof kSlots;
    *v++ = std::string_view(t + at[i] + 1, at[i + 1] - at[i] - 1);
    *v++ = std::string_view(t + at[i + 1] + 1, at[i + 2] - at[i + 1] - 1);
    piece = size_t{at[i + 2]} + 1;
  }
  if (marks.tail < text.size())
    tf::for_each_piece(text.substr(marks.tail), [&](const tf::Piece& p) {
      add_reading(p, signature, out);
      return true;
    });
  return true;
}

bool decomposition_blob_append(std::string_view text, std::string& signature, DecomposedInput& parts,
                               std::string& out) {
  if (!codec::utf8_valid(text) || !decompose_raw_input(text, signature, parts)) return false;
  // Every piece lies inside text, so one length check covers them all.
  if (text.size() > 0xFFFFFFFFu || signature.size() > 0xFFFFFFFFu) return false;
  out.reserve(out.size() + 12 + text.size() * 2 + 4 * parts.values.size());
  codec::ByteWriter w(out);
  w.u32(static_cast<uint32_t>(parts.timestamp.size()));
  w.u32(static_cast<uint32_t>(signature.size()));
  w.u32(static_cast<uint32_t>(parts.values.size()));
  w.bytes(parts.timestamp);
  w.bytes(signature);
  for (std::string_view v : parts.values.span()) w.blob(v);
  return true;
}

}  // namespace bc::fusion
