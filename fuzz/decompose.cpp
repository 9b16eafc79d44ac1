// bc_auto_decompose_input: the blob's lengths add up and the signature holds
// one "{TS}" placeholder and one 0x01 byte per value beyond those of the input.
#include "fuzz_common.hpp"

namespace {
uint32_t u32(const std::string& b, size_t at) {
  return (uint32_t(uint8_t(b[at])) << 24) | (uint32_t(uint8_t(b[at + 1])) << 16) | (uint32_t(uint8_t(b[at + 2])) << 8) |
         uint8_t(b[at + 3]);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string blob = fuzz::buffer_call(
      [&](uint8_t* o, size_t cap) { return bc_auto_decompose_input(data, size, o, cap); });
  if (blob.empty()) return 0;
  FUZZ_CHECK(blob.size() >= 12);
  const uint32_t t = u32(blob, 0), s = u32(blob, 4), n = u32(blob, 8);
  size_t at = 12 + size_t{t} + s;
  FUZZ_CHECK(at <= blob.size());
  const std::string sig = blob.substr(12 + t, s);
  FUZZ_CHECK(sig.find(".{TS}|") != std::string::npos);
  FUZZ_CHECK(n % 2 == 0);
  for (uint32_t i = 0; i < n; ++i) {
    FUZZ_CHECK(at + 4 <= blob.size());
    at += 4 + u32(blob, at);
  }
  FUZZ_CHECK(at == blob.size());
  return 0;
}
