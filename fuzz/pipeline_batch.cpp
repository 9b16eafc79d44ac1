// bc_pipeline_batch_v1 with a live compressor: the response starts with the
// announced count and its entries never run past its end.
#include "fuzz_common.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const uint64_t h = [] {
    const uint8_t config[13] = {0};
    return bc_compressor_create_v1(config, sizeof config);
  }();
  std::string req(reinterpret_cast<const char*>(data), size);
  if (req.size() >= 8)
    for (int i = 0; i < 8; ++i) req[i] = static_cast<char>(h >> (56 - 8 * i));
  if (req.size() >= 24) req[20] = req[21] = req[22] = 0;  // keep registry roots short, and off disk
  if (req.size() >= 24) req[23] = 0;
  const std::string out = fuzz::buffer_call([&](uint8_t* o, size_t cap) {
    return bc_pipeline_batch_v1(reinterpret_cast<const uint8_t*>(req.data()), req.size(), o, cap);
  }, 1 << 16);
  if (out.empty()) return 0;
  FUZZ_CHECK(out.size() >= 4 && out.compare(0, 4, req, 16, 4) == 0);
  size_t at = 4;
  while (at < out.size()) {
    FUZZ_CHECK(at + 4 <= out.size());
    const uint32_t n = (uint32_t(uint8_t(out[at])) << 24) | (uint32_t(uint8_t(out[at + 1])) << 16) |
                       (uint32_t(uint8_t(out[at + 2])) << 8) | uint8_t(out[at + 3]);
    at += 4 + n;
  }
  FUZZ_CHECK(at == out.size());
  return 0;
}
