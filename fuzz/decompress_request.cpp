// bc_fusion_decompress_json_v1 on arbitrary bytes, and on the bytes as a packet.
#include "fuzz_common.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string out = fuzz::buffer_call(
      [&](uint8_t* o, size_t cap) { return bc_fusion_decompress_json_v1(data, size, o, cap); });
  FUZZ_CHECK(size == 0 || (!out.empty() && out.front() == '{' && out.back() == '}'));
  // The same bytes as a packet, wrapped in a valid request.
  const std::string req = "{\"ctx_id\":77,\"packet_b64\":\"" +
                          fuzz::base64(std::string_view(reinterpret_cast<const char*>(data), size)) + "\"}";
  out = fuzz::buffer_call([&](uint8_t* o, size_t cap) {
    return bc_fusion_decompress_json_v1(reinterpret_cast<const uint8_t*>(req.data()), req.size(), o, cap);
  });
  FUZZ_CHECK(!out.empty() && out.front() == '{' && out.back() == '}');
  return 0;
}
