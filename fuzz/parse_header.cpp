// bc_parse_header_min on arbitrary bytes: nine slots or nothing, never more.
#include "fuzz_common.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint64_t f[12];
  for (auto& x : f) x = 0xDEADBEEF;
  const int32_t r = bc_parse_header_min(data, size, f, 9);
  FUZZ_CHECK(f[9] == 0xDEADBEEF && f[10] == 0xDEADBEEF);
  if (r == 0) {
    FUZZ_CHECK(f[0] == 0xDEADBEEF);
    return 0;
  }
  FUZZ_CHECK(r == 1 && f[3] == data[1] && f[4] == 4 * f[3] + 2 && f[8] <= 1 && f[7] < (1ull << 48));
  return 0;
}
