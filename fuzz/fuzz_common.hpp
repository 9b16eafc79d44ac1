// Shared checks for the fuzz targets.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "brindlecrest_tkcore.h"
#include "codec/base64.hpp"
#include "codec/json.hpp"
#include "registry/registry.hpp"

#define FUZZ_CHECK(cond)                                                        \
  do {                                                                          \
    if (!(cond)) {                                                              \
      std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                             \
    }                                                                           \
  } while (0)

namespace fuzz {

// Registry roots in fuzzed requests land in a scratch folder, never elsewhere.
inline std::string g_sandbox_dir;
inline const bool kRegistrySandboxed = [] {
  std::string tmpl = (std::filesystem::temp_directory_path() / "bc_fuzz_sandbox_XXXXXX").string();
  const char* dir = ::mkdtemp(tmpl.data());
  if (dir == nullptr) std::abort();
  g_sandbox_dir = dir;
  bc::registry::registry_set_sandbox(dir);
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(g_sandbox_dir, ec);
  });
  return true;
}();

constexpr uint8_t kCanary = 0xA5;

// Calls a buffer-result function once with a canary-filled buffer and checks
// the convention: n with nothing written past n, -n or 0 with nothing written.
// The buffer is reused and compared with memcmp: per-byte loops in the target
// would be coverage-instrumented and dominate every run.
template <class Call>
std::string buffer_call(Call&& call, size_t cap = 1 << 15) {
  static std::vector<uint8_t> buf, canary;
  if (canary.size() < cap + 64) canary.assign(cap + 64, kCanary);
  buf.assign(cap + 64, kCanary);
  const int32_t n = call(buf.data(), cap);
  if (n > 0) {
    FUZZ_CHECK(static_cast<size_t>(n) <= cap);
    FUZZ_CHECK(std::memcmp(buf.data() + n, canary.data(), cap + 64 - static_cast<size_t>(n)) == 0);
    return std::string(reinterpret_cast<char*>(buf.data()), static_cast<size_t>(n));
  }
  FUZZ_CHECK(std::memcmp(buf.data(), canary.data(), cap + 64) == 0);
  return {};
}

inline std::string json_escape(std::string_view s) {
  std::string out;
  bc::codec::json::escape_append(out, s);
  return out;
}

inline std::string base64(std::string_view in) {
  std::string out;
  bc::codec::base64_std_append(out, in);
  return out;
}

}  // namespace fuzz
