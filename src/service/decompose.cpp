/*
 * Turns a raw text fact into a signature, with the timestamp and each reading's middle and value
 * cut out as slots, and collects views of what was cut. decompose_raw_input fills a
 * DecomposedInput whose views point into the input text. decomposition_blob_append then packs the
 * timestamp, the signature and the values, in that order, behind 32-bit length prefixes.
 */
#include "service/decompose.hpp"

#include <cstdint>

namespace bc::service {
namespace {

constexpr char kSlots[] = {'>', '\x01', ':', '\x01', '|'};

// Big-endian: 0x01020304 is appended as the bytes 01 02 03 04.
void put_u32(std::string& out, uint32_t v) {
  const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                     static_cast<char>(v)};
  out.append(b, 4);
}

}  // namespace

bool decompose_raw_input(std::string_view text, std::string& signature, DecomposedInput& out) {
  // Everything up to and including the first ';' is dropped; a text without ';' is read whole.
  if (const size_t semi = text.find(';'); semi != std::string_view::npos) text.remove_prefix(semi + 1);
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
  // The timestamp is whatever follows the head's last '.', so "a.b.17|..." gives the signature
  // "a.b.{TS}|" and the timestamp "17".
  scratch.append(head.data(), dot);
  scratch.append(".{TS}|");
  out.values.clear();
  out.timestamp = head.substr(dot + 1);

  std::string_view rest = text.substr(bar + 1);
  while (!rest.empty()) {
    const size_t end = rest.find('|');
    const std::string_view piece = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // Empty pieces leave no trace, so "x||y" and "x|y" give the same signature.
    if (piece.empty()) continue;
    const size_t gt = piece.find('>');
    // The last ':' splits off the value, so "k>on.C:5" yields the values "on.C" and "5", and its
    // signature part becomes "k" followed by kSlots.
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

bool decomposition_blob_append(std::string& out, std::string_view timestamp, std::string_view signature,
                               std::span<const std::string_view> values) {
  constexpr size_t kMax = 0xFFFFFFFFu;
  // Each length is written as a u32, so each must fit in 32 bits; value lengths are checked one by
  // one in the loop below.
  if (timestamp.size() > kMax || signature.size() > kMax || values.size() > kMax) return false;
  put_u32(out, static_cast<uint32_t>(timestamp.size()));
  put_u32(out, static_cast<uint32_t>(signature.size()));
  put_u32(out, static_cast<uint32_t>(values.size()));
  out.append(timestamp);
  out.append(signature);
  for (std::string_view v : values) {
    if (v.size() > kMax) return false;
    put_u32(out, static_cast<uint32_t>(v.size()));
    out.append(v);
  }
  return true;
}

}  // namespace bc::service
