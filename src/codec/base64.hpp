// Base64 in the two flavours of the protocol, never mixed:
//  - standard alphabet with '=' padding (packets in JSON, stored values);
//  - URL-safe alphabet without padding (timestamps, link and blob tokens).
// Decoding is strict: wrong length, stray characters (white space included),
// non-canonical padding and non-zero leftover bits are all errors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bc::codec {

void base64_std_append(std::string& out, std::string_view bytes);
void base64_url_append(std::string& out, std::string_view bytes);
inline size_t base64_url_length(size_t n) noexcept { return (n * 4 + 2) / 3; }

// Append the decoded bytes to out; on failure out is left as it was.
bool base64_std_decode_append(std::string& out, std::string_view text);
bool base64_url_decode_append(std::string& out, std::string_view text);

// The 8-character URL-safe text of a 48-bit timestamp, and back.
void timestamp_text(uint64_t raw48, char out[8]) noexcept;
bool timestamp_decode(std::string_view text, uint8_t out[6]) noexcept;
// The same text as the 48-bit number the packet header carries.
std::optional<uint64_t> timestamp_value(std::string_view text) noexcept;

}  // namespace bc::codec
