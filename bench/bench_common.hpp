// Inputs shared by the benchmarks.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace bench {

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
