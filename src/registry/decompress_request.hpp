// The receiving road for one JSON request holding a Base64 packet.
#pragma once

#include <string>
#include <string_view>

namespace bc::registry {

// Appends the answer (fact object, CRC mismatch answer or error object).
void fusion_decompress(std::string_view request, std::string& out);

}  // namespace bc::registry
