// Keeps C++ faults on this side of the C boundary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <new>
#include <string>
#include <string_view>

namespace bc::interface {

// Writes one line to stderr and aborts; used for broken invariants and for
// memory exhaustion, which the C interface never reports as a result.
[[noreturn]] void fatal(const char* what) noexcept;

// Runs f; any exception that escapes it ends the process with a diagnostic
// instead of unwinding into a C caller.
template <class F>
decltype(auto) guarded(F&& f) noexcept {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    fatal("out of memory");
  } catch (const std::exception& e) {
    fatal(e.what());
  } catch (...) {
    fatal("unknown internal exception");
  }
}

// The buffer-result convention: n when copied, -n when out is missing or too
// small, 0 when the result cannot be expressed as an int32_t length.
int32_t deliver(std::string_view result, uint8_t* out, size_t out_cap) noexcept;

// The calling thread's result buffer, emptied; results are built here and
// copied out once, so steady-state calls allocate nothing for their result.
std::string& result_buffer() noexcept;

// deliver() of the thread's result buffer; an unusually large buffer is
// released afterwards so one huge request does not pin its memory.
int32_t deliver_result(uint8_t* out, size_t out_cap) noexcept;

}  // namespace bc::interface
