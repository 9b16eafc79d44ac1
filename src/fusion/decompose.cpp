#include "fusion/decompose.hpp"

#include <cstdint>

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
