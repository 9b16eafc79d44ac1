// The short compares, the short UTF-8 check and the separator count of the
// marked split read whole words and blocks rather than bytes. Texts placed
// flush against an unreadable page fault on any read past either end, and
// every length and every position of a differing or non-ASCII byte is held
// against a byte-by-byte answer.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <string_view>

#include "codec/bytes.hpp"
#include "codec/text_fact.hpp"
#include "codec/utf8.hpp"
#include "compressor/compressor.hpp"
#include "compressor/convert.hpp"
#include "fusion/decompose.hpp"
#include "helpers.hpp"

using namespace bc;
using bc::test::hex;
using bc::test::Rec;

namespace {

// Readable pages between two unreadable ones: a text copied to the start or
// the end of the readable span has nothing readable beyond that edge.
class Guarded {
 public:
  explicit Guarded(size_t readable_pages = 1) {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    span_ = readable_pages * page_;
    void* m = mmap(nullptr, span_ + 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return;
    base_ = static_cast<char*>(m);
    mprotect(base_, page_, PROT_NONE);
    mprotect(base_ + page_ + span_, page_, PROT_NONE);
  }
  ~Guarded() {
    if (base_ != nullptr) munmap(base_, span_ + 2 * page_);
  }
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;
  bool ok() const noexcept { return base_ != nullptr; }
  std::string_view at_end(std::string_view s) {
    char* p = base_ + page_ + span_ - s.size();
    std::memcpy(p, s.data(), s.size());
    return {p, s.size()};
  }
  std::string_view at_start(std::string_view s) {
    char* p = base_ + page_;
    std::memcpy(p, s.data(), s.size());
    return {p, s.size()};
  }

 private:
  size_t page_ = 0, span_ = 0;
  char* base_ = nullptr;
};

bool same_bytewise(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

}  // namespace

TEST(WordLoads, SameShortAtEveryLengthAndDifferingByte) {
  Guarded ga, gb;
  ASSERT_TRUE(ga.ok() && gb.ok());
  for (size_t n = 0; n <= 40; ++n) {
    std::string a(n, ' ');
    for (size_t i = 0; i < n; ++i) a[i] = static_cast<char>('a' + i % 26);
    // pos == n: the texts are equal; otherwise one byte differs there, by
    // its low bit or its high bit.
    for (size_t pos = 0; pos <= n; ++pos) {
      for (const unsigned char flip : {0x01, 0x80}) {
        std::string b = a;
        if (pos < n) b[pos] = static_cast<char>(b[pos] ^ flip);
        const bool expect = same_bytewise(a, b);
        EXPECT_EQ(codec::same_short(ga.at_end(a), gb.at_start(b)), expect) << n << " " << pos;
        EXPECT_EQ(codec::same_short(ga.at_start(a), gb.at_end(b)), expect) << n << " " << pos;
      }
    }
    if (n > 0) {
      EXPECT_FALSE(codec::same_short(ga.at_end(a), gb.at_end(std::string_view(a).substr(1))));
    }
  }
}

TEST(WordLoads, Utf8CheckAtEveryLengthAndPosition) {
  Guarded g;
  ASSERT_TRUE(g.ok());
  // Sequences placed anywhere in ASCII text: invalid ones (a lone
  // continuation, a truncated lead, overlong, surrogate, past U+10FFFF, bytes
  // never used) and valid multi-byte ones.
  const std::string_view seqs[] = {"\x80",         "\xBF",         "\xC3",         "\xE2\x82",     "\xF0\x9F\x98",
                                   "\xC0\xAF",     "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF",
                                   "\xFE",         "\xC3\xA9",     "\xE2\x82\xAC", "\xF0\x9D\x84\x9E", "\x7F"};
  size_t cases = 0;
  for (size_t n = 0; n <= 40; ++n) {
    const std::string plain(n, 'q');
    for (const std::string_view seq : seqs) {
      for (size_t pos = 0; pos + seq.size() <= std::max(n, seq.size()); ++pos) {
        std::string s = plain;
        s.resize(std::max(n, pos + seq.size()), 'q');
        s.replace(pos, seq.size(), seq);
        const auto* raw = reinterpret_cast<const uint8_t*>(s.data());
        const bool expect = codec::utf8_valid_slow(raw, s.size());
        for (const std::string_view placed : {g.at_end(s), g.at_start(s)}) {
          EXPECT_EQ(codec::utf8_valid(reinterpret_cast<const uint8_t*>(placed.data()), placed.size()), expect)
              << hex(s);
        }
        ++cases;
      }
    }
    EXPECT_TRUE(codec::utf8_valid(reinterpret_cast<const uint8_t*>(g.at_end(plain).data()), n));
  }
  EXPECT_GT(cases, 0u);
}

// Converted texts of every length from the shortest head, around and past
// 254 blocks of sixteen bytes (where the separator count sums its lanes),
// placed at a page's end and start: the marked split reads nothing outside
// the text and cuts it as the scanning split does.
TEST(WordLoads, MarkedSplitAtPageEdgesOverEveryLength) {
  Guarded g(2);
  ASSERT_TRUE(g.ok());
  const auto c = compressor::compressor_parse(Rec().u32(2).u8(0).u32(0).u32(0).b);
  ASSERT_TRUE(c);
  const auto fact = [](size_t id_len, size_t readings, const char* extra) {
    Rec r;
    r.str(std::string(id_len, 's')).str("").f64(1700000000500.0).u32(static_cast<uint32_t>(readings));
    for (size_t i = 0; i < readings; ++i) r.str("r" + std::to_string(i)).str("OK").f64(1.0 * i).str("Cel");
    if (extra != nullptr) r.str(extra);
    else r.u32(0xFFFFFFFF);
    r.u32(0xFFFFFFFF).u32(0xFFFFFFFF);
    return r.b;
  };
  size_t marked_taken = 0;
  for (const size_t readings : {size_t{0}, size_t{1}, size_t{3}, size_t{262}, size_t{400}}) {
    for (size_t id_len = 0; id_len <= 48; ++id_len) {
      for (const char* extra : {static_cast<const char*>(nullptr), "", "a|b", "loc;x"}) {
        std::string text;
        codec::text_fact::Marks marks;
        ASSERT_TRUE(compressor::convert_fact(*c, fact(id_len, readings, extra), text, nullptr, nullptr, &marks));
        ASSERT_LE(text.size(), 8192u);
        for (const bool at_end : {true, false}) {
          // One placement at a time: long texts overlap the other place.
          const std::string_view placed = at_end ? g.at_end(text) : g.at_start(text);
          std::string marked_sig = "old", general_sig = "old";
          fusion::DecomposedInput marked, general;
          // A ';' in the extra text cuts a source prefix off: the scanning split
          // then fails, and the marked one must not take the text either.
          const bool general_ok = fusion::decompose_raw_input(placed, general_sig, general);
          if (!fusion::decompose_marked(placed, marks, marked_sig, marked)) {
            EXPECT_EQ(marked_sig, "old");
            continue;
          }
          ASSERT_TRUE(general_ok) << text.size();
          ++marked_taken;
          EXPECT_EQ(marked_sig, general_sig) << text.size();
          EXPECT_EQ(marked.timestamp, general.timestamp);
          ASSERT_EQ(marked.values.size(), general.values.size());
          for (size_t i = 0; i < marked.values.size(); ++i) EXPECT_EQ(marked.values[i], general.values[i]);
        }
      }
    }
  }
  EXPECT_GT(marked_taken, 0u);
}
