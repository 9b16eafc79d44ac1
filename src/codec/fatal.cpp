/*
 * Writes one line naming the fault, or a default text when what is null, then aborts.
 */
#include "codec/fatal.hpp"

#include <cstdio>
#include <cstdlib>

namespace bc::codec {

void fatal(const char* what) noexcept {
  std::fprintf(stderr, "brindlecrest_tkcore: fatal: %s\n", what ? what : "internal fault");
  std::fflush(stderr);
  std::abort();
}

}  // namespace bc::codec
