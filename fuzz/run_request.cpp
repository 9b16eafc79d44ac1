// bc_fusion_run_json_v1 on arbitrary bytes: an error text, a well-formed
// packet, or 0; never anything else.
#include "fuzz_common.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string out = fuzz::buffer_call(
      [&](uint8_t* o, size_t cap) { return bc_fusion_run_json_v1(data, size, o, cap); });
  if (out.empty()) return 0;
  if (out[0] == '{') {
    FUZZ_CHECK(out == "{\"error\":\"invalid_json\"}" || out == "{\"error\":\"auto_decompose_failed\"}");
    return 0;
  }
  uint64_t f[BC_HEADER_SLOTS];
  FUZZ_CHECK(bc_parse_header_min(reinterpret_cast<const uint8_t*>(out.data()), out.size(), f, BC_HEADER_SLOTS) == 1);
  FUZZ_CHECK(f[8] == 1 && f[3] == 1);
  FUZZ_CHECK(f[0] == 63 || f[0] == 127 || f[0] == 170);
  return 0;
}
