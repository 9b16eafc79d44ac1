/* Quick start: one text fact through the sending and the receiving road. */
#include <brindlecrest_tkcore.h>

#include <stdio.h>
#include <string.h>

int main(void) {
  const char* request = "{\"ctx_id\":1,\"raw_input\":\"N1.OK.AYvP5WgA|T1>OK.Cel:yG|\"}";
  uint8_t packet[256];
  uint64_t header[BC_HEADER_SLOTS];
  int32_t n = bc_fusion_run_json_v1((const uint8_t*)request, strlen(request), packet, sizeof packet);
  if (n <= 0 || packet[0] == '{') {
    fprintf(stderr, "run failed: %d\n", n);
    return 1;
  }
  if (bc_parse_header_min(packet, (size_t)n, header, BC_HEADER_SLOTS) != 1) return 1;
  printf("packet: %d bytes, cmd %llu, source %llu, template %llu, crc ok %llu\n", n,
         (unsigned long long)header[0], (unsigned long long)header[5], (unsigned long long)header[6],
         (unsigned long long)header[8]);
  return 0;
}
