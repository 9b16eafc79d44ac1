/*
 * brindlecrest_tkcore - native core of the brindlecrest sensor-telemetry stack.
 *
 * Conventions shared by every export (read once, they are not repeated below):
 *
 *  - Byte inputs are (pointer, length) pairs; no terminating NUL is looked for.
 *  - "Buffer-result" functions build their whole result internally, then:
 *      return  n  after copying the n result bytes to out (out != NULL, out_cap >= n);
 *      return -n  when out is NULL or out_cap < n: nothing is written;
 *      return  0  for a failure without a result text: nothing is written.
 *    No NUL is ever appended and bytes of out past n are left as they were.
 *    The work and its state changes happen before the buffer is looked at, so
 *    a size-probing call (out == NULL) repeats them when the call is retried.
 *  - Handles are 64-bit numbers; 0 never names an object and numbers are never
 *    reused. Every function may be called from any thread at any time.
 *  - No exception crosses this interface. A broken internal invariant or memory
 *    exhaustion terminates the process after one line on stderr.
 */
#ifndef BRINDLECREST_TKCORE_H_INCLUDED
#define BRINDLECREST_TKCORE_H_INCLUDED

#include <stddef.h>
#include <stdint.h>

#if defined(BC_TKCORE_BUILDING)
#  define BC_API __attribute__((visibility("default")))
#else
#  define BC_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Version -------------------------------------------------------------- */

#define BC_TKCORE_VERSION_MAJOR 1
#define BC_TKCORE_VERSION_MINOR 2
#define BC_TKCORE_VERSION_PATCH 0
#define BC_TKCORE_VERSION_STRING "brindlecrest_tkcore/1.2.0"
/** Bytes bc_tkcore_version() needs: the 25 characters and a NUL. */
#define BC_TKCORE_VERSION_BYTES 26

/** Writes BC_TKCORE_VERSION_STRING and a NUL.
 *  @return 1 when written; 0 (nothing written) when out is NULL or out_cap < 26. */
BC_API int32_t bc_tkcore_version(char* out, size_t out_cap);

/* ---- Checksums and base62 ------------------------------------------------- */

/** CRC-16, MSB first, no reflection, no final XOR; poly 0x1021 with init 0xFFFF is
 *  CRC-16/CCITT-FALSE. @return init when data is NULL or len is 0. */
BC_API uint16_t bc_crc16_ccitt(const uint8_t* data, size_t len, uint16_t poly, uint16_t init);
/** Second name of bc_crc16_ccitt; identical behaviour. */
BC_API uint16_t bc_crc16_ccitt_pub(const uint8_t* data, size_t len, uint16_t poly, uint16_t init);
/** CRC-8, MSB first, no reflection, no final XOR; poly 0x07 with init 0 is
 *  CRC-8/SMBUS. @return init when data is NULL or len is 0. */
BC_API uint8_t bc_crc8(const uint8_t* data, size_t len, uint8_t poly, uint8_t init);

/** Longest base62 text of an int64_t with its NUL ("-aZl8N0y58M8" + NUL). */
#define BC_B62_I64_BYTES 13

/** Writes value in base62 (digits 0-9a-zA-Z, '-' for negatives) and a NUL.
 *  @return 1 when written; 0 (nothing written) when out is NULL, out_cap < 2 or
 *  the text and its NUL do not fit. */
BC_API int32_t bc_b62_encode_i64(int64_t value, char* out, size_t out_cap);
/** Reads a NUL-terminated base62 text with an optional leading '-'. Overflow
 *  wraps modulo 2^64; leading zeros are accepted.
 *  @return the value, with *ok = 1 (ok may be NULL); 0 with *ok = 0 for a NULL
 *  or empty text, a lone '-', or any character outside the alphabet. */
BC_API int64_t bc_b62_decode_i64(const char* text, int32_t* ok);

/* ---- Command bytes, payload XOR, session key ------------------------------ */

#define BC_CMD_DATA_FULL 63
#define BC_CMD_DATA_FULL_SEC 64
#define BC_CMD_DATA_HEART 127
#define BC_CMD_DATA_HEART_SEC 128
#define BC_CMD_DATA_DIFF 170
#define BC_CMD_DATA_DIFF_SEC 171

/** @return 1 for the six data commands (63, 64, 127, 128, 170, 171), else 0. */
BC_API int32_t bc_cmd_is_data(uint8_t cmd);
/** @return the plain command for a secure one (64->63, 128->127, 171->170); any
 *  other byte unchanged. */
BC_API uint8_t bc_cmd_normalize_data(uint8_t cmd);
/** @return the secure variant of a plain command (63->64, 127->128, 170->171);
 *  any other byte unchanged. */
BC_API uint8_t bc_cmd_secure_variant(uint8_t cmd);

/** dst[i] = src[i] ^ key[(i + o) % key_len] ^ o with o = offset & 31. Its own
 *  inverse; dst may equal src. Does nothing when dst is NULL or src is NULL or
 *  len is 0; copies src unchanged when key is NULL or key_len is 0. */
BC_API void bc_xor_payload(const uint8_t* src, size_t len, const uint8_t* key, size_t key_len,
                           uint8_t offset, uint8_t* dst);

#define BC_SESSION_KEY_BYTES 32
/** Writes SHA-256 of the decimal text of factor_a * factor_b (mod 2^64) to the 32
 *  bytes at out. Does nothing when out is NULL. */
BC_API void bc_derive_session_key(uint64_t factor_a, uint64_t factor_b, uint8_t* out);

/* ---- Compressor ----------------------------------------------------------- */

/** @return a new compressor handle (>= 1) from a binary configuration, or 0 when
 *  the configuration is rejected (no handle number is drawn then). */
BC_API uint64_t bc_compressor_create_v1(const uint8_t* in, size_t in_len);
/** @return 1 when the compressor was registered and is now removed, else 0.
 *  Conversions already running on it finish normally. */
BC_API int32_t bc_compressor_free_v1(uint64_t handle);
/** Converts a binary fact into a text fact. Buffer-result; 0 for handle 0, an
 *  unknown handle, NULL/empty input or a malformed fact. */
BC_API int32_t bc_compress_fact_v1(uint64_t handle, const uint8_t* in, size_t in_len,
                                   uint8_t* out, size_t out_cap);

/* ---- Packets -------------------------------------------------------------- */

/** Bytes a packet with one address adds around its body (header 13, CRCs 3). */
#define BC_PACKET_OVERHEAD 16
/** Slots bc_parse_header_min() fills: cmd, base_cmd, secure, addr_count,
 *  tid_offset, source_aid, tid, timestamp_raw, crc16_ok. */
#define BC_HEADER_SLOTS 9

/** Reads a packet header into fields[0..8]; a CRC-16 mismatch is reported in
 *  fields[8], not as a failure. The body and CRC-8 are not looked at.
 *  @return 1 after writing the nine slots; 0 (nothing written) when data or
 *  fields is NULL, len < 5, len < 4*N + 12 or field_cap < 9. */
BC_API int32_t bc_parse_header_min(const uint8_t* data, size_t len, uint64_t* fields,
                                   size_t field_cap);

/* ---- Decomposition -------------------------------------------------------- */

/** Splits a raw text fact into timestamp text, template signature and value
 *  texts, as the blob: u32 T, u32 S, u32 N (big-endian), T bytes, S bytes, then N
 *  entries (u32 length + bytes). Buffer-result; 0 for NULL/empty or non-UTF-8
 *  input and for a text that does not decompose. */
BC_API int32_t bc_auto_decompose_input(const uint8_t* in, size_t in_len, uint8_t* out,
                                       size_t out_cap);

/* ---- Fusion-state handles ------------------------------------------------- */

/** Longest bc_fusion_state_apply_v1() result: 10 + 16 + 128 * 256 bytes. */
#define BC_APPLY_OUTPUT_BOUND 32794

/** @return the handle of a new, empty fusion state (first handle 1000000). */
BC_API uint64_t bc_fusion_state_create_v1(void);
/** @return 1 when the handle was registered and is now removed, else 0. */
BC_API int32_t bc_fusion_state_free_v1(uint64_t handle);
/** Replaces one source's template table with the seed record.
 *  @return 1 on success; 0 for handle 0, an unknown handle, NULL/empty input or
 *  a malformed record (the state is then untouched). */
BC_API int32_t bc_fusion_state_seed_v1(uint64_t handle, const uint8_t* in, size_t in_len);
/** Encodes one fact (apply record) and answers the 10-byte encoder record plus
 *  any diff body. Buffer-result; the state changes before the buffer is looked
 *  at, so a retry encodes again. BC_APPLY_OUTPUT_BOUND bytes always suffice. */
BC_API int32_t bc_fusion_state_apply_v1(uint64_t handle, const uint8_t* in, size_t in_len,
                                        uint8_t* out, size_t out_cap);
/** Applies a heartbeat (127) or diff (170) body (receive record) and answers the
 *  rebuilt text fact. Buffer-result; 0 on any failure. */
BC_API int32_t bc_fusion_state_receive_apply_v1(uint64_t handle, const uint8_t* in,
                                                size_t in_len, uint8_t* out, size_t out_cap);

/* ---- Requests: the sending and the receiving road ------------------------ */

/* A registry_root names the folder of the registry files that keep template
 * tables across contexts and processes; absent, null, empty, or holding a NUL
 * byte, there is none. Registry files are replaced atomically but not flushed
 * to disk; files that are not regular or exceed 64 MiB are not read. */

/** Runs one JSON request {ctx_id, raw_input, strategy, src_aid, registry_root}
 *  (object or array form) and answers the packet bytes, or the JSON texts
 *  {"error":"invalid_json"} / {"error":"auto_decompose_failed"}, which begin with
 *  '{' while a packet never does. Buffer-result; 0 for NULL/empty input, an
 *  encoder failure, or a packet that cannot be framed. The fusion context and the
 *  registry are updated before the buffer is looked at. */
BC_API int32_t bc_fusion_run_json_v1(const uint8_t* in, size_t in_len, uint8_t* out,
                                     size_t out_cap);
/** Second name of bc_fusion_run_json_v1; identical behaviour. */
BC_API int32_t bc_fusion_relay_json_v1(const uint8_t* in, size_t in_len, uint8_t* out,
                                       size_t out_cap);

/** Receives one JSON request {ctx_id, packet_b64, registry_root} and answers the
 *  fact as compact JSON with a "__packet_meta__" member, or a JSON error object.
 *  Buffer-result; 0 for NULL/empty input. */
BC_API int32_t bc_fusion_decompress_json_v1(const uint8_t* in, size_t in_len, uint8_t* out,
                                            size_t out_cap);

/** Compresses, fuses and frames a batch of binary facts under one context lock.
 *  Buffer-result: u32 n, then per processed record u32 length + packet (length 0
 *  for a record that gave no packet). 0 when the batch did not start (input
 *  shorter than 24 bytes, registry root running past the end, unknown
 *  compressor). All records are processed before the buffer is looked at. */
BC_API int32_t bc_pipeline_batch_v1(const uint8_t* in, size_t in_len, uint8_t* out,
                                    size_t out_cap);

/* ---- Reserved entry points ------------------------------------------------ */

/** Ignore their input and answer fixed JSON texts by the buffer-result
 *  convention (never 0): "{}" for bc_standardize_json_v1, and
 *  {"ok":false,"error":"<name>_not_implemented"} for the six others. */
BC_API int32_t bc_standardize_json_v1(const uint8_t* in, size_t in_len, uint8_t* out,
                                      size_t out_cap);
BC_API int32_t bc_handshake_negotiate_v1(const uint8_t* in, size_t in_len, uint8_t* out,
                                         size_t out_cap);
BC_API int32_t bc_node_dispatch_json_v1(const uint8_t* in, size_t in_len, uint8_t* out,
                                        size_t out_cap);
BC_API int32_t bc_node_ensure_id_json_v1(const uint8_t* in, size_t in_len, uint8_t* out,
                                         size_t out_cap);
BC_API int32_t bc_node_transmit_json_v1(const uint8_t* in, size_t in_len, uint8_t* out,
                                        size_t out_cap);
BC_API int32_t bc_transporter_listen_v1(const uint8_t* in, size_t in_len, uint8_t* out,
                                        size_t out_cap);
BC_API int32_t bc_transporter_send_v1(const uint8_t* in, size_t in_len, uint8_t* out,
                                      size_t out_cap);

#ifdef __cplusplus
}
#endif

#endif /* BRINDLECREST_TKCORE_H_INCLUDED */
