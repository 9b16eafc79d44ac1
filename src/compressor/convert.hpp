// Binary fact -> text fact, in one left-to-right pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "codec/text_fact.hpp"
#include "compressor/compressor.hpp"
#include "compressor/tokens.hpp"

namespace bc::compressor {

// Where convert_fact put the timestamp token in its output, and the 48-bit
// number the token stands for, so a caller that frames the fact as a packet
// need not decode the token again.
struct TimestampToken {
  size_t offset = 0;
  uint64_t raw48 = 0;
};

// Appends the text fact to out; false (out as it was) for a malformed fact.
// `units`, when given, remembers unit tokens from call to call; `marks`,
// when given, gets where the separators were written (offsets from where the
// fact starts in out; meaningful only after a true return).
bool convert_fact(const Compressor& c, std::string_view fact, std::string& out, UnitTokenCache* units = nullptr,
                  TimestampToken* timestamp = nullptr, codec::text_fact::Marks* marks = nullptr);

// The 8-character timestamp token of a timestamp value; the number it
// stands for is returned.
uint64_t timestamp_token(std::string& out, const Compressor& c, double t);

}  // namespace bc::compressor
