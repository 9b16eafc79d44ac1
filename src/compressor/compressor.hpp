// Compressors: the immutable settings under which binary facts become text facts.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "fusion/state.hpp"

namespace bc::compressor {

using AliasMap = std::unordered_map<std::string, std::string, fusion::StringHash, std::equal_to<>>;

struct Compressor {
  AliasMap unit_aliases;   // keys ASCII lower-cased
  AliasMap state_aliases;  // keys ASCII lower-cased
  int64_t scale = 1;       // 10^precision
  bool seconds_autoscale = false;
};

// Parses a binary configuration; nullptr when it is rejected.
std::unique_ptr<Compressor> compressor_parse(std::string_view config);

}  // namespace bc::compressor
