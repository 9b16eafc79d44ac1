#include "fusion/decompose.hpp"

#include <cstdint>

#include "codec/bytes.hpp"
#include "codec/utf8.hpp"

namespace bc::fusion {
namespace {

namespace tf = codec::text_fact;

constexpr char kSlots[] = {tf::kReadingName, '\x01', tf::kReadingValue, '\x01', tf::kPieceEnd};

}  // namespace

bool Decomposer::add(const tf::Piece& piece) {
  if (state_ == State::Start) {
    // The head: the text before the first '|', its timestamp after its last '.'.
    const size_t dot = piece.text.rfind(tf::kField);
    if (!piece.closed || dot == std::string_view::npos) {
      state_ = State::Failed;
      return false;
    }
    // Past the check above nothing can fail, so the signature is built
    // straight into the caller's buffer: a failure still leaves it untouched,
    // and the copy out of a scratch buffer is saved.
    state_ = State::Ok;
    signature_.clear();
    signature_.append(piece.text.data(), dot);
    signature_.append(".{TS}|");
    out_.values.clear();
    out_.timestamp = piece.text.substr(dot + 1);
    return true;
  }
  if (state_ == State::Failed) return false;
  if (piece.text.empty()) return true;
  if (piece.has_slots()) {
    out_.values.push_back(piece.middle());
    out_.values.push_back(piece.value());
    signature_.append(piece.name());
    signature_.append(kSlots, sizeof kSlots);
  } else {
    signature_.append(piece.text);
    signature_.push_back(tf::kPieceEnd);
  }
  return true;
}

bool decompose_raw_input(std::string_view text, std::string& signature, DecomposedInput& out) {
  Decomposer d(signature, out);
  tf::for_each_piece(tf::strip_source_prefix(text), [&](const tf::Piece& piece) { return d.add(piece); });
  return d.ok();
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
