#include "interface/guard.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace bc::interface {

void fatal(const char* what) noexcept {
  std::fprintf(stderr, "brindlecrest_tkcore: fatal: %s\n", what ? what : "internal fault");
  std::fflush(stderr);
  std::abort();
}

int32_t deliver(std::string_view result, uint8_t* out, size_t out_cap) noexcept {
  if (result.size() > 2147483647u) return 0;
  const auto n = static_cast<int32_t>(result.size());
  if (out == nullptr || out_cap < result.size()) return -n;
  if (n != 0) std::memcpy(out, result.data(), result.size());
  return n;
}

namespace {
thread_local std::string t_result;
}

std::string& result_buffer() noexcept {
  t_result.clear();
  return t_result;
}

int32_t deliver_result(uint8_t* out, size_t out_cap) noexcept {
  const int32_t r = deliver(t_result, out, out_cap);
  if (t_result.capacity() > (size_t{1} << 20)) std::string().swap(t_result);
  return r;
}

}  // namespace bc::interface
