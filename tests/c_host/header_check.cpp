// The public header as a C++ translation unit sees it.
#include <brindlecrest_tkcore.h>

#include <cstdio>

int main() {
  char v[BC_TKCORE_VERSION_BYTES];
  if (bc_tkcore_version(v, sizeof v) != 1) return 1;
  std::puts(v);
  return bc_crc8(reinterpret_cast<const uint8_t*>("123456789"), 9, 0x07, 0) == 0xF4 ? 0 : 1;
}
