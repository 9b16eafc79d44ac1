// Binary fact -> text fact, in one left-to-right pass.
#pragma once

#include <string>
#include <string_view>

#include "compressor/compressor.hpp"
#include "compressor/tokens.hpp"

namespace bc::compressor {

// Appends the text fact to out; false (out as it was) for a malformed fact.
// `units`, when given, remembers unit tokens from call to call.
bool convert_fact(const Compressor& c, std::string_view fact, std::string& out, UnitTokenCache* units = nullptr);

// The 8-character timestamp token of a timestamp value.
void timestamp_token(std::string& out, const Compressor& c, double t);

}  // namespace bc::compressor
