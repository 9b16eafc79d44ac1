// bc_compressor_create_v1 on arbitrary configurations.
#include "fuzz_common.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint64_t h = bc_compressor_create_v1(data, size);
  // A non-zero handle must free successfully; 0 means rejection and no handle.
  if (h != 0) FUZZ_CHECK(bc_compressor_free_v1(h) == 1);
  return 0;
}
