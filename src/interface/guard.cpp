/*
 * Copies a result into the caller's buffer, or reports its length negated when the buffer is
 * missing or too short.
 */
#include "interface/guard.hpp"

#include <cstring>

namespace bc::interface {

int32_t deliver(std::string_view result, uint8_t* out, size_t out_cap) noexcept {
  // Results longer than INT32_MAX bytes get 0, so both n and -n always fit in an int32_t.
  if (result.size() > 2147483647u) return 0;
  const auto n = static_cast<int32_t>(result.size());
  if (out == nullptr || out_cap < result.size()) return -n;
  if (n != 0) std::memcpy(out, result.data(), result.size());
  return n;
}

}  // namespace bc::interface
