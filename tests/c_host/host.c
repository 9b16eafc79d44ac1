/* A plain C99 host with no Python in the process: the library must load (also
 * under LD_BIND_NOW=1) and answer through its C interface alone. */
#include <brindlecrest_tkcore.h>

#include <stdio.h>
#include <string.h>

/* Static, so both counters start at zero; main exits with 0 only while failed stays zero. */
static int passed, failed;

/* The do/while(0) makes the macro one statement even after an if. A failure prints the file, the
   line and the condition's own text, and the run goes on. */
#define CHECK(cond)                                               \
  do {                                                            \
    if (cond) {                                                   \
      ++passed;                                                   \
    } else {                                                      \
      ++failed;                                                   \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
    }                                                             \
  } while (0)

/* The C interface takes byte pointers, so text literals are cast here. */
static const uint8_t* u8(const char* s) { return (const uint8_t*)s; }

static void codecs(void) {
  char buf[BC_B62_I64_BYTES];
  /* Starting at 7, neither 0 nor 1, lets each decode check also prove that ok was written. */
  int32_t ok = 7;
  uint8_t key[BC_SESSION_KEY_BYTES];
  static const uint8_t key42[BC_SESSION_KEY_BYTES] = {
      0x73, 0x47, 0x5c, 0xb4, 0x0a, 0x56, 0x8e, 0x8d, 0xa8, 0xa0, 0x45, 0xce, 0xd1, 0x10, 0x13, 0x7e,
      0x15, 0x9f, 0x89, 0x0a, 0xc4, 0xda, 0x88, 0x3b, 0x6b, 0x17, 0xdc, 0x65, 0x1b, 0x3a, 0x80, 0x49};
  CHECK(bc_crc16_ccitt(u8("123456789"), 9, 0x1021, 0xFFFF) == 0x29B1);
  CHECK(bc_crc16_ccitt_pub(u8("123456789"), 9, 0x1021, 0) == 0x31C3);
  CHECK(bc_crc8(u8("123456789"), 9, 0x07, 0) == 0xF4);
  /* In base 62, -62 is a minus sign followed by the digits 1 and 0. */
  CHECK(bc_b62_encode_i64(-62, buf, sizeof buf) == 1 && strcmp(buf, "-10") == 0);
  CHECK(bc_b62_decode_i64("zz", &ok) == 2205 && ok == 1);
  /* A leading '+' is refused: the result is 0 and ok is set to 0. */
  CHECK(bc_b62_decode_i64("+5", &ok) == 0 && ok == 0);
  CHECK(bc_cmd_is_data(171) == 1 && bc_cmd_normalize_data(171) == 170 && bc_cmd_secure_variant(63) == 64);
  bc_derive_session_key(6, 7, key);
  CHECK(memcmp(key, key42, sizeof key) == 0);
}

static void fixed_texts(void) {
  char v[BC_TKCORE_VERSION_BYTES];
  uint8_t out[64];
  CHECK(bc_tkcore_version(v, sizeof v) == 1 && strcmp(v, "brindlecrest_tkcore/1.2.0") == 0);
  /* Empty input must standardize to the two bytes {}, fitting an out buffer of exactly 2. */
  CHECK(bc_standardize_json_v1(NULL, 0, out, 2) == 2 && memcmp(out, "{}", 2) == 0);
  CHECK(bc_transporter_send_v1(NULL, 0, NULL, 0) == -61);
  CHECK(bc_handshake_negotiate_v1(NULL, 0, out, 64) == 64);
}

static void fusion_round_trip(void) {
  static const char run[] = "{\"ctx_id\":77,\"raw_input\":\"42;node.AAAAAAAB|t1>21.5:C|\"}";
  static const char expect[] =
      "{\"__packet_meta__\":{\"base_cmd\":63,\"cmd\":63,\"crc16_ok\":true,\"secure\":false,"
      "\"source_aid\":42,\"tid\":24,\"timestamp_raw\":1},\"id\":\"node\",\"s\":\"AAAAAAAB\","
      "\"s1_id\":\"t1\",\"s1_s\":\"21\",\"s1_u\":\"5\",\"s1_v\":0.0038}";
  uint8_t packet[128];
  char request[256];
  char answer[512];
  /* sizeof run - 1 leaves out the literal's terminating NUL. */
  int32_t n = bc_fusion_run_json_v1(u8(run), sizeof run - 1, packet, sizeof packet);
  int32_t m;
  uint64_t fields[BC_HEADER_SLOTS];
  /* The first fact in context 77 must come back as a 43-byte full packet. */
  CHECK(n == 43 && packet[0] == BC_CMD_DATA_FULL);
  /* Header slots 5 and 8 must hold the 42 of the raw prefix and the timestamp 1 that the decoded
     answer also reports. */
  CHECK(bc_parse_header_min(packet, (size_t)n, fields, BC_HEADER_SLOTS) == 1 && fields[5] == 42 && fields[8] == 1);
  /* Standard Base64 of the 43 packet bytes, by hand, to stay dependency-free. */
  {
    static const char tbl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    char b64[64];
    size_t i, o = 0;
    /* Each 3 bytes become 4 characters; for 43 bytes the loop covers 42 of them in 14 groups,
       giving 56 characters. */
    for (i = 0; i + 2 < (size_t)n; i += 3) {
      unsigned v = (unsigned)packet[i] << 16 | (unsigned)packet[i + 1] << 8 | packet[i + 2];
      b64[o++] = tbl[v >> 18];
      b64[o++] = tbl[(v >> 12) & 63];
      b64[o++] = tbl[(v >> 6) & 63];
      b64[o++] = tbl[v & 63];
    }
    /* The one leftover byte gives two characters plus "==", so b64 holds 60 characters and the
       terminator, within its 64. */
    if ((size_t)n - i == 1) {
      unsigned v = (unsigned)packet[i] << 16;
      b64[o++] = tbl[v >> 18];
      b64[o++] = tbl[(v >> 12) & 63];
      b64[o++] = '=';
      b64[o++] = '=';
    } else if ((size_t)n - i == 2) {
      unsigned v = (unsigned)packet[i] << 16 | (unsigned)packet[i + 1] << 8;
      b64[o++] = tbl[v >> 18];
      b64[o++] = tbl[(v >> 12) & 63];
      b64[o++] = tbl[(v >> 6) & 63];
      b64[o++] = '=';
    }
    b64[o] = '\0';
    /* Context 78 differs from the sender's 77, so the decode has only what the packet itself
       carries. */
    sprintf(request, "{\"ctx_id\":78,\"packet_b64\":\"%s\"}", b64);
  }
  m = bc_fusion_decompress_json_v1(u8(request), strlen(request), (uint8_t*)answer, sizeof answer);
  /* The answer's length is compared without the expected literal's NUL. */
  CHECK(m == (int32_t)(sizeof expect - 1) && memcmp(answer, expect, sizeof expect - 1) == 0);
  /* The terminator is written only when the answer leaves room for it. */
  if (m > 0 && m < (int32_t)sizeof answer) {
    answer[m] = '\0';
    printf("decoded: %s\n", answer);
  }
}

static void handles(void) {
  uint64_t fs = bc_fusion_state_create_v1();
  static const uint8_t config[13] = {0};
  uint64_t c = bc_compressor_create_v1(config, sizeof config);
  /* Fusion-state and compressor handles are checked against different lower bounds. */
  CHECK(fs >= 1000000);
  CHECK(c >= 1);
  /* Freeing the same handle a second time returns 0. */
  CHECK(bc_fusion_state_free_v1(fs) == 1 && bc_fusion_state_free_v1(fs) == 0);
  CHECK(bc_compressor_free_v1(c) == 1 && bc_compressor_free_v1(c) == 0);
}

int main(void) {
  codecs();
  fixed_texts();
  fusion_round_trip();
  handles();
  printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
