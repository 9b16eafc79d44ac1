// Small helpers shared by the unit tests.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "brindlecrest_tkcore.h"

namespace bc::test {

// Any character that is not a hex digit is skipped, so "02 02 7a 35" yields four bytes. A final
// unpaired digit is dropped.
inline std::string unhex(std::string_view hex) {
  std::string out;
  int hi = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (hi < 0) {
      hi = v;
    } else {
      // The first digit becomes the high nibble: '7' then 'a' gives 7<<4 | 10 = 0x7a.
      out.push_back(static_cast<char>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

// Lowercase pairs separated by single spaces. unhex reads this format back to the same bytes.
inline std::string hex(std::string_view bytes) {
  static constexpr char k[] = "0123456789abcdef";
  std::string out;
  // Iterating as unsigned char keeps c >> 4 within 0..15 for bytes of 0x80 and above.
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(k[c >> 4]);
    out.push_back(k[c & 15]);
  }
  return out;
}

// A fresh folder under the system's temporary directory, removed with
// everything in it when the test ends, failed or not.
class TempDir {
 public:
  // Under TMPDIR, or under `base` when given.
  explicit TempDir(const char* base = nullptr) {
    const std::filesystem::path under = base != nullptr ? std::filesystem::path(base) : std::filesystem::temp_directory_path();
    // mkdtemp replaces the trailing XXXXXX in place, which is why the template is kept in a
    // writable std::string.
    std::string tmpl = (under / "bc_test_XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  // Copying is deleted so that exactly one destructor removes the directory.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    // The error_code overload keeps the destructor from throwing if removal fails.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const noexcept { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// The file's bytes; empty when it cannot be read.
inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  // Reads the whole stream as bytes. A file that fails to open yields an empty string.
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

inline void spit(const std::filesystem::path& p, std::string_view text) {
  // Missing parent folders are created first. The temporary ofstream is flushed and closed when
  // the statement ends.
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A file under tests/data, which must be there.
inline std::string test_data(const std::string& name) {
  // BC_TESTDATA_DIR must be defined when this header is compiled.
  const std::filesystem::path p = std::filesystem::path(BC_TESTDATA_DIR) / name;
  // Throws instead of returning empty, so a missing file cannot pass for an empty input.
  if (!std::filesystem::is_regular_file(p)) throw std::runtime_error("missing test data " + p.string());
  return slurp(p);
}

// Points into s's own storage; the pointer is valid only as long as s is.
inline const uint8_t* u8(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Result of a buffer-result call made with a generous buffer.
struct Answer {
  // The raw result of the call: positive for bytes written, otherwise zero or negative.
  int32_t n;
  std::string bytes;
};

using BufferFn = int32_t (*)(const uint8_t*, size_t, uint8_t*, size_t);
using HandleBufferFn = int32_t (*)(uint64_t, const uint8_t*, size_t, uint8_t*, size_t);

// Uses a 64 KiB buffer. Bytes are kept only when n is positive; any other result leaves bytes
// empty.
inline Answer call(BufferFn fn, std::string_view in) {
  std::vector<uint8_t> buf(1 << 16);
  const int32_t n = fn(u8(in), in.size(), buf.data(), buf.size());
  return {n, n > 0 ? std::string(reinterpret_cast<char*>(buf.data()), static_cast<size_t>(n)) : std::string()};
}

inline Answer call(HandleBufferFn fn, uint64_t h, std::string_view in) {
  std::vector<uint8_t> buf(1 << 16);
  const int32_t n = fn(h, u8(in), in.size(), buf.data(), buf.size());
  return {n, n > 0 ? std::string(reinterpret_cast<char*>(buf.data()), static_cast<size_t>(n)) : std::string()};
}

// Big-endian record building.
struct Rec {
  std::string b;
  Rec& u8(uint8_t v) {
    b.push_back(static_cast<char>(v));
    return *this;
  }
  Rec& u32(uint32_t v) {
    // Most significant byte first: u32(2) appends 00 00 00 02.
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<char>(v >> s));
    return *this;
  }
  Rec& u64(uint64_t v) {
    for (int s = 56; s >= 0; s -= 8) b.push_back(static_cast<char>(v >> s));
    return *this;
  }
  Rec& f64(double d) {
    uint64_t v;
    // The double's IEEE bit pattern is copied unchanged, then written big-endian like any u64.
    std::memcpy(&v, &d, 8);
    return u64(v);
  }
  Rec& str(std::string_view s) {
    // A 4-byte big-endian length comes before the text: str("ok") appends 00 00 00 02 6f 6b.
    u32(static_cast<uint32_t>(s.size()));
    b.append(s);
    return *this;
  }
  // No length prefix, for bytes that must go in unframed.
  Rec& raw(std::string_view s) {
    b.append(s);
    return *this;
  }
};

}  // namespace bc::test
