/*
 * Checks that the installed library's version text matches its header macro, then prints it.
 */
#include <brindlecrest_tkcore.h>
#include <stdio.h>
#include <string.h>

int main(void) {
  char v[BC_TKCORE_VERSION_BYTES];
  if (bc_tkcore_version(v, sizeof v) != 1 || strcmp(v, BC_TKCORE_VERSION_STRING) != 0) return 1;
  puts(v);
  return 0;
}
