// The whole road as a deployment runs it: a fleet of sensor sources whose
// facts are compressed, fused and framed in batches on the sending side, then
// received one packet at a time by a remote receiver with its own registry,
// and every decoded fact checked against what was sent.
//
// Uses only the public header and the shared library.
#include <brindlecrest_tkcore.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <sys/vfs.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Defaults for a run; parse_options only accepts values from 1 to 100000 for each of the three
// fields.
struct Options {
  int sources = 200;
  int rounds = 50;
  unsigned seed = 1;
};

void usage() {
  std::puts(
      "usage: bc_demo [--sources N] [--rounds N] [--seed N]\n"
      "\n"
      "Simulates a fleet of sensor sources (6 readings each: temperatures, pressures,\n"
      "humidities and states, values on a quantised random walk) and runs every fact\n"
      "through the library: compression and fusion into packets with bc_pipeline_batch_v1\n"
      "(registry in a temporary directory), then reception by a separate context with\n"
      "its own registry through bc_fusion_decompress_json_v1. Halfway through, the\n"
      "receiver drops its in-memory templates and recovers them from its registry files.\n"
      "Every decoded fact is compared with the fact that was sent.\n"
      "\n"
      "  --sources N   number of sources (default 200)\n"
      "  --rounds N    facts per source (default 50)\n"
      "  --seed N      random seed (default 1)");
}

// Reads flag/value pairs. Any argument other than --help or -h must be followed by a value, and a
// later flag overrides an earlier one. An unknown flag, a missing value or a bad number returns
// false, and main then prints usage and exits with 2.
bool parse_options(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--help" || a == "-h") {
      usage();
      std::exit(0);
    }
    if (i + 1 >= argc) return false;
    const std::string_view v = argv[++i];
    long n = 0;
    const auto r = std::from_chars(v.data(), v.data() + v.size(), n);
    // The r.ptr test rejects trailing characters: "12x" parses 12 but stops before the x, so it
    // fails. "0" fails the lower bound.
    if (r.ec != std::errc() || r.ptr != v.data() + v.size() || n < 1 || n > 100000) return false;
    if (a == "--sources") o.sources = static_cast<int>(n);
    else if (a == "--rounds") o.rounds = static_cast<int>(n);
    else if (a == "--seed") o.seed = static_cast<unsigned>(n);
    else return false;
  }
  return true;
}

// ---- binary records -------------------------------------------------------

void put_u32(std::string& b, uint32_t v) {
  // Big-endian, most significant byte first: 258 becomes 00 00 01 02. read_u32 reads it back the
  // same way.
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<char>(v >> s));
}
void put_u64(std::string& b, uint64_t v) {
  for (int s = 56; s >= 0; s -= 8) b.push_back(static_cast<char>(v >> s));
}
// Writes the double's IEEE bit pattern as a big-endian u64. memcpy copies the bits without
// breaking aliasing rules.
void put_f64(std::string& b, double d) {
  uint64_t v;
  std::memcpy(&v, &d, 8);
  put_u64(b, v);
}
// Length-prefixed string: a u32 byte count, then the bytes themselves.
void put_str(std::string& b, std::string_view s) {
  put_u32(b, static_cast<uint32_t>(s.size()));
  b.append(s);
}

// ---- the simulated fleet ----------------------------------------------------

struct Sensor {
  const char* id;
  const char* unit;       // as the device reports it
  const char* unit_sent;  // the unit part after the compressor's aliases
  // value walks between low and high, one step at a time (see step).
  double value, step, low, high;
};

struct Source {
  uint32_t aid;
  std::string name;
  std::vector<Sensor> sensors;
  // One state per sensor, indexed like sensors.
  std::vector<std::string> states;  // per reading, as reported
};

// Used both by compressor_config, so the compressor rewrites these states, and by alias_state, so
// expected_json predicts the rewritten text. The two must stay in step.
constexpr const char* kStateAlias[][2] = {{"OK", "1"}, {"WARN", "2"}};

// Returns the alias of a known state, otherwise the state unchanged.
std::string alias_state(const std::string& s) {
  for (const auto& a : kStateAlias)
    if (s == a[0]) return a[1];
  return s;
}

// Layout: a u32 decimal count, one flag byte, a u32 count of unit alias pairs and the pairs, then
// a u32 count of state alias pairs and the pairs. Each pair is two length-prefixed strings.
std::string compressor_config() {
  std::string c;
  put_u32(c, 4);  // four decimals: the receiver reads values at this scale
  c.push_back(1);  // seconds_autoscale
  const char* units[][2] = {{"cel", "C"}, {"kpa", "kP"}, {"%rh", "H"}};
  put_u32(c, 3);
  for (const auto& u : units) {
    put_str(c, u[0]);
    put_str(c, u[1]);
  }
  put_u32(c, 2);
  for (const auto& s : kStateAlias) {
    put_str(c, s[0]);
    put_str(c, s[1]);
  }
  return c;
}

// aid is 1000 + 7919·i, so source 2 gets 16838. Even i = 99999 gives 791,893,081, which fits in
// u32, so ids stay distinct. Each source draws three jitter values in order, so the fleet depends
// only on the seed. Every state starts as OK.
std::vector<Source> make_fleet(int count, std::mt19937& rng) {
  std::vector<Source> fleet;
  std::uniform_real_distribution<double> jitter(-3, 3);
  for (int i = 0; i < count; ++i) {
    Source s;
    s.aid = 1000 + static_cast<uint32_t>(i) * 7919u;
    s.name = "node" + std::to_string(i);
    s.sensors = {{"t1", "Cel", "C", std::round(21 + jitter(rng)), 0.5, -20, 60},
                 {"t2", "Cel", "C", std::round(24 + jitter(rng)), 0.5, -20, 60},
                 {"p1", "kPa", "kP", 101.3, 0.1, 90, 110},
                 {"p2", "kPa", "kP", 99.8, 0.1, 90, 110},
                 {"h1", "%RH", "H", std::round(45 + jitter(rng)), 1, 0, 100},
                 {"st", "unknown", "Z", 0, 1, 0, 1}};
    s.states.assign(s.sensors.size(), "OK");
    fleet.push_back(std::move(s));
  }
  return fleet;
}

// One step of the walk: most values stay put, a few move by one quantum.
void step(Source& s, std::mt19937& rng) {
  std::uniform_int_distribution<int> roll(0, 99);
  for (size_t i = 0; i < s.sensors.size(); ++i) {
    Sensor& x = s.sensors[i];
    const int r = roll(rng);
    if (r < 8) x.value = std::min(x.high, x.value + x.step);
    else if (r < 16) x.value = std::max(x.low, x.value - x.step);
    // Repeated ±0.1 steps build up binary rounding error. Rounding to tenths yields the same
    // double each time a value returns to, say, 101.4, so expected_json prints stable text.
    x.value = std::round(x.value * 10) / 10;  // quantised: values repeat
    s.states[i] = roll(rng) < 3 ? "WARN" : "OK";
  }
}

// Record: name, top-level state, timestamp in seconds as f64, reading count, then per reading its
// id, state, value and unit as reported. Three all-ones u32 words close it. The top-level state is
// always OK, which expected_json writes as its alias "1".
std::string binary_fact(const Source& s, double seconds) {
  std::string f;
  put_str(f, s.name);
  put_str(f, "OK");
  put_f64(f, seconds);
  put_u32(f, static_cast<uint32_t>(s.sensors.size()));
  for (size_t i = 0; i < s.sensors.size(); ++i) {
    put_str(f, s.sensors[i].id);
    put_str(f, s.states[i]);
    put_f64(f, s.sensors[i].value);
    put_str(f, s.sensors[i].unit);
  }
  put_u32(f, 0xFFFFFFFF);
  put_u32(f, 0xFFFFFFFF);
  put_u32(f, 0xFFFFFFFF);
  return f;
}

// Shortest fixed notation. Whole values get ".0" appended, so 21 prints "21.0" while 101.4 prints
// "101.4".
void append_double(std::string& out, double v) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, r.ptr);
  if (std::memchr(buf, '.', static_cast<size_t>(r.ptr - buf)) == nullptr) out.append(".0");
}

// The fact object the receiver should produce, as compact JSON with sorted keys.
std::string expected_json(const Source& s, uint64_t millis) {
  // Keys appear in sorted order: id, s, s1_id, s1_s, s1_u, s1_v, … s6_v, t_raw. The states go
  // through alias_state and the units use unit_sent, as the receiver should report them.
  std::string j = "{\"id\":\"" + s.name + "\",\"s\":\"1\"";
  for (size_t i = 0; i < s.sensors.size(); ++i) {  // fewer than ten: numeric order is key order
    const std::string k = "\"s" + std::to_string(i + 1);
    j += "," + k + "_id\":\"" + s.sensors[i].id + "\"";
    j += "," + k + "_s\":\"" + alias_state(s.states[i]) + "\"";
    j += "," + k + "_u\":\"" + s.sensors[i].unit_sent + "\"";
    j += "," + k + "_v\":";
    append_double(j, s.sensors[i].value);
  }
  // millis is the sent_at value send_round recorded for this source.
  j += ",\"t_raw\":" + std::to_string(millis) + "}";
  return j;
}

// Standard base64 with '=' padding. Each 3 bytes become 4 characters; a leftover byte gives two
// characters plus "==", and two leftover bytes give three plus "=". For example, 5 bytes yield 8
// characters.
std::string base64(std::string_view in) {
  static constexpr char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const uint32_t v = (uint32_t(uint8_t(in[i])) << 16) | (uint32_t(uint8_t(in[i + 1])) << 8) | uint8_t(in[i + 2]);
    out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], k[v & 63]};
  }
  if (in.size() - i == 1) {
    const uint32_t v = uint32_t(uint8_t(in[i])) << 16;
    out += {k[v >> 18], k[(v >> 12) & 63], '=', '='};
  } else if (in.size() - i == 2) {
    const uint32_t v = (uint32_t(uint8_t(in[i])) << 16) | (uint32_t(uint8_t(in[i + 1])) << 8);
    out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], '='};
  }
  return out;
}

uint32_t read_u32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// Calls a buffer-result export, growing the buffer once if it was too small.
// Only for exports without state changes on a retry, or with a buffer that is
// known to suffice; here the buffers are sized generously up front.
std::string_view call(int32_t (*fn)(const uint8_t*, size_t, uint8_t*, size_t), std::string_view in,
                      std::vector<uint8_t>& buf) {
  // The returned view points into buf. It stays valid only until the next call that uses the same
  // buffer.
  const int32_t n = fn(reinterpret_cast<const uint8_t*>(in.data()), in.size(), buf.data(), buf.size());
  // A negative result is the needed size, negated. The program exits instead of retrying.
  if (n < 0) {
    std::fprintf(stderr, "output buffer of %zu bytes too small (%d needed)\n", buf.size(), -n);
    std::exit(1);
  }
  return {reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(n)};
}


// What one run counts.
struct Tally {
  // facts counts every packet slot. An empty slot also counts as a mismatch and adds no wire
  // bytes. json_bytes sums the expected JSON lengths. recovered is filled only in the restart
  // round.
  size_t facts = 0, mismatches = 0, wire_bytes = 0, json_bytes = 0, recovered = 0;
  // Indexed by packet command: full, diff, and anything else.
  size_t kinds[3] = {0, 0, 0};  // full, diff, heartbeat
  double send_seconds = 0, recv_seconds = 0;
};

// Both sides of the road: the sender's compressor, contexts and registry
// folders, and the receiver's, which forgets its memory halfway.
struct Road {
  uint64_t compressor = 0;
  uint64_t send_ctx = 0, recv_ctx = 0;
  std::string send_root, recv_root;
  // One MiB holds a whole batch response and 64 KiB one decoded fact. call exits if either is too
  // small.
  std::vector<uint8_t> response = std::vector<uint8_t>(1 << 20), answer = std::vector<uint8_t>(1 << 16);
};

// Exercises the version, base62 and CRC exports. The CRC runs over the usual check string
// "123456789" with polynomial 0x1021 and initial value 0xFFFF.
void print_banner() {
  char version[BC_TKCORE_VERSION_BYTES];
  bc_tkcore_version(version, sizeof version);
  char digits[BC_B62_I64_BYTES];
  bc_b62_encode_i64(1700000000000, digits, sizeof digits);
  std::printf("%s  (CRC-16 check 0x%04X, base62 of 1700000000000: %s)\n", version,
              bc_crc16_ccitt(reinterpret_cast<const uint8_t*>("123456789"), 9, 0x1021, 0xFFFF), digits);
}

// The name of the file system a folder lives on, for the speed line: registry
// costs differ tenfold between a disk and memory.
std::string file_system_of(const std::string& dir) {
  // Maps the statfs magic numbers listed here to names and prints any other type in hex. A failed
  // statfs gives "unknown file system".
  struct statfs st {};
  if (::statfs(dir.c_str(), &st) != 0) return "unknown file system";
  switch (static_cast<unsigned long>(st.f_type)) {
    case 0xEF53: return "ext4";
    case 0x01021994: return "tmpfs";
    case 0x58465342: return "xfs";
    case 0x9123683E: return "btrfs";
    case 0x794C7630: return "overlayfs";
    default: {
      char hex[32];
      std::snprintf(hex, sizeof hex, "file system 0x%lx", static_cast<unsigned long>(st.f_type));
      return hex;
    }
  }
}

// Sending side: one batch per round with every source's next fact.
std::string_view send_round(Road& road, std::vector<Source>& fleet, std::mt19937& rng, int round,
                            std::vector<uint64_t>& sent_at, Tally& tally) {
  // Batch layout: compressor handle, sender context, source count and registry root, then for each
  // source its aid, a zero byte and its length-prefixed binary fact.
  std::string batch;
  put_u64(batch, road.compressor);
  put_u64(batch, road.send_ctx);
  put_u32(batch, static_cast<uint32_t>(fleet.size()));
  put_str(batch, road.send_root);
  // Rounds are 5 s apart and sources 1 ms apart. Source 0 of round 2 is stamped 1700000010.0 s,
  // recorded as 1700000010000 ms.
  const double seconds = 1700000000.0 + round * 5;
  for (size_t i = 0; i < fleet.size(); ++i) {
    // The walk advances here, so each round's fact reflects one new step.
    step(fleet[i], rng);
    const double at = seconds + static_cast<double>(i) * 0.001;
    sent_at[i] = static_cast<uint64_t>(at * 1000);
    put_u32(batch, fleet[i].aid);
    batch.push_back(0);
    put_str(batch, binary_fact(fleet[i], at));
  }
  // Only the library call is timed, not the building of the batch.
  const auto t0 = Clock::now();
  const std::string_view resp = call(bc_pipeline_batch_v1, batch, road.response);
  tally.send_seconds += std::chrono::duration<double>(Clock::now() - t0).count();
  // resp views road.response, so receive_round must use it before the next send_round.
  return resp;
}

// Receiving side: every packet on its own, as a remote receiver gets them, and
// each decoded fact compared with the one that was sent.
void receive_round(Road& road, const std::vector<Source>& fleet, std::string_view resp,
                   const std::vector<uint64_t>& sent_at, bool after_restart, Tally& tally) {
  const auto* p = reinterpret_cast<const uint8_t*>(resp.data());
  // Skips the response's 4-byte head. Entries follow in fleet order, each a u32 length and then
  // the packet.
  size_t at = 4;
  for (size_t i = 0; i < fleet.size(); ++i) {
    const uint32_t len = read_u32(p + at);
    const std::string_view packet(resp.data() + at + 4, len);
    at += 4 + len;
    ++tally.facts;
    if (len == 0) {
      ++tally.mismatches;
      continue;
    }
    tally.wire_bytes += len;
    // After advancing, at - len is the packet's first byte, which holds its command.
    const uint8_t cmd = p[at - len];
    tally.kinds[cmd == BC_CMD_DATA_FULL ? 0 : cmd == BC_CMD_DATA_DIFF ? 1 : 2]++;
    // registry_root lets the receiver restore templates from its own files when its context lacks
    // them.
    const std::string request = "{\"ctx_id\":" + std::to_string(road.recv_ctx) + ",\"packet_b64\":\"" +
                                base64(packet) + "\",\"registry_root\":\"" + road.recv_root + "\"}";
    const auto t0 = Clock::now();
    const std::string_view got = call(bc_fusion_decompress_json_v1, request, road.answer);
    tally.recv_seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    // Drop "__packet_meta__" and compare the fact itself.
    const size_t meta_end = got.find("},");
    const std::string fact =
        meta_end == std::string_view::npos ? std::string() : "{" + std::string(got.substr(meta_end + 2));
    const std::string expect = expected_json(fleet[i], sent_at[i]);
    tally.json_bytes += expect.size();
    if (fact != expect) {
      // Only the first three mismatches are printed; all are counted.
      if (++tally.mismatches <= 3)
        std::fprintf(stderr, "mismatch:\n  got  %s\n  want %s\n", fact.c_str(), expect.c_str());
    } else if (after_restart && cmd != BC_CMD_DATA_FULL) {
      ++tally.recovered;
    }
  }
}

void print_report(const Options& opt, const Tally& t, const std::string& file_system) {
  const double facts = static_cast<double>(t.facts);
  std::printf("\n  sources              %d, 6 readings each\n", opt.sources);
  std::printf("  facts sent           %zu\n", t.facts);
  std::printf("  packets              %zu full, %zu diff, %zu heartbeat\n", t.kinds[0], t.kinds[1], t.kinds[2]);
  // Each ratio guards its divisor and prints 0 when nothing was counted.
  std::printf("  bytes per fact       %.1f on the wire, %.1f as compact JSON (%.1fx smaller)\n",
              t.facts ? double(t.wire_bytes) / facts : 0.0, t.facts ? double(t.json_bytes) / facts : 0.0,
              t.wire_bytes ? double(t.json_bytes) / double(t.wire_bytes) : 0.0);
  std::printf("  receiver restart     %zu of %d sources decoded from registry files\n", t.recovered, opt.sources);
  std::printf("  round-trip mismatches %zu\n", t.mismatches);
  std::printf("  speed                %.0f facts/s sending (batch), %.0f facts/s receiving (JSON),\n"
              "                       both with their registry on %s\n",
              t.send_seconds > 0 ? facts / t.send_seconds : 0.0, t.recv_seconds > 0 ? facts / t.recv_seconds : 0.0,
              file_system.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (!parse_options(argc, argv, opt)) {
    usage();
    return 2;
  }
  print_banner();

  namespace fs = std::filesystem;
  std::string tmpl = (fs::temp_directory_path() / "bc_demo_XXXXXX").string();
  // mkdtemp replaces XXXXXX in place, through the string's writable buffer.
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  const fs::path work = tmpl;
  Road road;
  road.send_root = (work / "sender").string();
  road.recv_root = (work / "receiver").string();
  // Offsetting by the seed gives each seed its own sender and receiver ids, which differ from each
  // other.
  road.send_ctx = 0xB0000000ull + opt.seed;
  road.recv_ctx = 0xC0000000ull + opt.seed;
  const std::string config = compressor_config();
  road.compressor = bc_compressor_create_v1(reinterpret_cast<const uint8_t*>(config.data()), config.size());
  if (road.compressor == 0) return 1;

  std::mt19937 rng(opt.seed);
  std::vector<Source> fleet = make_fleet(opt.sources, rng);
  std::vector<uint64_t> sent_at(fleet.size());
  Tally tally;
  const auto started = Clock::now();
  bool progress = false;
  const bool tty = ::isatty(2) != 0;
  for (int round = 0; round < opt.rounds; ++round) {
    // Restarts at the middle round, round 25 of 50. A single round never restarts, because round 0
    // is excluded.
    const bool restart = round == opt.rounds / 2 && round > 0;
    // A new id means a receiver context with no templates in memory.
    if (restart) road.recv_ctx += 1;  // the receiver forgets its templates; the registry brings them back
    const std::string_view resp = send_round(road, fleet, rng, round, sent_at, tally);
    receive_round(road, fleet, resp, sent_at, restart, tally);
    const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    // Only on a terminal, and only once 1.5 s have passed. From then on every round rewrites the
    // line through \r.
    if (tty && (elapsed > 1.5 || progress)) {
      progress = true;
      std::fprintf(stderr, "\r  round %d/%d, %zu facts, %.1f s ", round + 1, opt.rounds, tally.facts, elapsed);
    }
  }
  if (progress) std::fputc('\n', stderr);
  bc_compressor_free_v1(road.compressor);
  // Read before remove_all, because statfs needs the folder to exist.
  const std::string file_system = file_system_of(work.string());
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing.
  fs::remove_all(work, ec);
  print_report(opt, tally, file_system);
  // Exits with 1 if any fact failed the round trip, and with 0 otherwise.
  return tally.mismatches == 0 ? 0 : 1;
}
