/* Quick start: one text fact sent as a packet, then received as JSON. */
#include <brindlecrest_tkcore.h>

#include <stdio.h>
#include <string.h>

/* Standard Base64 with padding, as the receiving request carries packets. */
static size_t base64(const uint8_t* in, size_t n, char* out) {
  static const char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t o = 0;
  for (size_t i = 0; i < n; i += 3) {
    uint32_t v = (uint32_t)in[i] << 16;
    if (i + 1 < n) v |= (uint32_t)in[i + 1] << 8;
    if (i + 2 < n) v |= in[i + 2];
    out[o++] = k[v >> 18];
    out[o++] = k[(v >> 12) & 63];
    out[o++] = i + 1 < n ? k[(v >> 6) & 63] : '=';
    out[o++] = i + 2 < n ? k[v & 63] : '=';
  }
  return o;
}

int main(void) {
  /* Sender: a text fact (source N1, one temperature reading) becomes a packet. */
  const char* send = "{\"ctx_id\":1,\"raw_input\":\"N1.OK.AYvP5WgA|T1>OK.Cel:yG|\"}";
  uint8_t packet[256];
  int32_t n = bc_fusion_run_json_v1((const uint8_t*)send, strlen(send), packet, sizeof packet);
  if (n <= 0 || packet[0] == '{') { /* 0, -needed, or a JSON error text */
    fprintf(stderr, "send failed: %d\n", n);
    return 1;
  }
  uint64_t header[BC_HEADER_SLOTS];
  if (bc_parse_header_min(packet, (size_t)n, header, BC_HEADER_SLOTS) != 1) return 1;
  printf("packet: %d bytes, cmd %llu, template %llu\n", n, (unsigned long long)header[0],
         (unsigned long long)header[6]);

  /* Receiver, in a context of its own: the packet becomes the fact as JSON. */
  char receive[512];
  int len = snprintf(receive, sizeof receive, "{\"ctx_id\":2,\"packet_b64\":\"");
  len += (int)base64(packet, (size_t)n, receive + len);
  len += snprintf(receive + len, sizeof receive - (size_t)len, "\"}");
  uint8_t answer[1024];
  int32_t m = bc_fusion_decompress_json_v1((const uint8_t*)receive, (size_t)len, answer, sizeof answer - 1);
  if (m <= 0) {
    fprintf(stderr, "receive failed: %d\n", m);
    return 1;
  }
  answer[m] = '\0'; /* answers carry no NUL of their own */
  printf("fact: %s\n", (const char*)answer);
  return strstr((const char*)answer, "\"error\"") == NULL ? 0 : 1;
}
