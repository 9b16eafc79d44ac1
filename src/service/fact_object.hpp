// Reads a text fact into the flat fact object and writes it as compact JSON
// with its members in ascending byte order of their keys.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "codec/text_fact.hpp"
#include "fusion/state.hpp"

namespace bc::service {

struct FactReading {
  std::string_view id, state, unit;
  int64_t value_e4;  // the value token as an integer; the value is this / 10000
};

// Views point into the text that was read; the link and blob are decoded
// copies (the link with its "https://" put back). The answer names the three
// extra fields "geohash", "url" and "msg".
struct FactObject {
  std::optional<std::string_view> id, s, extra_text;
  std::optional<uint64_t> t_raw;
  std::optional<std::string> extra_link, extra_blob;
  std::vector<FactReading> readings;
};

// A timestamp text whose number is already known (the packet header's, for
// a text the decoder rebuilt): a head that carries it is not decoded again.
struct KnownTimestamp {
  std::string_view text;
  uint64_t raw48 = 0;
};

// Fills the fact object from a text fact (its source prefix already cut off)
// piece by piece, in the scanner's order, so the receiving road can read a
// full packet's body in the same pass that decomposes it. Never fails: a
// piece that does not read is left out.
class FactReader {
 public:
  FactReader(FactObject& fact, std::string_view text, KnownTimestamp known = {}) noexcept;
  void add(const codec::text_fact::Piece& piece);
  // Past the blob: no later piece is read.
  bool done() const noexcept { return done_; }

 private:
  void read_head(std::string_view head);

  FactObject& fact_;
  const char* text_end_;
  KnownTimestamp known_;
  bool have_head_ = false;
  bool done_ = false;  // past the blob
};

// The same in one call.
void read_text_fact(std::string_view text, FactObject& fact, KnownTimestamp known = {});

// A value token as a base62 integer (the value times 10000); 0 when it does
// not read.
int64_t value_token(std::string_view token) noexcept;

struct PacketMeta {
  uint8_t cmd, base_cmd;
  bool secure;
  uint32_t source_aid;
  uint8_t tid;
  uint64_t timestamp_raw;
  bool crc16_ok;
};

void packet_meta_append(std::string& out, const PacketMeta& m);
// The fact object with "__packet_meta__" as its first member.
void fact_json_append(std::string& out, const FactObject& fact, const PacketMeta& meta);
// The shortest text that reads back as v, always with a '.'.
void double_append(std::string& out, double v);
// The same for v = value_e4 / 10000.0, without formatting a double where the
// decimal of value_e4 is itself the shortest text.
void value_e4_append(std::string& out, int64_t value_e4);

// The answer of a heartbeat or diff written straight from its template's
// signature and values, without rebuilding the text and reading it back.
// What a signature's tail (everything after its head) answers with is worked
// out once per pooled signature, its fixed parts escaped then, and kept with
// that signature in its context: built the first time one of its templates
// is answered, freed with the signature, never more than eight times the
// bytes of the text it was built from (and a small constant). So the cost of an answer does not
// depend on how many templates the context holds, and a sender can make the
// context keep plans only for signatures it already keeps.
//
// Only for the common shape, where the text would read with every value in
// its own slot: a head "<id>.<state>.{TS}", readings "<name>>\x01:\x01" and
// pieces without placeholders, no '@' or ';' anywhere, and values that are
// valid UTF-8 and hold none of the bytes that would move a reader's cut
// ('|', ':', '@', ';', 0x01). Anything else is left to the general road.
//
// Appends the answer fact_json_append would give for the text that sig
// filled with the header's timestamp and `values` rebuilds into, and returns
// true; false, out untouched, when the shape is not the common one. `pooled`
// is the context's text of sig (sig itself, or what follows its source's
// head); its plan is read, or built and kept, so the caller holds the
// context's lock.
bool answer_direct(std::string& out, std::string_view sig, const fusion::Signature& pooled,
                   std::span<const std::string_view> values, const PacketMeta& meta);

// The bytes of the plan kept with `pooled` (0 for none yet).
size_t answer_plan_bytes(const fusion::Signature& pooled) noexcept;

// Builds a new pooled text's plan into the text's own block, where the
// decoder's first read of the text brings it in too; the same plan
// answer_direct would build on the text's first answer.
class AnswerPlanPlacer final : public fusion::NotePlacer {
 public:
  AnswerPlanPlacer();
  ~AnswerPlanPlacer() override;
  size_t note_size(std::string_view text) override;
  fusion::SignatureNote* place(void* room) noexcept override;

 private:
  std::unique_ptr<fusion::SignatureNote> built_;
};

}  // namespace bc::service
