/*
 * Reads a head's dot-separated fields, and writes and decodes the trailer pieces: text as it is, a
 * link without its scheme, and a blob in URL-safe Base64. The blob piece gets no closing '|'.
 */
#include "codec/text_fact.hpp"

#include "codec/base64.hpp"
#include "codec/utf8.hpp"

namespace bc::codec::text_fact {

HeadFields read_head(std::string_view head) noexcept {
  HeadFields h;
  const size_t d1 = head.find(kField);
  if (d1 == std::string_view::npos) return h;
  h.id = head.substr(0, d1);
  const std::string_view rest = head.substr(d1 + 1);
  const size_t d2 = rest.find(kField);
  h.state = rest.substr(0, d2);
  h.fields = 2;
  if (d2 == std::string_view::npos) return h;
  // For "s.on.17.x" the timestamp is "17", and anything after a third '.' is dropped.
  const std::string_view third = rest.substr(d2 + 1);
  h.timestamp = third.substr(0, third.find(kField));
  h.fields = 3;
  return h;
}

void extra_append(std::string& out, Extra kind, std::string_view field) {
  out.push_back(static_cast<char>(kind));
  switch (kind) {
    case Extra::Text:
      out.append(field);
      break;
    case Extra::Link:
      if (field.substr(0, kLinkScheme.size()) == kLinkScheme) field.remove_prefix(kLinkScheme.size());
      base64_url_append(out, field);
      break;
    case Extra::Blob:
      base64_url_append(out, field);
      return;  // the last piece: nothing follows it
  }
  out.push_back(kPieceEnd);
}

bool extra_decode(Extra kind, std::string_view token, std::string& field) {
  // On any failure the field is left empty.
  field.clear();
  if (kind == Extra::Text) {
    field.assign(token);
    return true;
  }
  // A link's scheme goes in first, so start marks where the decoded bytes begin, and only those
  // bytes are checked as UTF-8.
  if (kind == Extra::Link) field.assign(kLinkScheme);
  const size_t start = field.size();
  if (!base64_url_decode_append(field, token) || !utf8_valid(std::string_view(field).substr(start))) {
    field.clear();
    return false;
  }
  return true;
}

}  // namespace bc::codec::text_fact
