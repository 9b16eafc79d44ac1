// bc_compress_fact_v1 under a compressor with aliases: every text fact it
// writes is valid UTF-8 and begins with the fact's source id.
#include "codec/utf8.hpp"
#include "fuzz_common.hpp"

namespace {
const uint8_t kConfig[] = {0x00, 0x00, 0x00, 0x02, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x03, 0x43, 0x65, 0x6c,
                           0x00, 0x00, 0x00, 0x01, 0x43, 0x00, 0x00, 0x00, 0x03, 0x6b, 0x50, 0x61, 0x00, 0x00, 0x00, 0x02,
                           0x6b, 0x50, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x02, 0x4f, 0x4b, 0x00, 0x00, 0x00, 0x01,
                           0x31, 0x00, 0x00, 0x00, 0x04, 0x57, 0x41, 0x52, 0x4e, 0x00, 0x00, 0x00, 0x01, 0x32};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const uint64_t h = bc_compressor_create_v1(kConfig, sizeof kConfig);
  FUZZ_CHECK(h != 0);
  const std::string text =
      fuzz::buffer_call([&](uint8_t* o, size_t cap) { return bc_compress_fact_v1(h, data, size, o, cap); });
  if (text.empty()) return 0;
  FUZZ_CHECK(bc::codec::utf8_valid(text));
  FUZZ_CHECK(size >= 4);
  const size_t id_len = (size_t{data[0]} << 24) | (size_t{data[1]} << 16) | (size_t{data[2]} << 8) | data[3];
  FUZZ_CHECK(text.compare(0, id_len, reinterpret_cast<const char*>(data) + 4, id_len) == 0);
  FUZZ_CHECK(text[id_len] == '.');
  return 0;
}
