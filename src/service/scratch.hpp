// The per-thread scratch: every buffer a call reuses lives here, so steady
// calls allocate nothing, and one rule bounds what a thread keeps afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "compressor/tokens.hpp"
#include "fusion/decompose.hpp"
#include "service/fact_object.hpp"

namespace bc::service {

// What both roads reuse from call to call.
struct FusionBuffers {
  std::string signature;
  fusion::DecomposedInput parts;
  std::string rebuilt;
  std::vector<std::string_view> values;
  std::string packed;
};

// After a call, a buffer that grew past this is given back.
inline constexpr size_t kScratchKeepBytes = size_t{1} << 20;

struct Scratch {
  std::string result;  // every answer is built here and copied out once
  std::string packet;  // a decoded packet
  std::string text;    // a converted text fact
  std::string body;    // a full packet's body
  FusionBuffers fusion;
  FactObject fact;
  compressor::UnitTokenCache units;
  std::vector<uint32_t> aids;

  void trim() noexcept;
};

// The calling thread's scratch.
Scratch& thread_scratch() noexcept;

}  // namespace bc::service
