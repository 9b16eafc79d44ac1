// Checks the Google Benchmark cases make once before their timed loops.
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace bench {

// A case times only the answer it is named for. Checked once before the timed
// loop: false marks the case failed, and the caller returns.
inline bool answers(benchmark::State& state, bool ok, const char* what) {
  if (!ok) state.SkipWithError(what);
  return ok;
}

// A run request's answer: a packet, whose first byte is its command.
inline bool is_packet(int32_t n, const uint8_t* out, uint8_t cmd) { return n > 0 && out[0] == cmd; }

// A batch response of n bytes in which every record produced a packet.
inline bool all_packets(int32_t n, const uint8_t* out) {
  if (n < 4) return false;
  const auto end = static_cast<size_t>(n);
  size_t at = 4;
  while (at + 4 <= end) {
    const size_t len = (size_t{out[at]} << 24) | (size_t{out[at + 1]} << 16) | (size_t{out[at + 2]} << 8) | out[at + 3];
    if (len == 0) return false;
    at += 4 + len;
  }
  return at == end;
}

// A decompress request's answer: a fact object, not an error object.
inline bool is_fact(int32_t n, const uint8_t* out) {
  return n > 0 && std::string_view(reinterpret_cast<const char*>(out), static_cast<size_t>(n)).find(
                      "\"__packet_meta__\"") != std::string_view::npos;
}

}  // namespace bench
