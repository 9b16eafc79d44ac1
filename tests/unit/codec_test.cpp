// Checksums, base62, command bytes, XOR, session key, Base64 and UTF-8.
#include <gtest/gtest.h>
#include <sodium.h>

#include <random>

#include "codec/base62.hpp"
#include "codec/base64.hpp"
#include "codec/crc.hpp"
#include "codec/utf8.hpp"
#include "helpers.hpp"

using namespace bc;
using bc::test::u8;

// Uses the standard check input "123456789": 0x29B1 is the well-known CRC-16 check value with
// polynomial 0x1021 and init 0xFFFF, 0x31C3 is the one with init 0, and 0xF4 is CRC-8 with
// polynomial 0x07; bc_crc16_ccitt_pub must agree with bc_crc16_ccitt for the same arguments.
TEST(Crc, CheckValues) {
  const std::string_view s = "123456789";
  EXPECT_EQ(bc_crc16_ccitt(u8(s), 9, 0x1021, 0xFFFF), 0x29B1);
  EXPECT_EQ(bc_crc16_ccitt(u8(s), 9, 0x1021, 0x0000), 0x31C3);
  EXPECT_EQ(bc_crc16_ccitt_pub(u8(s), 9, 0x1021, 0xFFFF), 0x29B1);
  EXPECT_EQ(bc_crc8(u8(s), 9, 0x07, 0x00), 0xF4);
}

// A null pointer with a nonzero length, or real data with length 0, must return the initial value
// unchanged for every polynomial, the zero polynomial included; the CRC-8 polynomial is the low
// byte of each 16-bit one, so 0x1021 gives 0x21.
TEST(Crc, EmptyOrNullGivesInit) {
  for (uint16_t poly : {0x1021, 0x8005, 0x0000}) {
    EXPECT_EQ(bc_crc16_ccitt(nullptr, 5, poly, 0xBEEF), 0xBEEF);
    EXPECT_EQ(bc_crc16_ccitt(u8("x"), 0, poly, 0x1234), 0x1234);
    EXPECT_EQ(bc_crc8(nullptr, 5, static_cast<uint8_t>(poly), 0x5A), 0x5A);
    EXPECT_EQ(bc_crc8(u8("x"), 0, static_cast<uint8_t>(poly), 0xA5), 0xA5);
  }
}

// Every fast path (sliced tables, per-call tables) against the bitwise
// definition, for random polynomials, initial values and lengths that cross
// the slicing and table-build boundaries.
TEST(Crc, FastPathsMatchBitwiseDefinition) {
  // A fixed seed makes any failure repeat with the same data, polynomials and offsets.
  std::mt19937_64 rng(42);
  // The longest length, 2999, plus the largest offset, 6, needs 3005 bytes, so 3010 keeps every
  // read in bounds.
  std::vector<uint8_t> data(3010);  // room for the unaligned starts
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  // Lengths sit on either side of 8, 16 and 64, then run up to 2999, to reach the boundaries named
  // in the comment above.
  const size_t lengths[] = {1, 2, 7, 8, 9, 15, 16, 17, 63, 64, 65, 255, 1024, 2999};
  for (int round = 0; round < 40; ++round) {
    // The first two rounds use the usual polynomials 0x1021 and 0x07, and later rounds use random
    // ones; initial values are random in every round.
    const auto poly16 = round < 2 ? uint16_t{0x1021} : static_cast<uint16_t>(rng());
    const auto init16 = static_cast<uint16_t>(rng());
    const auto poly8 = round < 2 ? uint8_t{0x07} : static_cast<uint8_t>(rng());
    const auto init8 = static_cast<uint8_t>(rng());
    for (size_t n : lengths) {
      // A fresh offset is drawn for each length, so each length meets different alignments across
      // the rounds.
      const size_t off = rng() % 7;  // unaligned starts
      ASSERT_EQ(codec::crc16(data.data() + off, n, poly16, init16),
                codec::crc16_bitwise(data.data() + off, n, poly16, init16))
          << "poly " << poly16 << " n " << n;
      ASSERT_EQ(codec::crc8(data.data() + off, n, poly8, init8), codec::crc8_bitwise(data.data() + off, n, poly8, init8))
          << "poly " << int(poly8) << " n " << n;
    }
  }
}

// The digit order is 0-9, then lowercase, then uppercase, as 61 giving "Z" and 62 giving "10"
// show; negatives take a leading '-', and INT64_MIN's last digit is one above INT64_MAX's.
TEST(Base62, Encode) {
  struct Case {
    int64_t v;
    const char* text;
  } cases[] = {{0, "0"},
               {61, "Z"},
               {62, "10"},
               {-62, "-10"},
               {3844, "100"},
               {INT64_MAX, "aZl8N0y58M7"},
               {INT64_MIN, "-aZl8N0y58M8"}};
  for (const auto& c : cases) {
    // The call must succeed at this size for every case, so the size holds INT64_MIN's 12
    // characters plus the NUL.
    char buf[BC_B62_I64_BYTES];
    ASSERT_EQ(bc_b62_encode_i64(c.v, buf, sizeof buf), 1);
    EXPECT_STREQ(buf, c.text);
    // Exactly text + NUL fits; one byte less writes nothing.
    const size_t need = std::strlen(c.text) + 1;
    char exact[BC_B62_I64_BYTES];
    // Prefilling with '#' means a failed call that wrote even a single byte, a lone NUL included,
    // would show in the comparison below.
    std::memset(exact, '#', sizeof exact);
    EXPECT_EQ(bc_b62_encode_i64(c.v, exact, need), 1);
    EXPECT_STREQ(exact, c.text);
    char tight[BC_B62_I64_BYTES];
    std::memset(tight, '#', sizeof tight);
    EXPECT_EQ(bc_b62_encode_i64(c.v, tight, need - 1), 0);
    // The whole buffer is still '#', so the short call wrote nothing at all.
    EXPECT_EQ(std::string(tight, sizeof tight), std::string(sizeof tight, '#'));
  }
  char buf[4];
  // A null buffer fails, and so does a one-byte buffer, which has room only for the NUL, even for
  // 0, whose text is a single character.
  EXPECT_EQ(bc_b62_encode_i64(0, nullptr, 10), 0);
  EXPECT_EQ(bc_b62_encode_i64(0, buf, 1), 0);
}

// Only one optional leading '-' followed by digits is accepted, and leading zeros are fine
// ("00012" is 1*62 + 2 = 64; "zz" is 35*62 + 35 = 2205); a failure returns 0 with ok set to 0.
TEST(Base62, Decode) {
  struct Case {
    const char* text;
    int64_t v;
    int32_t ok;
  } cases[] = {{"Z", 61, 1},   {"zz", 2205, 1}, {"-10", -62, 1}, {"00012", 64, 1}, {"", 0, 0},
               {"-", 0, 0},    {"1-", 0, 0},    {"+5", 0, 0},    {" 5", 0, 0},     {"--1", 0, 0},
               {"aZl8N0y58M8", INT64_MIN, 1}};  // wraps modulo 2^64
  for (const auto& c : cases) {
    // ok starts at 7, so the test sees that it is written on success and on failure alike.
    int32_t ok = 7;
    EXPECT_EQ(bc_b62_decode_i64(c.text, &ok), c.v) << c.text;
    EXPECT_EQ(ok, c.ok) << c.text;
  }
  int32_t ok = 7;
  // Null text fails and reports 0 through ok; a null ok pointer is accepted, and the value still
  // comes back.
  EXPECT_EQ(bc_b62_decode_i64(nullptr, &ok), 0);
  EXPECT_EQ(ok, 0);
  EXPECT_EQ(bc_b62_decode_i64("Z", nullptr), 61);
}

TEST(Base62, RoundTripsEveryMagnitude) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    // Shifting right by a random 0 to 63 bits gives values of every bit length, so texts of every
    // digit count make the round trip, each in both signs.
    const auto v = static_cast<int64_t>(rng() >> (rng() % 64));
    for (int64_t x : {v, -v}) {
      char buf[BC_B62_I64_BYTES];
      ASSERT_EQ(bc_b62_encode_i64(x, buf, sizeof buf), 1);
      int32_t ok = 0;
      ASSERT_EQ(bc_b62_decode_i64(buf, &ok), x);
      ASSERT_EQ(ok, 1);
    }
  }
}

// Across all 256 bytes exactly six count as data, in three pairs where the second is the first
// plus one; normalize maps each second back to its first, secure_variant maps each first to its
// second, and every other byte passes through both unchanged.
TEST(Commands, Classes) {
  for (int c = 0; c < 256; ++c) {
    const auto b = static_cast<uint8_t>(c);
    const bool data = c == 63 || c == 64 || c == 127 || c == 128 || c == 170 || c == 171;
    EXPECT_EQ(bc_cmd_is_data(b), data ? 1 : 0) << c;
    const bool secure = c == 64 || c == 128 || c == 171;
    const bool plain = c == 63 || c == 127 || c == 170;
    EXPECT_EQ(bc_cmd_normalize_data(b), secure ? c - 1 : c) << c;
    EXPECT_EQ(bc_cmd_secure_variant(b), plain ? c + 1 : c) << c;
    if (plain) {
      EXPECT_EQ(bc_cmd_normalize_data(bc_cmd_secure_variant(b)), b);
    }
  }
}

// The key is read from position (i + offset) mod key length, and each byte is also XORed with the
// offset's low five bits: 35 & 31 = 3, so offsets 35 and 3 give the same output.
TEST(Xor, OffsetKeyAndInverse) {
  const std::string payload = "The quick brown fox jumps over the lazy dog";
  const std::string key = "k3y!";
  std::string a(payload.size(), '\0'), b(payload.size(), '\0');
  bc_xor_payload(u8(payload), payload.size(), u8(key), key.size(), 35, reinterpret_cast<uint8_t*>(a.data()));
  bc_xor_payload(u8(payload), payload.size(), u8(key), key.size(), 3, reinterpret_cast<uint8_t*>(b.data()));
  EXPECT_EQ(a, b);  // only the low five bits of the offset count
  for (size_t i = 0; i < payload.size(); ++i)
    ASSERT_EQ(static_cast<uint8_t>(a[i]), static_cast<uint8_t>(payload[i] ^ key[(i + 3) % key.size()] ^ 3));
  // In place, twice, restores the payload.
  std::string c = payload;
  auto* p = reinterpret_cast<uint8_t*>(c.data());
  // Source and destination may be the same buffer; offset 200 keeps the low bits 8, and since XOR
  // undoes itself, a second pass restores the text.
  bc_xor_payload(p, c.size(), u8(key), key.size(), 200, p);
  EXPECT_NE(c, payload);
  bc_xor_payload(p, c.size(), u8(key), key.size(), 200, p);
  EXPECT_EQ(c, payload);
  // One-byte key: every byte XORed with key ^ o.
  std::string d(3, '\0');
  // With a one-byte key every index picks 0x10, and offset 1 adds 1, so each byte is XORed with
  // 0x11.
  bc_xor_payload(u8("abc"), 3, u8("\x10"), 1, 1, reinterpret_cast<uint8_t*>(d.data()));
  EXPECT_EQ(d, std::string({'a' ^ 0x11, 'b' ^ 0x11, 'c' ^ 0x11}));
}

// A null key or a key of length 0 copies the input through; a null input or length 0 leaves the
// output untouched.
TEST(Xor, DegenerateArguments) {
  std::string dst = "zzz";
  auto* o = reinterpret_cast<uint8_t*>(dst.data());
  bc_xor_payload(u8("abc"), 3, nullptr, 0, 9, o);
  EXPECT_EQ(dst, "abc");  // no key: plain copy
  dst = "zzz";
  bc_xor_payload(u8("abc"), 3, u8("k"), 0, 9, o);
  EXPECT_EQ(dst, "abc");
  dst = "zzz";
  bc_xor_payload(nullptr, 3, u8("k"), 1, 9, o);
  bc_xor_payload(u8("abc"), 0, u8("k"), 1, 9, o);
  EXPECT_EQ(dst, "zzz");
  bc_xor_payload(u8("abc"), 3, u8("k"), 1, 9, nullptr);  // must not crash
}

// The key is the SHA-256 of a * b written in decimal, with the product taken modulo 2^64: 2^32 *
// 2^32 wraps to 0, and (2^64 - 1)^2 wraps to 1.
TEST(SessionKey, HashesTheDecimalProduct) {
  struct Case {
    uint64_t a, b;
    const char* text;
  } cases[] = {{6, 7, "42"}, {4294967296ull, 4294967296ull, "0"}, {UINT64_MAX, UINT64_MAX, "1"}, {0, 5, "0"},
               {UINT64_MAX, 1, "18446744073709551615"}};
  // libsodium must be initialised before crypto_hash_sha256 computes the expected digests.
  ASSERT_GE(sodium_init(), 0);
  for (const auto& c : cases) {
    uint8_t key[32], expect[32];
    bc_derive_session_key(c.a, c.b, key);
    crypto_hash_sha256(expect, u8(c.text), std::strlen(c.text));
    EXPECT_EQ(std::memcmp(key, expect, 32), 0) << c.text;
  }
  bc_derive_session_key(1, 2, nullptr);
}

// Our Base64 against libsodium's strict decoder and encoder on random data and
// on every short text over a small alphabet (padding and leftover-bit cases).
TEST(Base64, MatchesLibsodium) {
  ASSERT_GE(sodium_init(), 0);
  std::mt19937_64 rng(3);
  // Random byte strings of 0 to 39 bytes are encoded in both variants, the padded standard one and
  // the unpadded URL-safe one, and compared with libsodium's encoder.
  for (int i = 0; i < 2000; ++i) {
    std::string bytes(rng() % 40, '\0');
    for (auto& c : bytes) c = static_cast<char>(rng());
    for (int variant : {sodium_base64_VARIANT_ORIGINAL, sodium_base64_VARIANT_URLSAFE_NO_PADDING}) {
      std::string ours;
      if (variant == sodium_base64_VARIANT_ORIGINAL) codec::base64_std_append(ours, bytes);
      else codec::base64_url_append(ours, bytes);
      // The length from sodium_base64_encoded_len includes the terminating NUL, so the buffer can
      // be read back as a C string.
      std::vector<char> theirs(sodium_base64_encoded_len(bytes.size(), variant));
      sodium_bin2base64(theirs.data(), theirs.size(), u8(bytes), bytes.size(), variant);
      ASSERT_EQ(ours, std::string(theirs.data()));
    }
  }
  // The ten characters cover both alphabets' special symbols, the padding sign and a space, so
  // invalid characters and bad padding get enumerated too.
  const char alphabet[] = {'A', 'B', 'Q', 'g', '/', '+', '-', '_', '=', ' '};
  for (size_t len = 0; len <= 5; ++len) {
    // Each length from 0 to 5 gives 10^len texts, 111111 in all, and each is decoded in both
    // variants.
    size_t combos = 1;
    for (size_t i = 0; i < len; ++i) combos *= sizeof alphabet;
    for (size_t k = 0; k < combos; ++k) {
      std::string text;
      size_t x = k;
      // k is read as a base-10 number whose digits pick the characters, so every text of this
      // length comes up exactly once.
      for (size_t i = 0; i < len; ++i, x /= sizeof alphabet) text.push_back(alphabet[x % sizeof alphabet]);
      for (int variant : {sodium_base64_VARIANT_ORIGINAL, sodium_base64_VARIANT_URLSAFE_NO_PADDING}) {
        std::vector<unsigned char> bin(8);
        size_t bin_len = 0;
        const char* end = nullptr;
        // A libsodium decode counts as success only when it consumed the whole text; with no
        // ignore set, no character is skipped.
        const bool sodium_ok = sodium_base642bin(bin.data(), bin.size(), text.data(), text.size(), nullptr, &bin_len,
                                                 &end, variant) == 0 &&
                               end == text.data() + text.size();
        std::string ours;
        const bool our_ok = variant == sodium_base64_VARIANT_ORIGINAL ? codec::base64_std_decode_append(ours, text)
                                                                      : codec::base64_url_decode_append(ours, text);
        ASSERT_EQ(our_ok, sodium_ok) << "'" << text << "' variant " << variant;
        if (our_ok) {
          ASSERT_EQ(ours, std::string(reinterpret_cast<char*>(bin.data()), bin_len));
        }
      }
    }
  }
}

// A failed decode must leave the output exactly as it was: missing padding, nonzero leftover bits
// and an embedded newline all fail, while "eUc=" appends its two bytes after "keep".
TEST(Base64, FailureLeavesOutputAlone) {
  std::string out = "keep";
  EXPECT_FALSE(codec::base64_std_decode_append(out, "eUc"));
  EXPECT_FALSE(codec::base64_std_decode_append(out, "eUd="));  // leftover bits
  EXPECT_FALSE(codec::base64_std_decode_append(out, "eU\nc="));
  EXPECT_EQ(out, "keep");
  EXPECT_TRUE(codec::base64_std_decode_append(out, "eUc="));
  EXPECT_EQ(out, "keepyG");
}

// The text is eight characters for six bytes, with no terminator; decoding accepts exactly eight
// valid characters and rejects seven characters, padding, a '+' and a ninth character.
TEST(Timestamp, TextAndBack) {
  char t[8];
  codec::timestamp_text(1700000000000ull, t);
  EXPECT_EQ(std::string(t, 8), "AYvP5WgA");
  uint8_t b[6];
  ASSERT_TRUE(codec::timestamp_decode("AYvP5XuI", b));
  EXPECT_EQ(bc::test::hex(std::string_view(reinterpret_cast<char*>(b), 6)), "01 8b cf e5 7b 88");
  for (const char* bad : {"AYvP5Xu", "AYvP5XuI=", "AYvP5Xu=", "AYvP5Xu+", "AYvP5XuIA"})
    EXPECT_FALSE(codec::timestamp_decode(bad, b)) << bad;
}

// The eight ASCII bytes before 0xFF put the bad byte after a full eight-byte run, and F4 8F BF BF
// is U+10FFFF, the last valid code point.
TEST(Utf8, Validation) {
  struct Case {
    std::string_view s;
    bool ok;
  } cases[] = {{"plain ascii text, long enough for the wide path", true},
               {"\xC3\xA9", true},
               {"\xE2\x82\xAC", true},
               {"\xF0\x9F\x98\x80", true},
               {"\xF4\x8F\xBF\xBF", true},
               {"\xC0\xAF", false},           // overlong
               {"\xE0\x80\xAF", false},       // overlong
               {"\xED\xA0\x80", false},       // surrogate
               {"\xF4\x90\x80\x80", false},   // above U+10FFFF
               {"\xC3", false},               // truncated
               {"abcdefgh\xFF", false},
               {"\x80", false}};
  // Failures print the input as hex, since its invalid bytes would not print readably.
  for (const auto& c : cases) EXPECT_EQ(codec::utf8_valid(c.s), c.ok) << bc::test::hex(c.s);
}
