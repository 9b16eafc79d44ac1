// Probe of the receiving road against many templates, through the C ABI only
// (not part of the build). Build against a release build:
//   g++ -O2 -std=c++20 -Iinclude bench/decode_templates_probe.cpp -Lbuild/lib -lbrindlecrest_tkcore \
//       -Wl,-rpath,$PWD/build/lib -o /tmp/probe
// Modes:
//   probe correct <sources> <rounds>   heartbeats/diffs/redefinitions of sources with templates of their
//                                      own, each answer compared with the same fact sent as a full packet
//                                      to a context that only ever sees full packets (EVICT=1: push the
//                                      context out with 2,100 other ctx_ids between rounds; REG=dir: with
//                                      registry files, so the evicted context reloads)
//   probe mem <templates> <heartbeats> <replacements>   RSS per template in one context
//   probe speed <sources> <requests>   ns per decompress request, random sources; G=n: n distinct
//                                      templates (sources share locations in groups), HB=1 heartbeats
//                                      only, SUB=n draw from the first n sources only
#include <brindlecrest_tkcore.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>
#include <time.h>
using namespace std;
static string b64(const string& in, bool url) {
  const char* k = url ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                      : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  string o; size_t n = in.size();
  for (size_t i = 0; i < n; i += 3) {
    uint32_t v = (uint8_t)in[i] << 16;
    if (i + 1 < n) v |= (uint8_t)in[i + 1] << 8;
    if (i + 2 < n) v |= (uint8_t)in[i + 2];
    o += k[v >> 18]; o += k[(v >> 12) & 63];
    if (i + 1 < n) o += k[(v >> 6) & 63]; else if (!url) o += '=';
    if (i + 2 < n) o += k[v & 63]; else if (!url) o += '=';
  }
  return o;
}
static string ts_text(uint64_t t) { string b; for (int i = 5; i >= 0; --i) b += (char)(t >> (8 * i)); return b64(b, true); }
static string packet(uint8_t cmd, uint32_t aid, uint8_t tid, uint64_t ts, const string& body) {
  string p; p += (char)cmd; p += (char)1;
  for (int i = 3; i >= 0; --i) p += (char)(aid >> (8 * i));
  p += (char)tid;
  for (int i = 5; i >= 0; --i) p += (char)(ts >> (8 * i));
  p += body;
  p += (char)bc_crc8((const uint8_t*)body.data(), body.size(), 0x07, 0);
  uint16_t c = bc_crc16_ccitt((const uint8_t*)p.data(), p.size(), 0x1021, 0xFFFF);
  p += (char)(c >> 8); p += (char)c;
  return p;
}
static string out_buf(1 << 22, 0);
static string decode_req(uint64_t ctx, const string& pkt) {
  string reg = (getenv("REG") && ctx == 7001) ? string(",\"registry_root\":\"") + getenv("REG") + "\"" : "";
  return "{\"ctx_id\":" + to_string(ctx) + ",\"packet_b64\":\"" + b64(pkt, false) + "\"" + reg + "}";
}
static string decode(uint64_t ctx, const string& pkt) {
  string r = decode_req(ctx, pkt);
  int32_t n = bc_fusion_decompress_json_v1((const uint8_t*)r.data(), r.size(), (uint8_t*)out_buf.data(), out_buf.size());
  if (n <= 0) return "ERR" + to_string(n);
  return out_buf.substr(0, n);
}
struct Rd { string name, st, unit, val; };
struct Src {
  uint32_t aid; uint8_t tid; string id, state; vector<Rd> rd; string text, link, blob;
  vector<string> values() const { vector<string> v; for (auto& r : rd) { v.push_back(r.st + "." + r.unit); v.push_back(r.val); } return v; }
  string fact(uint64_t ts) const {
    string s = id + "." + state + "." + ts_text(ts) + "|";
    for (auto& r : rd) s += r.name + ">" + r.st + "." + r.unit + ":" + r.val + "|";
    if (!text.empty()) s += "&" + text + "|";
    if (!link.empty()) s += "#" + b64(link, true) + "|";
    if (!blob.empty()) s += "@" + b64(blob, true);
    return s;
  }
};
static mt19937_64 rng(12345);
static size_t pick(size_t n) { return rng() % n; }
static string token() {
  static const char* d = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  string t; if (pick(4) == 0) t += '-';
  size_t n = 1 + pick(pick(10) == 0 ? 14 : 5); for (size_t i = 0; i < n; ++i) t += d[pick(62)];
  if (pick(50) == 0) t = "";
  return t;
}
static const char* kStates[] = {"OK", "WARN", "ERR", "Ok\"q", "é", "x\\y"};
static const char* kUnits[] = {"Cel", "m/s", "W/m2", "%RH", "°C", "a,dams", "Z", "m\\s", "kg/m/s", "μS/cm"};
static Src make_src(size_t i) {
  Src s; s.aid = (uint32_t)(100000 + i); s.tid = 24;
  s.id = (pick(4) == 0 ? "capteur-é" : "sn") + to_string(i * 7919) + (pick(3) == 0 ? "-fw" + to_string(pick(40)) : "");
  s.state = pick(5) == 0 ? "WARN" : "OK";
  size_t n = 1 + pick(40);
  for (size_t k = 0; k < n; ++k) s.rd.push_back({(pick(6) == 0 ? "ch\"" : "c") + to_string(k), kStates[pick(pick(3) ? 1 : 6)], kUnits[pick(10)], token()});
  if (pick(3)) s.text = pick(5) == 0 ? "Zürich-" + to_string(i) : (pick(5) == 0 ? "loc\"\\\t" + to_string(i) : "u4pr" + to_string(i % 100000));
  if (pick(6) == 0) s.link = "x.io/" + to_string(i) + "?a=\"b\"";
  if (pick(15) == 0) s.blob = "blob" + to_string(i);
  return s;
}
static string strip_meta(const string& a, string* meta) {
  size_t e = a.find('}');
  if (a.rfind("{\"__packet_meta__\":", 0) != 0 || e == string::npos) { *meta = ""; return a; }
  *meta = a.substr(0, e); return a.substr(e + 1);
}
static string diff_body(const vector<string>& oldv, const vector<string>& newv) {
  size_t n = newv.size(), mb = (n + 7) / 8; string mask(mb, 0), vals;
  for (size_t i = 0; i < n; ++i) if (oldv[i] != newv[i]) {
    mask[mb - 1 - i / 8] |= (char)(1 << (i % 8)); vals += (char)newv[i].size(); vals += newv[i];
  }
  return mask + vals;
}
static long rss_kb() { FILE* f = fopen("/proc/self/statm", "r"); long a, b; fscanf(f, "%ld %ld", &a, &b); fclose(f); return b * 4; }

int correct(size_t nsrc, size_t rounds) {
  vector<Src> srcs; for (size_t i = 0; i < nsrc; ++i) srcs.push_back(make_src(i));
  const uint64_t R = 7001, O = 7002; uint64_t ts = 1700000000000ull;
  size_t checked = 0, bad = 0, direct_kind = 0, errs = 0;
  auto check = [&](Src& s, uint8_t cmd, const string& pkt) {
    string got = decode(R, pkt);
    // oracle: the same fact as a full packet in a context that only sees full packets
    string full = packet(63, s.aid, s.tid, ts, s.fact(ts));
    string want = decode(O, full);
    string gm, wm; string g = strip_meta(got, &gm), w = strip_meta(want, &wm);
    ++checked; if (got.find("\"error\"") != string::npos) { if (errs++ < 3) fprintf(stderr, "ERRANS %s\n", got.c_str()); }
    string wmc = wm; size_t p1 = wmc.find("63"); wmc.replace(p1, 2, to_string(cmd)); p1 = wmc.find("63", p1); wmc.replace(p1, 2, to_string(cmd));
    if (g != w || gm != wmc) { if (bad++ < 5) fprintf(stderr, "DIFF cmd %d aid %u\n got %s\nwant %s\n", cmd, s.aid, got.c_str(), want.c_str()); }
  };
  for (auto& s : srcs) { ts += 1000; string f = packet(63, s.aid, s.tid, ts, s.fact(ts)); decode(R, f); }
  for (size_t r = 0; r < rounds; ++r) {
    if (getenv("EVICT") && r > 0) { struct timespec d{2, 0}; nanosleep(&d, nullptr); } if (getenv("EVICT") && r > 0) for (uint64_t c = 0; c < 2100; ++c) decode(50000 + r * 10000 + c, packet(127, 1, 24, ts, ""));
    for (size_t j = 0; j < nsrc; ++j) {
      Src& s = srcs[pick(nsrc)]; ts += 1000;
      size_t a = pick(20);
      if (a == 0) {  // redefine the same tid: new location / readings
        if (pick(2)) s.text = "moved-" + to_string(pick(1000)); else s.rd.push_back({"new" + to_string(s.rd.size()), "OK", "m/s", token()});
        if (s.rd.size() > 60) s.rd.resize(3);
        decode(R, packet(63, s.aid, s.tid, ts, s.fact(ts)));
      } else if (a < 8) {
        check(s, 127, packet(127, s.aid, s.tid, ts, ""));
      } else {
        vector<string> oldv = s.values();
        size_t ch = 1 + pick(3);
        for (size_t c = 0; c < ch; ++c) { Rd& x = s.rd[pick(s.rd.size())]; if (pick(4)) x.val = token(); else x.st = kStates[pick(6)]; }
        check(s, 170, packet(170, s.aid, s.tid, ts, diff_body(oldv, s.values())));
      }
    }
  }
  (void)direct_kind;
  printf("correct: sources %zu checked %zu mismatches %zu error answers %zu\n", nsrc, checked, bad, errs);
  return bad != 0;
}

// memory: one context, T templates with a short own signature; mode 0 full only, 1 full + heartbeats
int mem(size_t T, int hb, int replace) {
  const uint64_t R = 8001; uint64_t ts = 1700000000000ull;
  long r0 = rss_kb();
  auto sig = [&](size_t i, int gen) {
    Src s; s.aid = (uint32_t)(i + 1); s.tid = 24; s.id = "n"; s.state = "OK";
    s.rd.push_back({"t", "OK", "Cel", "1"});
    s.text = "\x02\x02\x02\x02" + to_string(i * 3 + gen);  // escaped control bytes grow the plan
    return s;
  };
  for (int gen = 0; gen <= replace; ++gen) {
    for (size_t i = 0; i < T; ++i) {
      Src s = sig(i, gen); ts += 1;
      decode(R, packet(63, s.aid, s.tid, ts, s.fact(ts)));
      if (hb) for (int k = 0; k < hb; ++k) { string a = decode(R, packet(127, s.aid, s.tid, ts, "")); if (a[0] != '{' || a.find("error") != string::npos) { fprintf(stderr, "%s\n", a.c_str()); return 1; } }
    }
    printf("mem: T %zu hb %d gen %d: rss +%ld KiB = %.1f B/template\n", T, hb, gen, rss_kb() - r0, (rss_kb() - r0) * 1024.0 / T);
  }
  return 0;
}

// speed: one context with T distinct templates (one source each), heartbeats and diffs in random order
int speed(size_t T, size_t reqs) {
  const uint64_t R = 9000 + T; uint64_t ts = 1700000000000ull;
  vector<Src> srcs(T);
  for (size_t i = 0; i < T; ++i) {
    Src& s = srcs[i]; s.aid = (uint32_t)(i + 1); s.tid = 24; s.id = "env" + to_string(i); s.state = "OK";
    const char* ids[] = {"t", "rh", "p", "co2", "bat", "rssi"}; const char* un[] = {"Cel", "%RH", "kPa", "ppb", "V", "dBm"};
    for (int k = 0; k < 6; ++k) s.rd.push_back({ids[k], "OK", un[k], to_string(100 + k)});
    s.text = "loc" + to_string(getenv("G") ? i % atoi(getenv("G")) : i);
    ts += 1; decode(R, packet(63, s.aid, s.tid, ts, s.fact(ts)));
  }
  // pre-built requests: random sources, 50% heartbeats 50% diffs (one value toggles)
  vector<string> req; req.reserve(reqs);
  for (size_t j = 0; j < reqs; ++j) {
    Src& s = srcs[pick(getenv("SUB") ? atoi(getenv("SUB")) : T)]; ts += 1;
    if (getenv("HB") || pick(2)) req.push_back(decode_req(R, packet(127, s.aid, s.tid, ts, "")));
    else { auto o = s.values(); s.rd[0].val = s.rd[0].val == "100" ? "101" : "100"; req.push_back(decode_req(R, packet(170, s.aid, s.tid, ts, diff_body(o, s.values())))); }
  }
  // requests must be run in order (diffs); run them in 5 passes of the list? diffs depend on order -> run once, time slices
  vector<double> med; size_t slice = reqs / 9;
  for (size_t sl = 0; sl < 9; ++sl) {
    auto t0 = chrono::steady_clock::now();
    for (size_t j = sl * slice; j < (sl + 1) * slice; ++j) {
      int32_t n = bc_fusion_decompress_json_v1((const uint8_t*)req[j].data(), req[j].size(), (uint8_t*)out_buf.data(), out_buf.size());
      if (n <= 0 || out_buf[2] != '_') { fprintf(stderr, "bad answer %.*s\n", n, out_buf.c_str()); return 1; }
    }
    med.push_back(chrono::duration<double, nano>(chrono::steady_clock::now() - t0).count() / slice);
  }
  sort(med.begin(), med.end());
  printf("speed: T %zu median %.0f ns/request (min %.0f max %.0f)\n", T, med[4], med[0], med[8]);
  return 0;
}
int main(int argc, char** argv) {
  string m = argv[1];
  if (m == "correct") return correct(atoi(argv[2]), atoi(argv[3]));
  if (m == "mem") return mem(atoi(argv[2]), atoi(argv[3]), atoi(argv[4]));
  if (m == "speed") return speed(atoi(argv[2]), atoi(argv[3]));
}
