// Big-endian binary records: bounds-checked reading, and appending writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

namespace bc::codec {

class ByteReader {
 public:
  explicit ByteReader(std::string_view data) noexcept : data_(data) {}

  size_t remaining() const noexcept { return data_.size() - pos_; }
  size_t position() const noexcept { return pos_; }
  bool done() const noexcept { return pos_ == data_.size(); }

  bool u8(uint8_t& v) noexcept {
    if (remaining() < 1) return false;
    v = static_cast<uint8_t>(data_[pos_++]);
    return true;
  }
  bool u32(uint32_t& v) noexcept {
    if (remaining() < 4) return false;
    const auto* p = reinterpret_cast<const uint8_t*>(data_.data() + pos_);
    v = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
    pos_ += 4;
    return true;
  }
  bool u64(uint64_t& v) noexcept {
    uint32_t hi = 0, lo = 0;
    if (remaining() < 8) return false;
    u32(hi);
    u32(lo);
    v = (uint64_t{hi} << 32) | lo;
    return true;
  }
  bool f64(double& v) noexcept {
    uint64_t bits = 0;
    if (!u64(bits)) return false;
    __builtin_memcpy(&v, &bits, 8);
    return true;
  }
  bool bytes(size_t n, std::string_view& v) noexcept {
    if (remaining() < n) return false;
    v = data_.substr(pos_, n);
    pos_ += n;
    return true;
  }
  // A 4-byte length followed by that many bytes.
  bool blob(std::string_view& v) noexcept {
    uint32_t n = 0;
    const size_t start = pos_;
    if (!u32(n) || !bytes(n, v)) {
      pos_ = start;
      return false;
    }
    return true;
  }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

// Equality of short byte strings (values, alias keys: a few bytes): two
// overlapping word compares up to 16 bytes, with no loop whose exit
// mispredicts as lengths vary; memcmp only past that.
constexpr bool same_short(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  const size_t n = a.size();
  if (std::is_constant_evaluated()) {
    for (size_t i = 0; i < n; ++i)
      if (a[i] != b[i]) return false;
    return true;
  }
  const char* x = a.data();
  const char* y = b.data();
  if (n >= 8 && n <= 16) {
    uint64_t x0, x1, y0, y1;
    std::memcpy(&x0, x, 8);
    std::memcpy(&x1, x + n - 8, 8);
    std::memcpy(&y0, y, 8);
    std::memcpy(&y1, y + n - 8, 8);
    return ((x0 ^ y0) | (x1 ^ y1)) == 0;
  }
  if (n >= 4 && n < 8) {
    uint32_t x0, x1, y0, y1;
    std::memcpy(&x0, x, 4);
    std::memcpy(&x1, x + n - 4, 4);
    std::memcpy(&y0, y, 4);
    std::memcpy(&y1, y + n - 4, 4);
    return ((x0 ^ y0) | (x1 ^ y1)) == 0;
  }
  // 1 to 3 bytes: the first, middle and last cover them all.
  if (n < 4) return n == 0 || (x[0] == y[0] && x[n / 2] == y[n / 2] && x[n - 1] == y[n - 1]);
  return std::memcmp(x, y, n) == 0;
}

// Appends big-endian fields to a string it does not own.
class ByteWriter {
 public:
  explicit ByteWriter(std::string& out) noexcept : out_(out) {}

  size_t size() const noexcept { return out_.size(); }
  void u8(uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void u16(uint16_t v) {
    const char b[2] = {static_cast<char>(v >> 8), static_cast<char>(v)};
    out_.append(b, 2);
  }
  void u32(uint32_t v) {
    const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
    out_.append(b, 4);
  }
  // Overwrites four bytes written earlier (a length known only afterwards).
  void u32_at(size_t at, uint32_t v) noexcept {
    out_[at] = static_cast<char>(v >> 24);
    out_[at + 1] = static_cast<char>(v >> 16);
    out_[at + 2] = static_cast<char>(v >> 8);
    out_[at + 3] = static_cast<char>(v);
  }
  void bytes(std::string_view v) { out_.append(v); }
  // A 4-byte length followed by the bytes; the caller keeps v below 4 GiB.
  void blob(std::string_view v) {
    u32(static_cast<uint32_t>(v.size()));
    out_.append(v);
  }

 private:
  std::string& out_;
};

}  // namespace bc::codec
