// A line of the benchmark's record as a reader hands it over, and the
// simdjson On Demand reader of it. On Demand is compiled into its caller for
// the build's target CPU only, so it lives in a file of its own built for
// the CPUs a user picking it for speed would build for (AVX2 and BMI2); the
// rest of the benchmark stays built for any x86-64.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace bench {

// Views into the reader's buffer, valid until its next line.
struct Decoded {
  std::string_view id, state, text;
  std::string_view channel_id[6], channel_state[6], unit[6];
  double value[6] = {};
  uint64_t t_raw = 0;
};

class OnDemandReader {
 public:
  OnDemandReader();
  ~OnDemandReader();
  OnDemandReader(const OnDemandReader&) = delete;
  OnDemandReader& operator=(const OnDemandReader&) = delete;

  // Whether this CPU runs the reader (AVX2, BMI1/2, PCLMUL, LZCNT).
  static bool supported() noexcept;
  // Reads every member of one line, as a reader of this schema would; the
  // buffer holds `capacity` readable bytes from `json`, at least len plus
  // simdjson's padding.
  bool read(const char* json, size_t len, size_t capacity, Decoded& d) noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace bench
