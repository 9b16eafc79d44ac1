// The one way the library stops on a broken invariant: one line on stderr,
// then abort. Every layer may use it; nothing reports these as results.
#pragma once

namespace bc::codec {

[[noreturn]] void fatal(const char* what) noexcept;

}  // namespace bc::codec

// Checks an invariant the code relies on (room sized by hand before raw
// writes, counts that must agree); cheap enough to stay in release builds.
#define BC_CHECK(cond)                                                                  \
  do {                                                                                  \
    if (__builtin_expect(!(cond), 0)) ::bc::codec::fatal("check failed: " #cond);      \
  } while (0)
