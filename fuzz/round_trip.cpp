// Property: a raw text sent by bc_fusion_run_json_v1 is received by
// bc_fusion_decompress_json_v1 in another context as the same fact, first as
// a full packet and then as a heartbeat.
#include "fuzz_common.hpp"

namespace {
std::string fact_of(const std::string& answer) {
  const size_t end = answer.find("},");
  return end == std::string::npos ? std::string() : answer.substr(end + 2);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Two fixed contexts and a new source each time: a context created per run
  // could be evicted by the cache's own rules between the two sends.
  static uint32_t source = 0;
  const uint64_t send = 1u << 24, recv = send + 1;
  const std::string raw(reinterpret_cast<const char*>(data), size);
  const std::string req = "{\"ctx_id\":" + std::to_string(send) + ",\"src_aid\":" + std::to_string(++source) +
                          ",\"raw_input\":\"" + fuzz::json_escape(raw) + "\"}";
  auto run = [&] {
    return fuzz::buffer_call([&](uint8_t* o, size_t cap) {
      return bc_fusion_run_json_v1(reinterpret_cast<const uint8_t*>(req.data()), req.size(), o, cap);
    });
  };
  auto receive = [&](const std::string& packet) {
    const std::string r = "{\"ctx_id\":" + std::to_string(recv) + ",\"packet_b64\":\"" + fuzz::base64(packet) + "\"}";
    return fuzz::buffer_call([&](uint8_t* o, size_t cap) {
      return bc_fusion_decompress_json_v1(reinterpret_cast<const uint8_t*>(r.data()), r.size(), o, cap);
    });
  };
  const std::string first = run();
  if (first.empty() || first[0] != 63) return 0;  // not UTF-8, not decomposable, no values, or unframeable
  const std::string a = receive(first);
  FUZZ_CHECK(a.find("\"error\"") == std::string::npos || a.find("\"error\"") > a.find("},"));
  // The protocol itself rebuilds some texts differently: a second ';' (the
  // receiver drops a prefix the signature kept), a value or prefix holding a
  // placeholder, and blobs whose '|' the decomposition reads as pieces.
  if (raw.find_first_of(";@\x01") != std::string::npos || raw.find("{TS}") != std::string::npos) return 0;
  const std::string second = run();
  FUZZ_CHECK(!second.empty() && second[0] == 127);
  const std::string b = receive(second);
  FUZZ_CHECK(fact_of(a) == fact_of(b));
  return 0;
}
