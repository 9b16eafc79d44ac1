// Seed, apply and receive records on one fusion state; the first byte picks.
#include "fuzz_common.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const uint64_t h = bc_fusion_state_create_v1();
  if (size == 0) return 0;
  const uint8_t* in = data + 1;
  const size_t n = size - 1;
  switch (data[0] % 3) {
    case 0:
      FUZZ_CHECK(bc_fusion_state_seed_v1(h, in, n) <= 1);
      break;
    case 1: {
      const std::string r =
          fuzz::buffer_call([&](uint8_t* o, size_t cap) { return bc_fusion_state_apply_v1(h, in, n, o, cap); },
                            BC_APPLY_OUTPUT_BOUND);
      FUZZ_CHECK(r.empty() || r.size() >= 10);
      break;
    }
    default:
      fuzz::buffer_call([&](uint8_t* o, size_t cap) { return bc_fusion_state_receive_apply_v1(h, in, n, o, cap); });
  }
  return 0;
}
