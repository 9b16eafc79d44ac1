#include "fusion/decompose.hpp"

#include <cstdint>

#include "codec/bytes.hpp"
#include "codec/utf8.hpp"

namespace bc::fusion {
namespace {

constexpr char kSlots[] = {'>', '\x01', ':', '\x01', '|'};

}  // namespace

bool decompose_raw_input(std::string_view text, std::string& signature, DecomposedInput& out) {
  text = strip_source_prefix(text);
  const size_t bar = text.find('|');
  if (bar == std::string_view::npos) return false;
  const std::string_view head = text.substr(0, bar);
  const size_t dot = head.rfind('.');
  if (dot == std::string_view::npos) return false;

  // Past the two checks above nothing can fail, so the signature is built
  // straight into the caller's buffer: a failure still leaves it untouched,
  // and the copy out of a scratch buffer is saved.
  std::string& scratch = signature;
  scratch.clear();
  scratch.append(head.data(), dot);
  scratch.append(".{TS}|");
  out.values.clear();
  out.timestamp = head.substr(dot + 1);

  std::string_view rest = text.substr(bar + 1);
  while (!rest.empty()) {
    const size_t end = rest.find('|');
    const std::string_view piece = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (piece.empty()) continue;
    const size_t gt = piece.find('>');
    const size_t colon = gt == std::string_view::npos ? gt : piece.rfind(':');
    if (gt != std::string_view::npos && colon != std::string_view::npos && colon > gt) {
      out.values.push_back(piece.substr(gt + 1, colon - gt - 1));
      out.values.push_back(piece.substr(colon + 1));
      scratch.append(piece.data(), gt);
      scratch.append(kSlots, sizeof kSlots);
    } else {
      scratch.append(piece);
      scratch.push_back('|');
    }
  }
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
