// bc_compress_fact_v1 under a compressor with aliases: every text fact it
// writes is valid UTF-8 and begins with the fact's source id; and where the
// converter marks its separators, the split by the marks equals the split
// that scans the text whenever it takes the text.
#include "codec/text_fact.hpp"
#include "codec/utf8.hpp"
#include "compressor/compressor.hpp"
#include "compressor/convert.hpp"
#include "fusion/decompose.hpp"
#include "fuzz_common.hpp"

namespace {
// These bytes configure both the handle below and the in-process compressor parsed later, so the
// two conversions can be compared text for text.
const uint8_t kConfig[] = {0x00, 0x00, 0x00, 0x02, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x03, 0x43, 0x65, 0x6c,
                           0x00, 0x00, 0x00, 0x01, 0x43, 0x00, 0x00, 0x00, 0x03, 0x6b, 0x50, 0x61, 0x00, 0x00, 0x00, 0x02,
                           0x6b, 0x50, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x02, 0x4f, 0x4b, 0x00, 0x00, 0x00, 0x01,
                           0x31, 0x00, 0x00, 0x00, 0x04, 0x57, 0x41, 0x52, 0x4e, 0x00, 0x00, 0x00, 0x01, 0x32};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Created once per process and shared by every run; it is never freed.
  static const uint64_t h = bc_compressor_create_v1(kConfig, sizeof kConfig);
  FUZZ_CHECK(h != 0);
  const std::string text =
      fuzz::buffer_call([&](uint8_t* o, size_t cap) { return bc_compress_fact_v1(h, data, size, o, cap); });
  // Empty means the call answered 0 or a negative size: no text to check.
  if (text.empty()) return 0;
  FUZZ_CHECK(bc::codec::utf8_valid(text));
  FUZZ_CHECK(size >= 4);
  // A text came out, so the input opens with a big-endian u32 length of source_id; bytes 00 00 00
  // 02 give 2, and the text must then start with data[4..5].
  const size_t id_len = (size_t{data[0]} << 24) | (size_t{data[1]} << 16) | (size_t{data[2]} << 8) | data[3];
  FUZZ_CHECK(text.compare(0, id_len, reinterpret_cast<const char*>(data) + 4, id_len) == 0);
  // When the text is exactly id_len bytes long, operator[] yields the terminating NUL, so this
  // check fails rather than reading past the end.
  FUZZ_CHECK(text[id_len] == '.');

  static const auto c = bc::compressor::compressor_parse(
      std::string_view(reinterpret_cast<const char*>(kConfig), sizeof kConfig));
  FUZZ_CHECK(c != nullptr);
  static bc::compressor::UnitTokenCache units;
  std::string marked_text;
  bc::codec::text_fact::Marks marks;
  FUZZ_CHECK(bc::compressor::convert_fact(*c, std::string_view(reinterpret_cast<const char*>(data), size),
                                          marked_text, &units, nullptr, &marks));
  // The in-process converter must match the exported call byte for byte.
  FUZZ_CHECK(marked_text == text);
  std::string by_marks, by_scan;
  bc::fusion::DecomposedInput marked, scanned;
  // The property only holds when the mark-driven split accepts the text; the scanning split must
  // then accept it too.
  if (!bc::fusion::decompose_marked(marked_text, marks, by_marks, marked)) return 0;
  FUZZ_CHECK(bc::fusion::decompose_raw_input(marked_text, by_scan, scanned));
  FUZZ_CHECK(by_marks == by_scan);
  FUZZ_CHECK(marked.timestamp == scanned.timestamp);
  FUZZ_CHECK(marked.values.size() == scanned.values.size());
  for (size_t i = 0; i < marked.values.size(); ++i) FUZZ_CHECK(marked.values[i] == scanned.values[i]);
  return 0;
}
