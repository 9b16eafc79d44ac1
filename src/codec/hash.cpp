#include "codec/hash.hpp"

#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace bc::codec {
namespace {

HashKey draw_key() noexcept {
  unsigned char bytes[16];
  size_t have = 0;
  // Never blocks: early in boot, before the pool is ready, the fallback
  // below serves instead of stalling a request.
  while (have < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + have, sizeof bytes - have, GRND_NONBLOCK);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<size_t>(n);
  }
  HashKey key;
  if (have == sizeof bytes) {
    std::memcpy(&key.k0, bytes, 8);
    std::memcpy(&key.k1, bytes + 8, 8);
    return key;
  }
  // Weaker, but still unknown to a peer: the clocks, the process id and
  // where the loader placed this code and the stack.
  timespec real{}, mono{};
  ::clock_gettime(CLOCK_REALTIME, &real);
  ::clock_gettime(CLOCK_MONOTONIC, &mono);
  const HashKey mixer{static_cast<uint64_t>(real.tv_sec) * 1000000007u + static_cast<uint64_t>(real.tv_nsec),
                      static_cast<uint64_t>(mono.tv_sec) * 1000000007u + static_cast<uint64_t>(mono.tv_nsec)};
  const auto here = reinterpret_cast<uintptr_t>(&draw_key);
  const auto stack = reinterpret_cast<uintptr_t>(&real);
  key.k0 = siphash_u32<2, 4>(mixer, static_cast<uint32_t>(::getpid())) ^ here;
  key.k1 = siphash_u32<2, 4>(mixer, static_cast<uint32_t>(stack >> 4)) ^ (uint64_t{stack} << 1);
  return key;
}

}  // namespace

const HashKey& process_hash_key() noexcept {
  static const HashKey key = draw_key();
  return key;
}

}  // namespace bc::codec
