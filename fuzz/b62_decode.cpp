// bc_b62_decode_i64: a decoded value encodes to a text that decodes to it again.
#include "fuzz_common.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);  // NUL-terminated by std::string
  int32_t ok = 7;
  const int64_t v = bc_b62_decode_i64(text.c_str(), &ok);
  FUZZ_CHECK(ok == 0 || ok == 1);
  if (!ok) {
    FUZZ_CHECK(v == 0);
    return 0;
  }
  char buf[BC_B62_I64_BYTES];
  FUZZ_CHECK(bc_b62_encode_i64(v, buf, sizeof buf) == 1);
  int32_t ok2 = 0;
  FUZZ_CHECK(bc_b62_decode_i64(buf, &ok2) == v && ok2 == 1);
  return 0;
}
