// Inputs shared by the benchmarks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bench {

// The median of a benchmark's rounds (0 for none).
inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The command lines of the stand-alone benchmarks: "--name N" pairs, N a
// positive whole number. Returns the exit status for main when it should
// stop (0 after --help, 2 for anything it does not take), -1 to go on.
inline int read_counts(int argc, char** argv, std::initializer_list<std::pair<std::string_view, long*>> counts,
                       void (*usage)()) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--help" || i + 1 >= argc) {
      usage();
      return a == "--help" ? 0 : 2;
    }
    const long v = std::strtol(argv[++i], nullptr, 10);
    long* target = nullptr;
    for (const auto& [name, where] : counts)
      if (a == name) target = where;
    if (v <= 0 || target == nullptr) {
      usage();
      return 2;
    }
    *target = v;
  }
  return -1;
}

inline void put_u32(std::string& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<char>(v >> s));
}
inline void put_u64(std::string& b, uint64_t v) {
  for (int s = 56; s >= 0; s -= 8) b.push_back(static_cast<char>(v >> s));
}
inline void put_f64(std::string& b, double d) {
  uint64_t v;
  std::memcpy(&v, &d, 8);
  put_u64(b, v);
}
inline void put_str(std::string& b, std::string_view s) {
  put_u32(b, static_cast<uint32_t>(s.size()));
  b.append(s);
}

// ---- the sources of the memory and scale benchmarks ----

// The source name of a device kind, padded so its signature is 110 bytes:
// "<name>.1.{TS}|" and three readings of two placeholders each.
inline std::string head(int kind) {
  std::string name = "env" + std::to_string(kind) + "-";
  name.resize(83, 'x');  // 83 + ".1.{TS}|" + 19 bytes of readings = 110
  return name;
}

inline std::string signature(int kind) {
  std::string sig = head(kind) + ".1.{TS}|";
  for (const char* r : {"t", "rh", "p"}) sig += std::string(r) + ">\x01:\x01|";
  return sig;
}

// Six values of one to three bytes, different per source.
inline void values_of(uint32_t aid, std::string (&v)[6]) {
  static const char* const states[] = {"1.C", "1.H", "1.kP", "1.#", "1.V", "1.dBm"};
  for (int i = 0; i < 6; ++i) {
    v[i] = (i % 2 == 0) ? std::string(states[i]).substr(0, 1 + (aid + static_cast<uint32_t>(i)) % 3)
                        : std::to_string((aid * 7 + static_cast<uint32_t>(i)) % 999);
  }
}

// The 11-byte name of a source: its own, or one shared by all.
inline std::string source_name(uint32_t aid, bool distinct) {
  std::string n = distinct ? std::to_string(aid) : "0";
  return "dev" + std::string(8 - n.size(), '0') + n;
}

// The text fact of a named source: "<name>.1.<ts>|" and three readings whose
// ids make the signature 110 bytes: 11 + ".1.{TS}|" + 76 bytes of ids and
// three times ">\x01:\x01|".
inline std::string named_text(uint32_t aid, bool distinct, const std::string (&v)[6]) {
  std::string text = source_name(aid, distinct) + ".1.AYvP5WgA|";
  size_t i = 0;
  for (const char* r : {"temperature_inner_sensorx", "humidity_relative_sensorx", "pressure_absolute_sensorxx"}) {
    text += std::string(r) + ">" + v[i] + ":" + v[i + 1] + "|";
    i += 2;
  }
  return text;
}

// An 8-character geohash-like location, different for every i below 2^30.
inline std::string location_of(size_t i) {
  static const char kDigits[] = "0123456789bcdefghjkmnpqrstuvwxyz";
  std::string t = "u4";
  uint64_t v = i * 2654435761u % (uint64_t{1} << 30);
  for (int k = 0; k < 6; ++k, v >>= 5) t += kDigits[v & 31];
  return t;
}

// The text fact of a named source as real fleets send it: its own 11-byte
// name, six readings of short names and units, values that differ per
// source, and a location text: a template of its own when the location is.
inline std::string located_text(uint32_t aid, std::string_view location) {
  static const char* const kIds[] = {"t", "rh", "p", "co2", "bat", "rssi"};
  static const char* const kMiddles[] = {"1.C", "1.H", "1.kP", "1.ppb", "1.V", "1.dBm"};
  std::string text = source_name(aid, true) + ".1.AYvP5WgA|";
  for (uint32_t i = 0; i < 6; ++i)
    text += std::string(kIds[i]) + ">" + kMiddles[i] + ":" + std::to_string((aid * 7 + i * 131) % 9999) + "|";
  text += "&";
  text += location;
  return text + "|";
}

// A text fact with six readings, as the compressor writes them.
inline std::string six_reading_text(int variant = 0) {
  std::string t = "node7.1.AYvP5WgA|t1>1.C:yC|t2>1.C:z";
  t += static_cast<char>('a' + variant % 26);
  t += "|p1>1.kP:2Dq|p2>1.kP:2Dr|h1>1.H:Kq|st>1.Z:0|";
  return t;
}

inline std::string six_reading_fact(double t1 = 21.456, double ts = 1700000000.5) {
  std::string f;
  put_str(f, "node7");
  put_str(f, "OK");
  put_f64(f, ts);
  put_u32(f, 6);
  const char* ids[] = {"t1", "t2", "p1", "p2", "h1", "st"};
  const char* units[] = {"Cel", "Cel", "kPa", "kPa", "%RH", "unknown"};
  const double values[] = {t1, 24.5, 101.325, 99.8, 45.0, 0};
  for (int i = 0; i < 6; ++i) {
    put_str(f, ids[i]);
    put_str(f, "OK");
    put_f64(f, values[i]);
    put_str(f, units[i]);
  }
  for (int i = 0; i < 3; ++i) put_u32(f, 0xFFFFFFFF);
  return f;
}

inline std::string config_with_aliases(uint32_t precision = 2) {
  std::string c;
  put_u32(c, precision);
  c.push_back(1);
  put_u32(c, 3);
  put_str(c, "cel"), put_str(c, "C");
  put_str(c, "kpa"), put_str(c, "kP");
  put_str(c, "%rh"), put_str(c, "H");
  put_u32(c, 2);
  put_str(c, "ok"), put_str(c, "1");
  put_str(c, "warn"), put_str(c, "2");
  return c;
}

}  // namespace bench
