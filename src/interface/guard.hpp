// What every export shares: C++ faults kept on this side of the C boundary,
// the buffer-result convention, and the thread's scratch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <new>
#include <string>
#include <string_view>

#include "codec/fatal.hpp"
#include "service/scratch.hpp"

namespace bc::interface {

// Runs f; any exception that escapes it ends the process with a diagnostic
// instead of unwinding into a C caller.
template <class F>
decltype(auto) guarded(F&& f) noexcept {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    codec::fatal("out of memory");
  } catch (const std::exception& e) {
    codec::fatal(e.what());
  } catch (...) {
    codec::fatal("unknown internal exception");
  }
}

inline std::string_view as_view(const uint8_t* p, size_t n) noexcept { return {reinterpret_cast<const char*>(p), n}; }

// The buffer-result convention: n when copied, -n when out is missing or too
// small, 0 when the result cannot be expressed as an int32_t length.
int32_t deliver(std::string_view result, uint8_t* out, size_t out_cap) noexcept;

// Runs build(scratch) on the calling thread's scratch, its result emptied, and
// delivers the result when build returns true (0 otherwise). Results are built
// there and copied out once, so steady calls allocate nothing for them; the
// scratch's trim rule then keeps one huge request from pinning its memory.
template <class Build>
int32_t with_scratch(uint8_t* out, size_t out_cap, Build&& build) noexcept {
  return guarded([&]() -> int32_t {
    service::Scratch& s = service::thread_scratch();
    s.result.clear();
    const int32_t r = build(s) ? deliver(s.result, out, out_cap) : 0;
    s.trim();
    return r;
  });
}

}  // namespace bc::interface
