// This library against what a user would otherwise send per message: a JSON
// line, the same line compressed with zstd, and with zstd and a dictionary
// trained on the first part of the fleet. Lines are written by RapidJSON's
// Writer, the common pick, and by a writer made for the record (copies and
// std::to_chars, no DOM), the pick for speed; they are read by RapidJSON's
// DOM, and by simdjson's DOM and On Demand readers taking every member the
// schema names. Two fleet shapes: a text shared by a fifth of the sources
// (three device kinds, three templates and a few more), and a location text
// of its own on every source (a template per source). One run, the roads
// interleaved round by round, medians of the rounds; every decoded result is
// checked against the input once, outside the timed part.
//
//   build/bench/bc_compare [--sources N] [--reports N] [--rounds N]
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <simdjson.h>
#include <zdict.h>
#include <zstd.h>

#include <algorithm>
#include <charconv>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bench_common.hpp"
#include "brindlecrest_tkcore.h"
#include "codec/base64.hpp"
#include "compare_ondemand.hpp"
#include "fleet.hpp"

// Every heap allocation in the process, operator new included (it calls
// malloc): the steady state of each road must allocate nothing per fact.
namespace {
std::atomic<uint64_t> g_allocations{0};
}
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* malloc(size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
void* calloc(size_t n, size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(n, size);
}
void* realloc(void* p, size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}
}

namespace {

using Clock = std::chrono::steady_clock;

const uint8_t* u8(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

struct Options {
  size_t sources = 1000;
  int reports = 64;
  int rounds = 5;
};

// One report as the application holds it before sending.
struct Report {
  uint32_t aid;
  std::string binary;  // the binary fact this library takes
  std::string source, state, text;
  double seconds;
  std::vector<const bench::Channel*> channels;
  std::vector<std::string> channel_states;
  std::vector<double> values;
};

double elapsed_ns(Clock::time_point t0) {
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
}

// The JSON line a sender would write: the flat fact object the receiving
// road answers with, values at the compressor's two decimals.
void render_json(const Report& r, rapidjson::StringBuffer& sb) {
  sb.Clear();
  rapidjson::Writer<rapidjson::StringBuffer> w(sb);
  w.StartObject();
  if (!r.text.empty()) {
    w.Key("geohash");
    w.String(r.text.data(), static_cast<rapidjson::SizeType>(r.text.size()));
  }
  w.Key("id");
  w.String(r.source.data(), static_cast<rapidjson::SizeType>(r.source.size()));
  w.Key("s");
  w.String(r.state.data(), static_cast<rapidjson::SizeType>(r.state.size()));
  char key[8] = {'s', '0', '_', 'x'};
  for (size_t i = 0; i < r.values.size(); ++i) {
    key[1] = static_cast<char>('1' + i);  // six readings: one digit
    auto member = [&](char c) {
      key[3] = c;
      w.Key(key, 4);
    };
    member('i');
    w.String(r.channels[i]->id.data(), static_cast<rapidjson::SizeType>(r.channels[i]->id.size()));
    member('s');
    w.String(r.channel_states[i].data(), static_cast<rapidjson::SizeType>(r.channel_states[i].size()));
    member('u');
    w.String(r.channels[i]->unit.data(), static_cast<rapidjson::SizeType>(r.channels[i]->unit.size()));
    member('v');
    w.Double(std::round(r.values[i] * 100) / 100);
  }
  w.Key("t_raw");
  w.Uint64(static_cast<uint64_t>(r.seconds * 1000));
  w.EndObject();
}

// The same line from a writer made for this record: its keys are fixed text
// copied whole, strings are copied (escaped only where a byte needs it),
// numbers go through std::to_chars. It writes what RapidJSON's Writer writes
// (checked), so both share the dictionary and the compressed frames.
class RecordWriter {
 public:
  std::string_view write(const Report& r) {
    char* p = buf_;
    if (!r.text.empty()) {
      p = lit(p, "{\"geohash\":\"");
      p = str(p, r.text);
      p = lit(p, "\",\"id\":\"");
    } else {
      p = lit(p, "{\"id\":\"");
    }
    p = str(p, r.source);
    p = lit(p, "\",\"s\":\"");
    p = str(p, r.state);
    *p++ = '"';
    for (size_t i = 0; i < r.values.size(); ++i) {
      const char d = static_cast<char>('1' + i);  // six readings: one digit
      p = key(p, d, 'i');
      p = str(p, r.channels[i]->id);
      p = lit(p, "\"");
      p = key(p, d, 's');
      p = str(p, r.channel_states[i]);
      p = lit(p, "\"");
      p = key(p, d, 'u');
      p = str(p, r.channels[i]->unit);
      *p++ = '"';
      p = key(p, d, 'v');
      p = number(p, std::round(r.values[i] * 100) / 100);
    }
    p = lit(p, ",\"t_raw\":");
    p = std::to_chars(p, p + 24, static_cast<uint64_t>(r.seconds * 1000)).ptr;
    *p++ = '}';
    return {buf_, static_cast<size_t>(p - buf_)};
  }

 private:
  template <size_t N>
  static char* lit(char* p, const char (&s)[N]) {
    std::memcpy(p, s, N - 1);
    return p + N - 1;
  }
  // ,"s<d>_<c>": and the opening quote of a string value.
  static char* key(char* p, char d, char c) {
    const char k[] = {',', '"', 's', d, '_', c, '"', ':', '"'};
    std::memcpy(p, k, sizeof k);
    return p + (c == 'v' ? sizeof k - 1 : sizeof k);
  }
  static char* str(char* p, std::string_view s) {
    for (const char c : s) {
      const auto u = static_cast<unsigned char>(c);
      if (u >= 0x20 && c != '"' && c != '\\') {
        *p++ = c;
        continue;
      }
      static const char kHex[] = "0123456789ABCDEF";
      *p++ = '\\';
      switch (c) {
        case '"': *p++ = '"'; break;
        case '\\': *p++ = '\\'; break;
        case '\n': *p++ = 'n'; break;
        case '\t': *p++ = 't'; break;
        case '\r': *p++ = 'r'; break;
        case '\b': *p++ = 'b'; break;
        case '\f': *p++ = 'f'; break;
        default: p = lit(p, "u00"), *p++ = kHex[u >> 4], *p++ = kHex[u & 15]; break;
      }
    }
    return p;
  }
  // The shortest text that reads back, with ".0" on a whole number.
  static char* number(char* p, double v) {
    char* start = p;
    p = std::to_chars(p, p + 32, v, std::chars_format::fixed).ptr;
    if (std::memchr(start, '.', static_cast<size_t>(p - start)) == nullptr) p = lit(p, ".0");
    return p;
  }

  // Six readings of short fields: far below this even escaped sixfold.
  char buf_[4096];
};

struct Fleet {
  std::vector<Report> reports;  // reports[round * sources + i]
  size_t sources = 0;
  bench::Texts texts = bench::Texts::SharedByAFifth;
  std::unique_ptr<bench::Fleet> generator;  // owns the channels reports point to
};

Fleet make_fleet(const Options& o, bench::Texts texts) {
  Fleet f;
  f.sources = o.sources;
  f.texts = texts;
  f.generator = std::make_unique<bench::Fleet>(o.sources, 42, texts);
  bench::Fleet& fleet = *f.generator;
  for (int round = 0; round < o.reports; ++round) {
    for (size_t i = 0; i < fleet.size(); ++i) {
      fleet.step(i);
      const bench::FleetSource& s = fleet.source(i);
      Report r;
      r.aid = s.aid;
      r.seconds = 1700000000.0 + round * 60 + static_cast<double>(i) * 0.013;
      r.binary = fleet.binary_fact(i, r.seconds);
      r.source = s.name;
      r.state = s.state;
      r.text = s.text;
      for (const bench::Channel& c : s.channels) {
        r.channels.push_back(&c);
        r.values.push_back(c.value);
      }
      r.channel_states = s.channel_states;
      f.reports.push_back(std::move(r));
    }
  }
  // Values were copied; channel ids and units, read through the pointers,
  // never change.
  return f;
}

using bench::Decoded;

// Reads every member of one line, as a reader of this schema would. The DOM
// interface: its parse picks the CPU's fastest kernels at run time, where the
// on-demand one is compiled into the caller for the build's target CPU.
// `json` must be followed by simdjson::SIMDJSON_PADDING readable bytes.
bool simd_read(simdjson::dom::parser& parser, const char* json, size_t len, Decoded& d) {
  simdjson::dom::object obj;
  if (parser.parse(json, len, false).get(obj)) return false;
  d.text = {};
  for (const simdjson::dom::key_value_pair kv : obj) {
    const std::string_view key = kv.key;
    if (key.size() == 4 && key[0] == 's' && key[2] == '_') {
      const size_t i = static_cast<size_t>(key[1] - '1');
      if (i >= 6) return false;
      bool failed = true;
      switch (key[3]) {
        case 'i': failed = kv.value.get(d.channel_id[i]) != simdjson::SUCCESS; break;
        case 's': failed = kv.value.get(d.channel_state[i]) != simdjson::SUCCESS; break;
        case 'u': failed = kv.value.get(d.unit[i]) != simdjson::SUCCESS; break;
        case 'v': failed = kv.value.get(d.value[i]) != simdjson::SUCCESS; break;
        default: break;
      }
      if (failed) return false;
    } else if (key == "id") {
      if (kv.value.get(d.id)) return false;
    } else if (key == "s") {
      if (kv.value.get(d.state)) return false;
    } else if (key == "geohash") {
      if (kv.value.get(d.text)) return false;
    } else if (key == "t_raw") {
      if (kv.value.get(d.t_raw)) return false;
    } else {
      return false;
    }
  }
  return true;
}

// The line simdjson read against the report it was rendered from.
bool same_report(const Decoded& d, const Report& r) {
  if (d.id != r.source || d.state != r.state || d.text != r.text ||
      d.t_raw != static_cast<uint64_t>(r.seconds * 1000))
    return false;
  for (size_t i = 0; i < r.values.size(); ++i) {
    if (d.channel_id[i] != r.channels[i]->id || d.channel_state[i] != r.channel_states[i] ||
        d.unit[i] != r.channels[i]->unit || d.value[i] != std::round(r.values[i] * 100) / 100)
      return false;
  }
  return true;
}

struct Road {
  explicit Road(const char* n) : name(n) {}
  const char* name;
  double bytes = 0;
  std::vector<double> encode_ns, decode_ns;
};

uint64_t g_ctx = 1ull << 40;

// This library: 256 facts per bc_pipeline_batch_v1, then every packet through
// bc_fusion_decompress_json_v1 as a remote receiver gets it.
struct Library {
  uint64_t compressor;
  bench::Batches batches{256};
  std::vector<std::string> packets;  // from the last encode round
  std::vector<uint8_t> response = std::vector<uint8_t>(1 << 22);
  std::vector<uint8_t> answer = std::vector<uint8_t>(1 << 16);
  std::vector<std::string> requests;

  explicit Library(const Fleet& f) {
    const std::string config = bench::fleet_compressor_config();
    compressor = bc_compressor_create_v1(u8(config), config.size());
    for (const Report& r : f.reports) batches.add(r.aid, r.binary);
    batches.close();
  }

  std::string batch_request(size_t b, uint64_t ctx) const { return batches.request(b, compressor, ctx, ""); }

  // Encodes the whole fleet on a fresh context; keeps the packets.
  double encode(std::vector<std::string>& prepared, uint64_t& allocations) {
    packets.clear();
    double ns = 0;
    allocations = 0;
    for (size_t b = 0; b < prepared.size(); ++b) {
      const std::string& req = prepared[b];
      const uint64_t before = g_allocations.load();
      const auto t0 = Clock::now();
      const int32_t n = bc_pipeline_batch_v1(u8(req), req.size(), response.data(), response.size());
      ns += elapsed_ns(t0);
      allocations += g_allocations.load() - before;
      if (n <= 0) std::abort();
      size_t at = 4;
      while (at + 4 <= static_cast<size_t>(n)) {
        const uint32_t len = (uint32_t{response[at]} << 24) | (uint32_t{response[at + 1]} << 16) |
                             (uint32_t{response[at + 2]} << 8) | response[at + 3];
        packets.emplace_back(reinterpret_cast<const char*>(response.data() + at + 4), len);
        at += 4 + len;
      }
    }
    return ns;
  }

  void prepare_requests(uint64_t ctx) {
    requests.clear();
    for (const std::string& p : packets) {
      std::string r = "{\"ctx_id\":" + std::to_string(ctx) + ",\"packet_b64\":\"";
      bc::codec::base64_std_append(r, p);
      requests.push_back(r + "\"}");
    }
  }

  // Every request in one timed loop; the answers are kept only when asked
  // for, by a loop that is not timed.
  double decode(uint64_t& allocations) {
    const uint64_t before = g_allocations.load();
    const auto t0 = Clock::now();
    int32_t total = 0;
    for (const std::string& r : requests) total |= bc_fusion_decompress_json_v1(u8(r), r.size(), answer.data(), answer.size());
    const double ns = elapsed_ns(t0);
    allocations = g_allocations.load() - before;
    if (total <= 0) std::abort();
    return ns;
  }

  void collect(uint64_t ctx, std::vector<std::string>& answers) {
    prepare_requests(ctx);
    for (const std::string& r : requests) {
      const int32_t n = bc_fusion_decompress_json_v1(u8(r), r.size(), answer.data(), answer.size());
      answers.emplace_back(reinterpret_cast<const char*>(answer.data()), n > 0 ? static_cast<size_t>(n) : 0);
    }
  }
};

// The fact as the receiver should answer it: ids, texts and timestamps as
// sent, states through the compressor's aliases, values at the compressor's
// two decimals read back at four (value / 100), units as the compressor's
// tokens in the text fact (aliases and multipliers are one-way).
bool same_fact(const std::string& answer, const Report& r, std::string_view text_fact) {
  rapidjson::Document a;
  a.Parse(answer.data(), answer.size());
  if (a.HasParseError() || !a.IsObject()) return false;
  auto str = [&](const char* key) -> std::string {
    auto it = a.FindMember(key);
    return it != a.MemberEnd() && it->value.IsString() ? it->value.GetString() : std::string("\x01missing");
  };
  auto alias = [](const std::string& st) -> std::string {
    if (st == "OK") return "1";
    if (st == "WARN") return "2";
    if (st == "ERR") return "3";
    return st;
  };
  if (str("id") != r.source || str("s") != alias(r.state)) return false;
  if (!r.text.empty() && str("geohash") != r.text) return false;
  if (!a.HasMember("t_raw") || a["t_raw"].GetUint64() != static_cast<uint64_t>(r.seconds * 1000)) return false;
  // Units: the piece between "<id>><state>." and the last ':' of each reading.
  std::vector<std::string> units;
  std::string_view rest = text_fact.substr(text_fact.find('|') + 1);
  while (units.size() < r.values.size()) {
    const std::string_view piece = rest.substr(0, rest.find('|'));
    rest.remove_prefix(piece.size() + 1);
    const std::string_view after = piece.substr(piece.find('>') + 1);
    const std::string_view middle = after.substr(0, after.rfind(':'));
    units.emplace_back(middle.substr(middle.find('.') + 1));
  }
  for (size_t i = 0; i < r.values.size(); ++i) {
    const std::string k = "s" + std::to_string(i + 1) + "_";
    if (str((k + "id").c_str()) != r.channels[i]->id || str((k + "s").c_str()) != alias(r.channel_states[i]) ||
        str((k + "u").c_str()) != units[i])
      return false;
    auto v = a.FindMember((k + "v").c_str());
    if (v == a.MemberEnd() || std::fabs(v->value.GetDouble() - std::round(r.values[i] * 100) / 10000) > 1e-9)
      return false;
  }
  return true;
}

void usage() {
  std::puts(
      "usage: bc_compare [--sources N] [--reports N] [--rounds N]\n"
      "\n"
      "A fleet of N sources (default 1000) of three device kinds, six readings a fact,\n"
      "N reports each (default 64), encoded and decoded by every road, rounds times\n"
      "(default 5), roads interleaved; prints medians per fact. Both fleet shapes:\n"
      "a text shared by a fifth of the sources, and a location text of its own on\n"
      "every source (a template per source).");
}

// One fleet shape through every road; returns the decoded results that
// differ from the input.
size_t run_shape(const Options& o, bench::Texts texts) {
  const Fleet fleet = make_fleet(o, texts);
  const size_t facts = fleet.reports.size();

  // JSON lines, and a zstd dictionary trained on the first quarter of them.
  std::vector<std::string> lines;
  rapidjson::StringBuffer sb;
  for (const Report& r : fleet.reports) {
    render_json(r, sb);
    lines.emplace_back(sb.GetString(), sb.GetSize());
  }
  std::string samples;
  std::vector<size_t> sizes;
  for (size_t i = 0; i < facts / 4; ++i) {
    samples += lines[i];
    sizes.push_back(lines[i].size());
  }
  std::vector<char> dict(32 * 1024);
  const size_t dict_size = ZDICT_trainFromBuffer(dict.data(), dict.size(), samples.data(), sizes.data(),
                                                 static_cast<unsigned>(sizes.size()));
  if (ZDICT_isError(dict_size)) {
    std::fprintf(stderr, "dictionary training failed: %s\n", ZDICT_getErrorName(dict_size));
    std::exit(1);
  }
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  ZSTD_CDict* cdict = ZSTD_createCDict(dict.data(), dict_size, 3);
  ZSTD_DDict* ddict = ZSTD_createDDict(dict.data(), dict_size);

  std::vector<simdjson::padded_string> padded_lines;
  for (const std::string& l : lines) padded_lines.emplace_back(l);
  simdjson::dom::parser parser;
  Decoded decoded;
  RecordWriter record;
  const bool on_demand = bench::OnDemandReader::supported();
  bench::OnDemandReader reader;

  Library lib(fleet);
  Road json("JSON line (RapidJSON)"), simd("JSON line (simdjson)"), zstd("JSON line + zstd -3"),
      zdict("JSON line + zstd -3, 32 KiB dictionary"), zdict_simd("JSON line + zstd -3, 32 KiB dictionary, simdjson"),
      undict_only("32 KiB dictionary decompression alone (no parse)"), fast("JSON line (record writer, simdjson On Demand)"),
      zdict_fast("JSON line + zstd -3, 32 KiB dictionary, record writer, simdjson On Demand"),
      ours("this library (batch encode, decompress request)");
  std::vector<double> compress_fact_ns;
  std::vector<std::vector<char>> frames(facts), dict_frames(facts);
  std::vector<size_t> frame_sizes(facts), dict_frame_sizes(facts);
  for (size_t i = 0; i < facts; ++i) {
    frames[i].reserve(ZSTD_compressBound(lines[i].size()));
    dict_frames[i].reserve(ZSTD_compressBound(lines[i].size()));
  }
  std::vector<char> scratch(1 << 16);
  uint64_t encode_allocs = 0, decode_allocs = 0, fresh_allocs = 0;
  size_t mismatches = 0;

  for (int round = 0; round < o.rounds; ++round) {
    // Each road runs over the whole fleet in one timed loop: a clock read
    // per fact would cost more than some roads do.
    size_t json_bytes = 0, zstd_bytes = 0, dict_bytes = 0;
    auto t0 = Clock::now();
    for (size_t i = 0; i < facts; ++i) {
      render_json(fleet.reports[i], sb);
      json_bytes += sb.GetSize() + 1;  // and its newline
    }
    const double render = elapsed_ns(t0);
    size_t record_bytes = 0;
    t0 = Clock::now();
    for (size_t i = 0; i < facts; ++i) record_bytes += record.write(fleet.reports[i]).size() + 1;
    const double record_render = elapsed_ns(t0);
    if (record_bytes != json_bytes) std::abort();
    if (round == 0) {
      for (size_t i = 0; i < facts; ++i) mismatches += record.write(fleet.reports[i]) != lines[i];
    }
    t0 = Clock::now();
    for (size_t i = 0; i < facts; ++i)
      frame_sizes[i] = ZSTD_compressCCtx(cctx, frames[i].data(), frames[i].capacity(), lines[i].data(),
                                         lines[i].size(), 3);
    const double plain = elapsed_ns(t0);
    t0 = Clock::now();
    for (size_t i = 0; i < facts; ++i)
      dict_frame_sizes[i] = ZSTD_compress_usingCDict(cctx, dict_frames[i].data(), dict_frames[i].capacity(),
                                                     lines[i].data(), lines[i].size(), cdict);
    const double with_dict = elapsed_ns(t0);
    for (size_t i = 0; i < facts; ++i) {
      zstd_bytes += frame_sizes[i];
      dict_bytes += dict_frame_sizes[i];
    }
    json.encode_ns.push_back(render / facts);
    zstd.encode_ns.push_back((render + plain) / facts);
    zdict.encode_ns.push_back((render + with_dict) / facts);
    simd.encode_ns.push_back(render / facts);
    zdict_simd.encode_ns.push_back((render + with_dict) / facts);
    fast.encode_ns.push_back(record_render / facts);
    zdict_fast.encode_ns.push_back((record_render + with_dict) / facts);
    fast.bytes = double(json_bytes) / facts;
    zdict_fast.bytes = double(dict_bytes) / facts;
    json.bytes = simd.bytes = double(json_bytes) / facts;
    zstd.bytes = double(zstd_bytes) / facts;
    zdict.bytes = zdict_simd.bytes = undict_only.bytes = double(dict_bytes) / facts;

    // Decoding: parse; decompress and parse.
    rapidjson::Document doc;
    size_t members = 0;
    t0 = Clock::now();
    for (size_t i = 0; i < facts; ++i) {
      doc.Parse(lines[i].data(), lines[i].size());
      members += doc.MemberCount();
    }
    const double parse = elapsed_ns(t0);
    t0 = Clock::now();
    for (size_t i = 0; i < facts; ++i) {
      const size_t n = ZSTD_decompressDCtx(dctx, scratch.data(), scratch.size(), frames[i].data(), frame_sizes[i]);
      doc.Parse(scratch.data(), n);
      members += doc.MemberCount();
    }
    const double unzstd = elapsed_ns(t0);
    t0 = Clock::now();
    for (size_t i = 0; i < facts; ++i) {
      const size_t n = ZSTD_decompress_usingDDict(dctx, scratch.data(), scratch.size(), dict_frames[i].data(),
                                                  dict_frame_sizes[i], ddict);
      doc.Parse(scratch.data(), n);
      members += doc.MemberCount();
    }
    const double undict = elapsed_ns(t0);
    if (members == 0) std::abort();
    if (round == 0) {
      for (size_t i = 0; i < facts; ++i) {
        const size_t n = ZSTD_decompress_usingDDict(dctx, scratch.data(), scratch.size(), dict_frames[i].data(),
                                                    dict_frame_sizes[i], ddict);
        mismatches += std::string_view(scratch.data(), n) != lines[i];
      }
    }
    json.decode_ns.push_back(parse / facts);
    zstd.decode_ns.push_back(unzstd / facts);
    zdict.decode_ns.push_back(undict / facts);

    // simdjson: the line alone and after dictionary decompression; and the
    // decompression alone, which already hands back the line.
    size_t read = 0, inflated = 0;
    t0 = Clock::now();
    for (size_t i = 0; i < facts; ++i) read += simd_read(parser, padded_lines[i].data(), padded_lines[i].size(), decoded);
    const double simd_parse = elapsed_ns(t0);
    t0 = Clock::now();
    for (size_t i = 0; i < facts; ++i) {
      const size_t n = ZSTD_decompress_usingDDict(dctx, scratch.data(), scratch.size(), dict_frames[i].data(),
                                                  dict_frame_sizes[i], ddict);
      read += simd_read(parser, scratch.data(), n, decoded);
    }
    const double undict_simd = elapsed_ns(t0);
    t0 = Clock::now();
    for (size_t i = 0; i < facts; ++i)
      inflated += ZSTD_decompress_usingDDict(dctx, scratch.data(), scratch.size(), dict_frames[i].data(),
                                             dict_frame_sizes[i], ddict);
    const double undict_alone = elapsed_ns(t0);
    if (read != 2 * facts || inflated == 0) std::abort();
    if (round == 0) {
      for (size_t i = 0; i < facts; ++i) {
        const size_t n = ZSTD_decompress_usingDDict(dctx, scratch.data(), scratch.size(), dict_frames[i].data(),
                                                    dict_frame_sizes[i], ddict);
        if (!simd_read(parser, scratch.data(), n, decoded) ||
            !same_report(decoded, fleet.reports[i]))
          ++mismatches;
      }
    }
    simd.decode_ns.push_back(simd_parse / facts);
    if (on_demand) {
      size_t got = 0;
      t0 = Clock::now();
      for (size_t i = 0; i < facts; ++i)
        got += reader.read(padded_lines[i].data(), padded_lines[i].size(),
                           padded_lines[i].size() + simdjson::SIMDJSON_PADDING, decoded);
      const double demand_parse = elapsed_ns(t0);
      t0 = Clock::now();
      for (size_t i = 0; i < facts; ++i) {
        const size_t n = ZSTD_decompress_usingDDict(dctx, scratch.data(), scratch.size(), dict_frames[i].data(),
                                                    dict_frame_sizes[i], ddict);
        got += reader.read(scratch.data(), n, scratch.size(), decoded);
      }
      const double undict_demand = elapsed_ns(t0);
      if (got != 2 * facts) std::abort();
      if (round == 0) {
        for (size_t i = 0; i < facts; ++i) {
          const size_t n = ZSTD_decompress_usingDDict(dctx, scratch.data(), scratch.size(), dict_frames[i].data(),
                                                      dict_frame_sizes[i], ddict);
          if (!reader.read(scratch.data(), n, scratch.size(), decoded) || !same_report(decoded, fleet.reports[i]))
            ++mismatches;
        }
      }
      fast.decode_ns.push_back(demand_parse / facts);
      zdict_fast.decode_ns.push_back(undict_demand / facts);
    }
    zdict_simd.decode_ns.push_back(undict_simd / facts);
    undict_only.decode_ns.push_back(undict_alone / facts);

    // This library, on fresh contexts so every round does the same work.
    std::vector<std::string> prepared;
    const uint64_t send_ctx = ++g_ctx;
    for (size_t b = 0; b < lib.batches.size(); ++b) prepared.push_back(lib.batch_request(b, send_ctx));
    uint64_t allocs = 0;
    ours.encode_ns.push_back(lib.encode(prepared, allocs) / facts);
    if (round == 0) fresh_allocs = allocs;
    size_t wire = 0;
    for (const std::string& p : lib.packets) wire += p.size();
    ours.bytes = double(wire) / facts;
    lib.prepare_requests(++g_ctx);
    uint64_t dallocs = 0;
    ours.decode_ns.push_back(lib.decode(dallocs) / facts);
    // Checked before the steady-state pass below replaces the packets with
    // ones a fresh context cannot take (with --rounds 1 both happen in round 0).
    if (round == 0) {
      std::vector<std::string> answers;
      lib.collect(++g_ctx, answers);
      std::vector<uint8_t> text(4096);
      for (size_t i = 0; i < facts; ++i) {
        const Report& r = fleet.reports[i];
        const int32_t n = bc_compress_fact_v1(lib.compressor, u8(r.binary), r.binary.size(), text.data(), text.size());
        const std::string_view tf(reinterpret_cast<const char*>(text.data()), n > 0 ? static_cast<size_t>(n) : 0);
        if (!same_fact(answers[i], r, tf)) {
          if (++mismatches <= 3) std::fprintf(stderr, "mismatch:\n  %s\n  %.*s\n", answers[i].c_str(), int(tf.size()), tf.data());
        }
      }
    }

    if (round == o.rounds - 1) {
      // Steady state: the same facts again on the warmed contexts, so every
      // packet is a diff or a heartbeat of a known template.
      lib.encode(prepared, encode_allocs);
      lib.decode(decode_allocs);
    }
    // bc_compress_fact_v1 alone.
    std::vector<uint8_t> out(4096);
    int32_t written = 0;
    t0 = Clock::now();
    for (const Report& r : fleet.reports)
      written |= bc_compress_fact_v1(lib.compressor, u8(r.binary), r.binary.size(), out.data(), out.size());
    compress_fact_ns.push_back(elapsed_ns(t0) / facts);
    if (written <= 0) std::abort();
  }

  const double base_enc = bench::median(json.encode_ns), base_dec = bench::median(json.decode_ns);
  std::printf("%s: %zu sources x %d reports = %zu facts, 6 readings each; medians of %d interleaved rounds\n\n",
              texts == bench::Texts::OwnPerSource ? "a location text of its own on every source"
                                                  : "a text shared by a fifth of the sources",
              o.sources, o.reports, facts, o.rounds);
  std::printf("| road | bytes/fact | encode ns/fact | decode ns/fact | encode vs JSON | decode vs JSON |\n");
  std::printf("|---|---:|---:|---:|---:|---:|\n");
  auto row = [&](const Road& r) {
    std::printf("| %s | %.1f | %.0f | %.0f | %.2fx | %.2fx |\n", r.name, r.bytes, bench::median(r.encode_ns),
                bench::median(r.decode_ns), bench::median(r.encode_ns) / base_enc, bench::median(r.decode_ns) / base_dec);
  };
  for (const Road* r : {&json, &simd, &zstd, &zdict, &zdict_simd}) row(*r);
  if (on_demand) row(fast), row(zdict_fast);
  row(ours);
  std::printf("| %s | %.1f | | %.0f | | %.2fx |\n", undict_only.name, undict_only.bytes,
              bench::median(undict_only.decode_ns), bench::median(undict_only.decode_ns) / base_dec);
  std::printf("| `bc_compress_fact_v1` alone | | %.0f | | %.2fx | |\n", bench::median(compress_fact_ns),
              bench::median(compress_fact_ns) / base_enc);
  // The fastest peers with a dictionary: the record writer to encode, the
  // fastest of the three readers to decode.
  const double peer_enc = std::min(bench::median(zdict.encode_ns), bench::median(zdict_fast.encode_ns));
  double peer_dec = std::min(bench::median(zdict.decode_ns), bench::median(zdict_simd.decode_ns));
  if (on_demand) peer_dec = std::min(peer_dec, bench::median(zdict_fast.decode_ns));
  std::printf("\nthis library against JSON + zstd with a dictionary: encode %.2fx, decode %.2fx (RapidJSON), %.2fx (simdjson)\n",
              bench::median(ours.encode_ns) / bench::median(zdict.encode_ns), bench::median(ours.decode_ns) / bench::median(zdict.decode_ns),
              bench::median(ours.decode_ns) / bench::median(zdict_simd.decode_ns));
  std::printf("against the fastest peers with a dictionary: encode %.2fx (goal 0.5x), decode %.2fx (goal 1.0x)%s\n",
              bench::median(ours.encode_ns) / peer_enc, bench::median(ours.decode_ns) / peer_dec,
              on_demand ? "" : " (no On Demand: this CPU lacks AVX2)");
  std::printf("decompress request against dictionary decompression alone: %.2fx\n",
              bench::median(ours.decode_ns) / bench::median(undict_only.decode_ns));
  std::printf("allocations per fact, steady state (known templates): encode %.3f, decode %.3f"
              " (%.3f when every source starts on a fresh context)\n",
              double(encode_allocs) / facts, double(decode_allocs) / facts, double(fresh_allocs) / facts);
  std::printf("decoded results that differ from the input: %zu\n\n", mismatches);
  ZSTD_freeCCtx(cctx);
  ZSTD_freeDCtx(dctx);
  ZSTD_freeCDict(cdict);
  ZSTD_freeDDict(ddict);
  return mismatches;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  long sources = static_cast<long>(o.sources), reports = o.reports, rounds = o.rounds;
  if (const int status = bench::read_counts(argc, argv, {{"--sources", &sources}, {"--reports", &reports},
                                                         {"--rounds", &rounds}}, usage);
      status >= 0)
    return status;
  o.sources = static_cast<size_t>(sources);
  o.reports = static_cast<int>(reports);
  o.rounds = static_cast<int>(rounds);
  size_t mismatches = 0;
  for (const bench::Texts texts : {bench::Texts::SharedByAFifth, bench::Texts::OwnPerSource})
    mismatches += run_shape(o, texts);
  return mismatches == 0 ? 0 : 1;
}
