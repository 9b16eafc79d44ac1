// The per-thread scratch: every buffer a call reuses lives here, so steady
// calls allocate nothing, and one rule bounds what a thread keeps afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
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

// A source whose changes could not be stored, and the errno of its save.
struct SaveFailure {
  uint32_t aid;
  int err;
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
  codec::text_fact::Marks marks;  // where the converter cut the text
  std::vector<uint32_t> aids;
  // A batch's records as (aid, where its entry starts in the answer).
  std::vector<std::pair<uint32_t, size_t>> entries;
  // The sources whose saves failed in the last call on this thread.
  std::vector<SaveFailure> save_failures;

  void trim() noexcept;
};

// The calling thread's scratch.
Scratch& thread_scratch() noexcept;

}  // namespace bc::service
