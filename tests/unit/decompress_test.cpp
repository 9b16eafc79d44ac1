// The decompress request, and round trips from the run request to it.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "codec/base64.hpp"
#include "helpers.hpp"
#include "registry/registry.hpp"
#include "service/context_cache.hpp"

using namespace bc;
using bc::test::call;
using bc::test::unhex;
namespace fs = std::filesystem;

namespace {

std::string b64(std::string_view bytes) {
  std::string out;
  codec::base64_std_append(out, bytes);
  return out;
}

std::string decompress(uint64_t ctx, std::string_view packet, std::string_view root = {}) {
  std::string req = "{\"ctx_id\":" + std::to_string(ctx) + ",\"packet_b64\":\"" + b64(packet) + "\"";
  if (!root.empty()) req += ",\"registry_root\":\"" + std::string(root) + "\"";
  req += "}";
  const auto a = call(bc_fusion_decompress_json_v1, req);
  EXPECT_EQ(a.n, static_cast<int32_t>(a.bytes.size()));
  return a.bytes;
}

std::string run(uint64_t ctx, std::string_view raw, std::string_view root = {}, std::string_view extra = {}) {
  std::string req = "{\"ctx_id\":" + std::to_string(ctx) + ",\"raw_input\":\"" + std::string(raw) + "\"";
  if (!root.empty()) req += ",\"registry_root\":\"" + std::string(root) + "\"";
  req += std::string(extra) + "}";
  return call(bc_fusion_run_json_v1, req).bytes;
}

const std::string kFull = bc::test::test_data("golden/one_reading_full.bin");
const std::string kDiff = bc::test::test_data("golden/one_reading_diff.bin");
const std::string kHeart = bc::test::test_data("golden/one_reading_heartbeat.bin");

}  // namespace

TEST(Decompress, FullDiffHeartbeatAnswers) {
  const struct {
    std::string_view request, answer;
  } steps[] = {
      {R"({"ctx_id":1,"packet_b64":"PwEAAAAHGAGLz+VoAE4xLk9LLkFZdlA1V2dBfFQxPk9LLkNlbDp5R3yDM3M="})",
       R"({"__packet_meta__":{"base_cmd":63,"cmd":63,"crc16_ok":true,"secure":false,"source_aid":7,"tid":24,"timestamp_raw":1700000000000},"id":"N1","s":"OK","s1_id":"T1","s1_s":"OK","s1_u":"Cel","s1_v":0.215,"t_raw":1700000000000})"},
      {R"({"ctx_id":1,"packet_b64":"qgEAAAAHGAGLz+V7iAICejVRN64="})",
       R"({"__packet_meta__":{"base_cmd":170,"cmd":170,"crc16_ok":true,"secure":false,"source_aid":7,"tid":24,"timestamp_raw":1700000005000},"id":"N1","s":"OK","s1_id":"T1","s1_s":"OK","s1_u":"Cel","s1_v":0.2175,"t_raw":1700000005000})"},
      {R"({"ctx_id":1,"packet_b64":"fwEAAAAHGAGLz+WPEABAMw=="})",
       R"({"__packet_meta__":{"base_cmd":127,"cmd":127,"crc16_ok":true,"secure":false,"source_aid":7,"tid":24,"timestamp_raw":1700000010000},"id":"N1","s":"OK","s1_id":"T1","s1_s":"OK","s1_u":"Cel","s1_v":0.2175,"t_raw":1700000010000})"},
      {R"({"ctx_id":1,"packet_b64":"fwEAAAAHGAGLz+WPEABANA=="})",
       R"({"__packet_meta__":{"base_cmd":127,"cmd":127,"crc16_ok":false,"secure":false,"source_aid":7,"tid":24,"timestamp_raw":1700000010000},"error":"CRC16 mismatch"})"},
  };
  const size_t lengths[] = {221, 224, 224, 157};
  for (size_t i = 0; i < 4; ++i) {
    const auto a = call(bc_fusion_decompress_json_v1, steps[i].request);
    EXPECT_EQ(a.bytes, steps[i].answer);
    EXPECT_EQ(a.n, static_cast<int32_t>(lengths[i]));
  }
}

TEST(Decompress, ErrorAnswers) {
  struct Case {
    std::string request, answer;
  } cases[] = {
      {R"({"ctx_id":1})", R"({"error":"invalid_json"})"},
      {R"({"ctx_id":"1","packet_b64":""})", R"({"error":"invalid_json"})"},
      {R"({"ctx_id":1.0,"packet_b64":""})", R"({"error":"invalid_json"})"},
      {R"({"ctx_id":-1,"packet_b64":""})", R"({"error":"invalid_json"})"},
      {R"({"packet_b64":"","packet_b64":""})", R"({"error":"invalid_json"})"},
      {R"([1])", R"({"error":"invalid_json"})"},
      {R"([])", R"({"error":"invalid_json"})"},
      {R"([1,"",null,4])", R"({"error":"invalid_json"})"},
      {R"({"packet_b64":"fwEAAAAH\nGAGLz+WPEABAMw=="})", R"({"error":"invalid_packet_b64"})"},
      {R"({"packet_b64":"fwEAAAAHGAGLz+WPEABAMw"})", R"({"error":"invalid_packet_b64"})"},
      {R"({"packet_b64":"fwEAAAAHGAGLz-WPEABAMw=="})", R"({"error":"invalid_packet_b64"})"},
      {R"({"packet_b64":""})", R"({"error":"Packet too short"})"},
      {"{\"packet_b64\":\"" + b64("\x7f\x01\x00\x00") + "\"}", R"({"error":"Packet too short"})"},
      {"{\"packet_b64\":\"" + b64(std::string(11, '\0')) + "\"}", R"({"error":"Incomplete Binary Header"})"},
      {"{\"packet_b64\":\"" + b64(kHeart.substr(0, 15)) + "\"}", R"({"error":"Incomplete Binary Header"})"},
  };
  for (const auto& c : cases) {
    const auto a = call(bc_fusion_decompress_json_v1, c.request);
    EXPECT_EQ(a.bytes, c.answer) << c.request;
  }
  EXPECT_EQ(call(bc_fusion_decompress_json_v1, R"({"ctx_id":1})").n, 24);
  uint8_t out[8];
  EXPECT_EQ(bc_fusion_decompress_json_v1(bc::test::u8("{}"), 0, out, 8), 0);
  EXPECT_EQ(bc_fusion_decompress_json_v1(bc::test::u8("[1]"), 3, out, 8), -24);
}

// Requests in the senders' own form are read by a shortcut; each must answer
// as the general reader answers the same request with a space after '{'
// (which only the general reader takes). Every packet below is idempotent,
// so sending it twice to one context changes nothing between the two.
TEST(Decompress, PlainRequestsAnswerAsTheGeneralReader) {
  const std::string packets[] = {b64(kFull), b64(kDiff), b64(kHeart)};
  std::string escaped = packets[0];
  escaped.replace(escaped.find('+'), 1, "\\u002b");
  ASSERT_NE(escaped, packets[0]);
  const std::string contexts[] = {"9735", "0", "05", "9999999999999999999", "18446744073709551615",
                                  "18446744073709551616", "99999999999999999999", "5.0", "-5", "5e0", "\"9735\""};
  const std::string strings[] = {packets[0], packets[1], packets[2], escaped, "", "AAAA", "abc", "ab=c", "AA==",
                                 "AB==", packets[2].substr(0, 12), packets[2] + "\"x", "fw\\u0045AAAAH", "\xff\xfe"};
  const std::string tails[] = {"}", "} ", "}}", ",\"registry_root\":null}", ",\"ctx_id\":9735}", "]"};
  for (const std::string& ctx : contexts) {
    for (const std::string& str : strings) {
      for (const std::string& tail : tails) {
        const std::string body = "\"ctx_id\":" + ctx + ",\"packet_b64\":\"" + str + "\"" + tail;
        const auto general = call(bc_fusion_decompress_json_v1, "{ " + body);
        const auto plain = call(bc_fusion_decompress_json_v1, "{" + body);
        EXPECT_EQ(plain.bytes, general.bytes) << body;
      }
    }
  }
  // Both forms reach the same context.
  EXPECT_EQ(call(bc_fusion_decompress_json_v1, "{\"ctx_id\":9736,\"packet_b64\":\"" + packets[0] + "\"}").bytes.find("error"),
            std::string::npos);
  EXPECT_EQ(call(bc_fusion_decompress_json_v1, "{ \"ctx_id\":9736,\"packet_b64\":\"" + packets[2] + "\"}").bytes.find("error"),
            std::string::npos);
}

TEST(Decompress, CommandsAndContexts) {
  // A CRC mismatch asks for no context, whatever the command.
  const size_t before = service::context_count();
  std::string bad = kHeart;
  bad[0] = 65;
  EXPECT_NE(decompress(900, bad).find("CRC16 mismatch"), std::string::npos);
  EXPECT_EQ(service::context_count(), before);
  // An unknown command with a good CRC still creates its context.
  const uint16_t crc = bc_crc16_ccitt(bc::test::u8(bad), 14, 0x1021, 0xFFFF);
  bad[14] = static_cast<char>(crc >> 8);
  bad[15] = static_cast<char>(crc);
  EXPECT_EQ(decompress(901, bad), R"({"error":"unknown_command"})");
  EXPECT_EQ(service::context_count(), before + 1);
  // Heartbeat and diff for an unknown template.
  EXPECT_EQ(decompress(902, kHeart), R"({"error":"fusion_receive_apply_failed"})");
  EXPECT_EQ(decompress(902, kDiff), R"({"error":"fusion_receive_apply_failed"})");
  // Secure variants are folded; the CRC-8 is not checked.
  std::string full = kFull;
  full[0] = 64;
  full[full.size() - 3] ^= 0x55;
  const uint16_t c2 = bc_crc16_ccitt(bc::test::u8(full), full.size() - 2, 0x1021, 0xFFFF);
  full[full.size() - 2] = static_cast<char>(c2 >> 8);
  full[full.size() - 1] = static_cast<char>(c2);
  const std::string a = decompress(903, full);
  EXPECT_NE(a.find(R"("base_cmd":63,"cmd":64,"crc16_ok":true,"secure":true)"), std::string::npos) << a;
  EXPECT_NE(a.find(R"("s1_v":0.215)"), std::string::npos);
  EXPECT_NE(decompress(903, kHeart).find(R"("s1_v":0.215)"), std::string::npos);
}

TEST(Decompress, FullBodiesThatDoNotDecompose) {
  auto frame = [](uint8_t cmd, uint32_t aid, uint32_t tid, std::string_view body) {
    // Framed by hand: one address, timestamp 1, any body.
    std::string out;
    out.push_back(static_cast<char>(cmd));
    out.push_back(1);
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>(aid >> s));
    out.push_back(static_cast<char>(tid));
    out.append(std::string("\0\0\0\0\0\x01", 6));
    out.append(body);
    out.push_back(static_cast<char>(bc_crc8(bc::test::u8(body), body.size(), 7, 0)));
    const uint16_t crc = bc_crc16_ccitt(bc::test::u8(out), out.size(), 0x1021, 0xFFFF);
    out.push_back(static_cast<char>(crc >> 8));
    out.push_back(static_cast<char>(crc));
    return out;
  };
  EXPECT_NE(decompress(904, frame(63, 3, 24, "no bar.at all")).find(R"("id":"no bar","s":"at all")"), std::string::npos);
  const std::string invalid = decompress(904, frame(63, 3, 24, "a.b|\xFF|"));
  EXPECT_EQ(invalid.substr(invalid.size() - 2), "}}");  // only the meta object
  // A source prefix is dropped for both the signature and the fact object.
  const std::string prefixed = decompress(904, frame(63, 3, 5, "42;N1.OK.AYvP5WgA|T1>OK.Cel:yG|"));
  EXPECT_NE(prefixed.find(R"("id":"N1")"), std::string::npos);
  std::string heart = frame(127, 3, 5, "");
  EXPECT_NE(decompress(904, heart).find(R"("s1_v":0.215)"), std::string::npos);
}

// Facts of several sources through full, diff and heartbeat packets, received
// in another context; the blob survives diff and heartbeat rebuilds.
TEST(RoundTrip, SenderToReceiver) {
  const std::string facts[] = {
      "n1.OK.AYvP5WgA|t>OK.C:yG|h>OK.P:1a|&u9|@aGk",
      "n2.1.AYvP5WgA|x>1.Z:0|",
      "n1.OK.AYvP5WgB|t>OK.C:yH|h>OK.P:1a|&u9|@aGk",
      "n1.OK.AYvP5WgC|t>OK.C:yH|h>OK.P:1a|&u9|@aGk",
      "n2.1.AYvP5WgB|x>1.Z:-5|",
      "n1.WARN.AYvP5WgD|t>OK.C:yH|h>OK.P:1a|&u9|@aGk",
      "n1.OK.AYvP5WgE|t>OK.C:yH|h>OK.P:1a|&u9|@aGk",
  };
  const uint32_t aids[] = {11, 12, 11, 11, 12, 11, 11};
  std::string kinds;
  for (size_t i = 0; i < std::size(facts); ++i) {
    const std::string packet = run(910, std::to_string(aids[i]) + ";" + facts[i]);
    ASSERT_FALSE(packet.empty());
    kinds += packet[0] == 63 ? 'F' : packet[0] == 127 ? 'H' : 'D';
    const std::string got = decompress(911, packet);
    // The same fact read directly as a full packet in a fresh context.
    const std::string direct = decompress(920 + i, run(930 + i, std::to_string(aids[i]) + ";" + facts[i]));
    auto strip_meta = [](const std::string& s) { return s.substr(s.find("},") + 2); };
    EXPECT_EQ(strip_meta(got), strip_meta(direct)) << facts[i];
    if (aids[i] == 11) {
      EXPECT_NE(got.find(R"("msg":"hi")"), std::string::npos) << got;  // kept by diffs and heartbeats too
    }
  }
  EXPECT_EQ(kinds, "FFDHDFH");
}

// Templates of more than 64 readings hold more than 128 values, more than a
// diff can mark: a change below index 128 travels as a full packet, so the
// receiver stays in step; a change at 128 or above cannot be sent at all.
TEST(RoundTrip, TemplatesOfMoreThan128Values) {
  for (const int readings : {64, 65, 200}) {
    auto fact = [&](const std::string& ts, int changed, const std::string& value) {
      std::string f = "L.OK." + ts + "|";
      for (int i = 0; i < readings; ++i) f += "r" + std::to_string(i) + ">OK.C:" + (i == changed ? value : "1") + "|";
      return f;
    };
    const uint64_t send_ctx = 1200 + static_cast<uint64_t>(readings), recv_ctx = 1300 + static_cast<uint64_t>(readings);
    std::string kinds;
    const struct {
      std::string ts;
      int changed;
      std::string value;
    } steps[] = {{"AYvP5WgA", -1, ""}, {"AYvP5WgB", 3, "2"}, {"AYvP5WgC", 3, "2"}, {"AYvP5WgD", 63, "5"}};
    for (const auto& st : steps) {
      const std::string text = fact(st.ts, st.changed, st.value);
      const std::string packet = run(send_ctx, "8;" + text);
      ASSERT_FALSE(packet.empty()) << readings;
      kinds += packet[0] == 63 ? 'F' : packet[0] == 127 ? 'H' : 'D';
      const std::string got = decompress(recv_ctx, packet);
      const std::string direct = decompress(recv_ctx + 1000, run(send_ctx + 1000, "8;" + text));
      ASSERT_EQ(got.substr(got.find("},") + 2), direct.substr(direct.find("},") + 2)) << readings << " " << got;
    }
    EXPECT_EQ(kinds, readings <= 64 ? "FDHD" : "FFHF") << readings;
    if (readings == 200) {
      // Value 131 is the value token of reading 65: past what any packet but
      // a forced full one can carry, and the stored values stay as they were.
      EXPECT_EQ(run(7000, "8;" + fact("AYvP5WgE", 65, "9"))[0], '\x3f');
      EXPECT_EQ(run(7000, "8;" + fact("AYvP5WgF", 65, "7")), "");
      EXPECT_EQ(run(7000, "8;" + fact("AYvP5WgG", 65, "9"))[0], '\x7f');
    }
  }
}

TEST(RoundTrip, AcrossRestartThroughRegistryRoots) {
  const bc::test::TempDir d1, d2, d3;
  const std::string send_root = d1.str(), recv_root = d2.str();
  const std::string p1 = run(940, "5;a.AYvP5WgA|t>OK.C:1|", send_root);
  EXPECT_NE(decompress(941, p1, recv_root).find(R"("s1_v":0.0001)"), std::string::npos);
  // Both sides "restart": new contexts, state comes back from their roots.
  const std::string p2 = run(950, "5;a.AYvP5WgB|t>OK.C:2|", send_root);
  ASSERT_EQ(p2[0], '\xaa');
  EXPECT_NE(decompress(951, p2, recv_root).find(R"("s1_v":0.0002)"), std::string::npos);
  const std::string p3 = run(960, "5;a.AYvP5WgC|t>OK.C:2|", send_root);
  ASSERT_EQ(p3[0], '\x7f');
  EXPECT_NE(decompress(961, p3, recv_root).find(R"("s1_v":0.0002)"), std::string::npos);
  // One common root for sender and receiver.
  const std::string both = d3.str();
  const std::string q1 = run(970, "6;b.AYvP5WgA|t>OK.C:1|", both);
  decompress(971, q1, both);
  const std::string q2 = run(972, "6;b.AYvP5WgB|t>OK.C:3|", both);
  EXPECT_NE(decompress(973, q2, both).find(R"("s1_v":0.0003)"), std::string::npos);
}

// A diff changes the receiver's values in memory and in its registry file
// together, or neither: one whose text cannot be rebuilt (a stored signature
// without "{TS}", as a file from elsewhere may hold) changes nothing.
TEST(RoundTrip, DiffKeepsMemoryAndFileInStep) {
  const struct {
    std::string_view sig, answer, value;
  } cases[] = {
      {"N1.OK.{TS}|T1>\x01:\x01|", R"("s1_v":0.2175)", "z5"},
      {"N1.OK|T1>\x01:\x01|", R"({"error":"fusion_receive_apply_failed"})", "yG"},
  };
  uint64_t ctx = 990;
  for (const auto& c : cases) {
    const bc::test::TempDir dir;
    {
      fusion::SourceTable t;
      fusion::SourceState& src = t.get_or_create(7);
      const std::string_view values[] = {"OK.Cel", "yG"};
      src.store(src.map_signature(c.sig, 24), values);
      ASSERT_EQ(registry::registry_save(t, 7, dir.str()), 0);
    }
    EXPECT_NE(decompress(ctx, kDiff, dir.str()).find(c.answer), std::string::npos) << c.sig;
    const fusion::Values expected = {"OK.Cel", std::string(c.value)};
    const auto context = service::context_get(ctx++);
    EXPECT_EQ(context->lock()->find(7)->values_of(24), expected) << c.sig;
    fusion::SourceTable file;
    registry::registry_load(file, 7, dir.str());
    ASSERT_NE(file.find(7), nullptr);
    EXPECT_EQ(file.find(7)->values_of(24), expected) << c.sig;
  }
}

// Every single-byte change of a valid packet is a CRC mismatch or a specified
// error, never a crash and never a changed template.
TEST(RoundTrip, CorruptedPacketsAreRefused) {
  const std::string packet = run(980, "9;c.AYvP5WgA|t>OK.C:yG|u>1.Z:2|");
  decompress(981, packet);
  const std::string diff = run(980, "9;c.AYvP5WgB|t>OK.C:yH|u>1.Z:2|");
  ASSERT_EQ(diff[0], '\xaa');
  std::mt19937 rng(5);
  for (size_t at = 0; at < diff.size(); ++at) {
    for (int k = 0; k < 8; ++k) {
      std::string bad = diff;
      bad[at] = static_cast<char>(bad[at] ^ (1 + rng() % 255));
      const std::string a = decompress(981, bad);
      EXPECT_TRUE(a.find("CRC16 mismatch") != std::string::npos || a.find("\"error\"") != std::string::npos) << a;
    }
  }
  for (size_t len = 0; len < diff.size(); ++len) EXPECT_NE(decompress(981, diff.substr(0, len)).find("error"), std::string::npos);
  EXPECT_NE(decompress(981, diff).find(R"("s1_v":0.2151)"), std::string::npos);
}

// Every request in the reject folder gets the error its file name announces,
// and none of them leaves a template behind (several carry a valid full packet).
TEST(Decompress, RejectFolder) {
  size_t count = 0;
  for (const auto& entry : fs::directory_iterator(fs::path(BC_TESTDATA_DIR) / "reject")) {
    const std::string name = entry.path().filename().string();
    const std::string expect = name.substr(0, name.find("__"));
    const std::string answer = call(bc_fusion_decompress_json_v1, bc::test::slurp(entry.path())).bytes;
    EXPECT_NE(answer.find("\"error\":\"" + expect + "\"}"), std::string::npos) << name << ": " << answer;
    ++count;
  }
  EXPECT_GT(count, 0u);  // the folder was found
  const std::string heartbeat = R"({"ctx_id":4242,"packet_b64":"fwEAAAAHGAGLz+WPEABAMw=="})";
  EXPECT_EQ(call(bc_fusion_decompress_json_v1, heartbeat).bytes, R"({"error":"fusion_receive_apply_failed"})");
}
