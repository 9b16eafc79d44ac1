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

  // One pass per piece finds its end, its first '>' and its last ':'; pieces
  // are a few bytes long, where a library search per character costs more.
  const char* p = text.data() + bar + 1;
  const char* const end = text.data() + text.size();
  while (p < end) {
    const char* gt = nullptr;
    const char* colon = nullptr;
    const char* q = p;
    for (; q < end && *q != '|'; ++q) {
      if (*q == '>' && gt == nullptr) gt = q;
      if (*q == ':') colon = q;
    }
    const std::string_view piece(p, static_cast<size_t>(q - p));
    p = q + 1;  // past the '|', or past the end
    if (piece.empty()) continue;
    if (gt != nullptr && colon != nullptr && colon > gt) {
      out.values.push_back(std::string_view(gt + 1, static_cast<size_t>(colon - gt - 1)));
      out.values.push_back(std::string_view(colon + 1, static_cast<size_t>(q - colon - 1)));
      scratch.append(piece.data(), static_cast<size_t>(gt - piece.data()));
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
