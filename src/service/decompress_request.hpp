// The receiving road for one JSON request holding a Base64 packet.
#pragma once

#include <string>
#include <string_view>

#include "service/scratch.hpp"

namespace bc::service {

// Appends the answer (fact object, CRC mismatch answer or error object) to out.
void fusion_decompress(std::string_view request, Scratch& scratch, std::string& out);

}  // namespace bc::service
