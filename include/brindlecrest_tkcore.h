/*
 * brindlecrest_tkcore - native core of the brindlecrest sensor-telemetry stack.
 *
 * A sender turns binary sensor facts into text facts (a compressor), and text
 * facts into small packets against per-source template tables (a fusion
 * context): a full packet defines a template, a heartbeat repeats its values
 * with a new time, a diff carries the changed values. A receiver turns the
 * packets back into facts as JSON. Template tables may live in registry files
 * so that both sides survive restarts.
 *
 *   binary fact --bc_compress_fact_v1--> text fact --bc_fusion_run_json_v1--> packet
 *   binary facts --bc_pipeline_batch_v1--> packets (the two steps for a batch)
 *   packet (Base64 in JSON) --bc_fusion_decompress_json_v1--> fact as JSON
 *
 * The byte layouts (binary fact, compressor configuration, packet, batch
 * request and response, state records, registry file) are summarised at each
 * function below and given in full, with examples, in docs/formats.md.
 *
 * Conventions shared by every export (read once, they are not repeated below):
 *
 *  - Byte inputs are (pointer, length) pairs; no terminating NUL is looked for.
 *    Integers inside binary records are unsigned and big-endian.
 *  - "Buffer-result" functions build their whole result internally, then:
 *      return  n  after copying the n result bytes to out (out != NULL, out_cap >= n);
 *      return -n  when out is NULL or out_cap < n: nothing is written;
 *      return  0  for a failure without a result text: nothing is written.
 *    No NUL is ever appended and bytes of out past n are left as they were.
 *    The work and its state changes happen before the buffer is looked at, so
 *    a size-probing call (out == NULL) repeats them when the call is retried:
 *    give a buffer large enough the first time where the call changes state.
 *  - Handles are 64-bit numbers; 0 never names an object and numbers are never
 *    reused. Every function may be called from any thread at any time; calls
 *    on one fusion context or state handle run one at a time.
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

/* The one place the version is written; the build, the Python package and
 * pip's metadata read it from here. */
#define BC_TKCORE_VERSION_MAJOR 1
#define BC_TKCORE_VERSION_MINOR 2
#define BC_TKCORE_VERSION_PATCH 0
#define BC_TKCORE_VERSION_STRING "brindlecrest_tkcore/1.2.0"
/** Bytes bc_tkcore_version() needs: the 25 characters and a NUL. */
#define BC_TKCORE_VERSION_BYTES 26

/*! bc_tkcore_version() :
 *  Writes the version text of the loaded library (BC_TKCORE_VERSION_STRING of
 *  the build) and a NUL to out; compare it with the macro to detect a header
 *  that does not match the library.
 * @return : 1 when written.
 *  Failure: 0, nothing written, when out is NULL or out_cap < BC_TKCORE_VERSION_BYTES. */
BC_API int32_t bc_tkcore_version(char* out, size_t out_cap);

/* ---- Checksums and base62 ------------------------------------------------- */

/*! bc_crc16_ccitt() :
 *  CRC-16 of len bytes, MSB first, no reflection, no final XOR. Packets use
 *  poly 0x1021 with init 0xFFFF (CRC-16/CCITT-FALSE; "123456789" gives 0x29B1).
 * @return : the CRC; init when data is NULL or len is 0. Cannot fail. */
BC_API uint16_t bc_crc16_ccitt(const uint8_t* data, size_t len, uint16_t poly, uint16_t init);
/*! bc_crc16_ccitt_pub() : second name of bc_crc16_ccitt(); identical behaviour. */
BC_API uint16_t bc_crc16_ccitt_pub(const uint8_t* data, size_t len, uint16_t poly, uint16_t init);
/*! bc_crc8() :
 *  CRC-8 of len bytes, MSB first, no reflection, no final XOR. Packet bodies
 *  use poly 0x07 with init 0 (CRC-8/SMBUS; "123456789" gives 0xF4).
 * @return : the CRC; init when data is NULL or len is 0. Cannot fail. */
BC_API uint8_t bc_crc8(const uint8_t* data, size_t len, uint8_t poly, uint8_t init);

/** Longest base62 text of an int64_t with its NUL ("-aZl8N0y58M8" + NUL). */
#define BC_B62_I64_BYTES 13

/*! bc_b62_encode_i64() :
 *  Writes value in base62 (digits 0-9a-zA-Z, most significant first, '-' for
 *  negatives; 0 is "0") and a NUL. BC_B62_I64_BYTES always suffice.
 * @return : 1 when written.
 *  Failure: 0, nothing written, when out is NULL, out_cap < 2 or the text and
 *  its NUL do not fit. */
BC_API int32_t bc_b62_encode_i64(int64_t value, char* out, size_t out_cap);
/*! bc_b62_decode_i64() :
 *  Reads a NUL-terminated base62 text with an optional leading '-'. Overflow
 *  wraps modulo 2^64; leading zeros are accepted.
 * @return : the value, and *ok = 1 (ok may be NULL).
 *  Failure: 0 with *ok = 0 for a NULL or empty text, a lone '-', or any
 *  character outside the alphabet. */
BC_API int64_t bc_b62_decode_i64(const char* text, int32_t* ok);

/* ---- Command bytes, payload XOR, session key ------------------------------ */

/* Byte 0 of a packet. The library sends 63, 127 and 170; the _SEC variants
 * are the same packets marked secure by a caller, and receivers fold them. */
#define BC_CMD_DATA_FULL 63
#define BC_CMD_DATA_FULL_SEC 64
#define BC_CMD_DATA_HEART 127
#define BC_CMD_DATA_HEART_SEC 128
#define BC_CMD_DATA_DIFF 170
#define BC_CMD_DATA_DIFF_SEC 171

/*! bc_cmd_is_data() :
 * @return : 1 for the six data commands (63, 64, 127, 128, 170, 171), else 0. */
BC_API int32_t bc_cmd_is_data(uint8_t cmd);
/*! bc_cmd_normalize_data() :
 * @return : the plain command for a secure one (64->63, 128->127, 171->170);
 *  any other byte unchanged. */
BC_API uint8_t bc_cmd_normalize_data(uint8_t cmd);
/*! bc_cmd_secure_variant() :
 * @return : the secure variant of a plain command (63->64, 127->128, 170->171);
 *  any other byte unchanged. */
BC_API uint8_t bc_cmd_secure_variant(uint8_t cmd);

/*! bc_xor_payload() :
 *  dst[i] = src[i] ^ key[(i + o) % key_len] ^ o with o = offset & 31, for i < len.
 *  Its own inverse; dst may equal src, and must hold len bytes.
 *  Does nothing when dst or src is NULL or len is 0; copies src unchanged when
 *  key is NULL or key_len is 0. No result. */
BC_API void bc_xor_payload(const uint8_t* src, size_t len, const uint8_t* key, size_t key_len,
                           uint8_t offset, uint8_t* dst);

#define BC_SESSION_KEY_BYTES 32
/*! bc_derive_session_key() :
 *  Writes to out (BC_SESSION_KEY_BYTES bytes) the SHA-256 of the decimal text
 *  of factor_a * factor_b, the product taken modulo 2^64.
 *  Does nothing when out is NULL. No result. */
BC_API void bc_derive_session_key(uint64_t factor_a, uint64_t factor_b, uint8_t* out);

/* ---- Compressor ----------------------------------------------------------- */

/*! bc_compressor_create_v1() :
 *  Builds an immutable compressor from a binary configuration:
 *    u32 precision (0..18)   decimals kept of each value
 *    u8  seconds_autoscale   non-zero: timestamps below 1e11 are seconds
 *    u32 U, U x (key, value) unit aliases   (a string: u32 length + UTF-8 bytes)
 *    u32 S, S x (key, value) state aliases
 *  and nothing after. Keys match without regard to ASCII case; 13 zero bytes
 *  are the plainest configuration. Receivers read values as if the precision
 *  were 4: a compressor of precision 2 sending 21.5 arrives as 0.215.
 * @return : the new handle (>= 1), to pass to bc_compress_fact_v1() and in
 *  batch requests; release it with bc_compressor_free_v1().
 *  Failure: 0 when in is NULL or the configuration is malformed (precision
 *  above 18, a string past the end or not UTF-8, trailing bytes); no handle
 *  number is drawn then. */
BC_API uint64_t bc_compressor_create_v1(const uint8_t* in, size_t in_len);
/*! bc_compressor_free_v1() :
 *  Removes the handle. Conversions already running on it finish normally.
 * @return : 1 when the handle was registered and is now removed.
 *  Failure: 0 for handle 0, an unknown or an already freed handle. */
BC_API int32_t bc_compressor_free_v1(uint64_t handle);
/*! bc_compress_fact_v1() :
 *  Converts one binary fact into a text fact. The binary fact:
 *    string source_id, string source_state, f64 timestamp (ms, or s with autoscale),
 *    u32 reading_count, reading_count x (string sensor_id, string sensor_state,
 *    f64 value, string unit), then optional strings extra_text, extra_link,
 *    extra_blob (length 0xFFFFFFFF: absent, no bytes follow), and nothing after.
 *  f64 is an IEEE 754 double, big-endian. Pure: no state changes.
 * @return : buffer-result; the text fact, e.g. "N1.OK.AYvP5WgA|T1>OK.Cel:yG|".
 *  Failure: 0 for handle 0, an unknown handle, NULL or empty input, or a
 *  malformed fact (a field past the end, text not UTF-8, trailing bytes). */
BC_API int32_t bc_compress_fact_v1(uint64_t handle, const uint8_t* in, size_t in_len,
                                   uint8_t* out, size_t out_cap);

/* ---- Packets -------------------------------------------------------------- */

/* A packet: u8 cmd, u8 N (1 in packets made here), N x u32 addresses (the last
 * is the source aid), u8 tid, 48-bit timestamp in ms, the body, u8 CRC-8 of
 * the body (poly 0x07, init 0), u16 CRC-16 of all bytes before it (0x1021,
 * 0xFFFF). Bodies: full, the text fact (maybe after "<aid>;"); heartbeat,
 * empty; diff, a change mask of ceil(values / 8) bytes, then per set bit a
 * length byte and the new value. */

/** Bytes a packet with one address adds around its body (header 13, CRCs 3). */
#define BC_PACKET_OVERHEAD 16
/** Slots bc_parse_header_min() fills: cmd, base_cmd, secure, addr_count,
 *  tid_offset, source_aid, tid, timestamp_raw, crc16_ok. */
#define BC_HEADER_SLOTS 9

/*! bc_parse_header_min() :
 *  Reads a packet header into fields[0..8] (see BC_HEADER_SLOTS). The body and
 *  the CRC-8 are not looked at; any command byte is read.
 * @return : 1 after writing the nine slots; a CRC-16 mismatch is reported in
 *  fields[8] (0), not as a failure.
 *  Failure: 0, nothing written, when data or fields is NULL, field_cap < 9,
 *  len < 5 or len < 4*N + 12. */
BC_API int32_t bc_parse_header_min(const uint8_t* data, size_t len, uint64_t* fields,
                                   size_t field_cap);

/* ---- Decomposition -------------------------------------------------------- */

/*! bc_auto_decompose_input() :
 *  Splits a text fact (an "<aid>;" prefix is dropped) into its timestamp text,
 *  its template signature ("{TS}" for the timestamp, byte 0x01 for each value)
 *  and its value texts. Pure.
 * @return : buffer-result; u32 T, u32 S, u32 N, T bytes of timestamp, S bytes
 *  of signature, then N x (u32 length + bytes).
 *  Failure: 0 for NULL or empty input, input that is not UTF-8, or a text
 *  that does not decompose. */
BC_API int32_t bc_auto_decompose_input(const uint8_t* in, size_t in_len, uint8_t* out,
                                       size_t out_cap);

/* ---- Fusion-state handles ------------------------------------------------- */

/* Template tables of the caller's own, driven without JSON and without
 * registry files; separate from the contexts the requests below use. The
 * caller frames and unframes packets itself. */

/** Longest bc_fusion_state_apply_v1() result: 10 + 16 + 128 * 256 bytes. */
#define BC_APPLY_OUTPUT_BOUND 32794

/*! bc_fusion_state_create_v1() :
 * @return : the handle of a new, empty fusion state (the first is 1000000).
 *  Cannot fail. Release it with bc_fusion_state_free_v1(). */
BC_API uint64_t bc_fusion_state_create_v1(void);
/*! bc_fusion_state_free_v1() :
 * @return : 1 when the handle was registered and is now removed; the state
 *  goes when the last call using it ends.
 *  Failure: 0 for handle 0, an unknown or an already freed handle. */
BC_API int32_t bc_fusion_state_free_v1(uint64_t handle);
/*! bc_fusion_state_seed_v1() :
 *  Replaces one source's template table with the seed record:
 *    u32 aid, u32 T, T x (u32 tid, u32 S, S signature bytes, u32 V, V x (u32 len + bytes)).
 * @return : 1 on success.
 *  Failure: 0 for handle 0, an unknown handle, NULL or empty input, or a
 *  malformed record; the state is then untouched. */
BC_API int32_t bc_fusion_state_seed_v1(uint64_t handle, const uint8_t* in, size_t in_len);
/*! bc_fusion_state_apply_v1() :
 *  Encodes one fact against the state. Apply record:
 *    u32 aid, u8 force_full, u32 S, S signature bytes, u32 V, V x (u32 len + bytes).
 * @return : buffer-result; the encoder record: u8 cmd (63, 127 or 170), u32 tid,
 *  u8 flags (0x01 new template, 0x02 values stored, 0x04 full), u32 body length,
 *  then the diff body. BC_APPLY_OUTPUT_BOUND bytes always suffice; the state
 *  changes before the buffer is looked at, so a retry encodes again.
 *  Failure: 0 for handle 0, an unknown handle, NULL or empty input, a
 *  malformed record (the state is then untouched), or a fact the encoder
 *  cannot send (a changed value at index 128 or above, or of 256 bytes or
 *  more, in a diff). */
BC_API int32_t bc_fusion_state_apply_v1(uint64_t handle, const uint8_t* in, size_t in_len,
                                        uint8_t* out, size_t out_cap);
/*! bc_fusion_state_receive_apply_v1() :
 *  Applies a heartbeat (127) or diff (170) body. Receive record:
 *    u32 aid, u8 cmd, u32 tid, u32 A, A bytes of timestamp text, u32 B, B body bytes.
 * @return : buffer-result; the rebuilt text fact.
 *  Failure: 0 for handle 0, an unknown handle, NULL or empty input, a
 *  malformed record, any other command, a template or values the state does
 *  not hold, or a bad diff body; a failed diff leaves the values untouched. */
BC_API int32_t bc_fusion_state_receive_apply_v1(uint64_t handle, const uint8_t* in,
                                                size_t in_len, uint8_t* out, size_t out_cap);

/* ---- Requests: the sending and the receiving road ------------------------ */

/* A ctx_id names a fusion context of the process, created on first use
 * (0 and 1 are the same one); a context idle for an hour is dropped, and at
 * most 2048 are kept (the least recently used goes). A registry_root names
 * the folder of the registry files (ROOT/D1D2/D3D4/<aid>.json) that keep
 * template tables across contexts and processes; absent, null, empty, or
 * holding a NUL byte, there is none. Registry files are replaced atomically
 * but not flushed to disk; files that are not regular or exceed 64 MiB are
 * not read. Request JSON is strict RFC 8259: a repeated key, a fraction in an
 * integer, invalid UTF-8 or trailing text rejects it; unknown keys are skipped. */

/*! bc_fusion_run_json_v1() :
 *  Sends one text fact. The request is a JSON object (or an array in this order)
 *    {"ctx_id": u64 = 0, "raw_input": "text fact" (required),
 *     "strategy": "" | "full" | "full_packet", "src_aid": u32 or null,
 *     "registry_root": "folder" or null}
 *  where a null src_aid takes the source from a "<aid>;" prefix of raw_input
 *  (0 without one), and "full" forces a full packet.
 * @return : buffer-result; the packet bytes, or one of the JSON texts
 *  {"error":"invalid_json"} and {"error":"auto_decompose_failed"}, which begin
 *  with '{' while a packet never does. The context and the registry are
 *  updated before the buffer is looked at, so size the buffer rather than
 *  probe: the length of raw_input + 64 bytes always suffices.
 *  Failure: 0 for NULL or empty input, a fact the encoder cannot send, a
 *  packet that cannot be framed (template id above 255), or a registry file
 *  that could not be read or saved (the source is then as its file has it). */
BC_API int32_t bc_fusion_run_json_v1(const uint8_t* in, size_t in_len, uint8_t* out,
                                     size_t out_cap);
/*! bc_fusion_relay_json_v1() : second name of bc_fusion_run_json_v1(); identical behaviour. */
BC_API int32_t bc_fusion_relay_json_v1(const uint8_t* in, size_t in_len, uint8_t* out,
                                       size_t out_cap);

/*! bc_fusion_decompress_json_v1() :
 *  Receives one packet. The request is a JSON object (or an array in this order)
 *    {"ctx_id": u64 = 0, "packet_b64": "standard Base64 with padding" (required),
 *     "registry_root": "folder" or null}
 * @return : buffer-result; the fact as compact JSON, keys in byte order:
 *    {"__packet_meta__":{"base_cmd":63,"cmd":63,"crc16_ok":true,"secure":false,
 *     "source_aid":7,"tid":24,"timestamp_raw":1700000000000},"id":"N1","s":"OK",
 *     "s1_id":"T1","s1_s":"OK","s1_u":"Cel","s1_v":0.215,"t_raw":1700000000000}
 *  with s<n>_id/_s/_u/_v per reading (value = base62 token / 10000) and
 *  geohash, url, msg when the fact had them. A failure is also an answer, an
 *  object with an "error" member: invalid_json, invalid_packet_b64,
 *  "Packet too short", "Incomplete Binary Header", "CRC16 mismatch" (with
 *  __packet_meta__), unknown_command, json_encode_failed, and
 *  fusion_receive_apply_failed: the receiver lacks the template or values of
 *  that source, which a full packet from the source repairs, or its registry
 *  file could not be read or saved.
 *  Failure: 0 only for NULL or empty input. */
BC_API int32_t bc_fusion_decompress_json_v1(const uint8_t* in, size_t in_len, uint8_t* out,
                                            size_t out_cap);

/*! bc_pipeline_batch_v1() :
 *  Compresses, fuses and frames a batch of binary facts under one hold of one
 *  context; each changed source is saved once, at the end. Request:
 *    u64 compressor handle, u64 ctx_id, u32 n, u32 L, L bytes of registry root
 *    (UTF-8; L = 0: none), then n records: u32 aid, u8 strategy (non-zero:
 *    force full), u32 F, F bytes of binary fact (see bc_compress_fact_v1()).
 * @return : buffer-result; u32 n, then per record processed u32 P + P bytes
 *  of packet, P = 0 for a record that gave no packet (a fact that does not
 *  convert, one the encoder cannot send, or a source whose registry file
 *  could not be read or saved: all its entries in the batch are then empty). A record that does not fit in the
 *  request gets an empty entry and ends the response. All records are
 *  processed before the buffer is looked at, so size the buffer rather than
 *  probe: 4 + the sum over records of (47 + 2 * t) bytes always suffice, t
 *  being the length of the record's text fact (bc_compress_fact_v1() with out
 *  NULL answers -t and changes nothing).
 *  Failure: 0 when the batch did not start: in NULL, in_len < 24, the root
 *  running past the end, or an unknown compressor handle. */
BC_API int32_t bc_pipeline_batch_v1(const uint8_t* in, size_t in_len, uint8_t* out,
                                    size_t out_cap);

/* ---- Reserved entry points ------------------------------------------------ */

/*! Reserved names. They ignore their input and answer fixed JSON texts by the
 *  buffer-result convention (never 0): "{}" for bc_standardize_json_v1, and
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
