#include "service/packet_receive.hpp"

#include "codec/command.hpp"
#include "codec/text_fact.hpp"
#include "codec/utf8.hpp"
#include "fusion/decoder.hpp"
#include "fusion/decompose.hpp"
#include "fusion/packet.hpp"
#include "service/road.hpp"

namespace bc::service {
namespace {

namespace tf = codec::text_fact;

std::string_view utf8_or_empty(std::string_view s) noexcept { return codec::utf8_valid(s) ? s : std::string_view(); }

PacketOutcome refused(const Road& road, uint32_t aid, Scratch& scratch) {
  if (road.save_error() == 0) return PacketOutcome::ApplyFailed;
  scratch.save_failures.push_back({aid, road.save_error()});
  return PacketOutcome::SaveFailed;
}

}  // namespace

const char* packet_outcome_text(PacketOutcome outcome) noexcept {
  switch (outcome) {
    case PacketOutcome::TooShort: return "Packet too short";
    case PacketOutcome::Incomplete: return "Incomplete Binary Header";
    case PacketOutcome::CrcMismatch: return "CRC16 mismatch";
    case PacketOutcome::ApplyFailed:
    case PacketOutcome::SaveFailed: return "fusion_receive_apply_failed";
    case PacketOutcome::UnknownCommand: return "unknown_command";
    case PacketOutcome::Ok: break;
  }
  return "";
}

PacketOutcome packet_receive(uint64_t ctx_id, std::optional<std::string_view> registry_root,
                             std::string_view packet, Scratch& scratch, PacketMeta& meta, size_t& text_bytes,
                             std::string* answer, bool* answered) {
  text_bytes = 0;
  if (answered != nullptr) *answered = false;
  scratch.save_failures.clear();
  fusion::PacketHeader h;
  switch (fusion::packet_parse_header(packet, h)) {
    case fusion::HeaderStatus::TooShort:
      return PacketOutcome::TooShort;
    case fusion::HeaderStatus::Incomplete:
      return PacketOutcome::Incomplete;
    case fusion::HeaderStatus::Ok:
      break;
  }
  meta = PacketMeta{h.cmd, h.base_cmd, h.secure, h.source_aid, h.tid, h.timestamp_raw, h.crc16_ok};
  if (!h.crc16_ok) return PacketOutcome::CrcMismatch;

  // Past the checks of the packet itself every command asks for its context,
  // an unknown one too.
  Road road(ctx_id, registry_root);
  FusionBuffers& buf = scratch.fusion;
  if (h.base_cmd == codec::DATA_FULL) {
    // The body is the text fact itself: one scan both decomposes it (to
    // define its template) and reads it (for the answer).
    const std::string_view text = tf::strip_source_prefix(utf8_or_empty(h.body));
    fusion::Decomposer decomposer(buf.signature, buf.parts);
    FactReader reader(scratch.fact, text);
    tf::for_each_piece(text, [&](const tf::Piece& piece) {
      decomposer.add(piece);
      reader.add(piece);
      return true;
    });
    if (decomposer.ok()) {
      // Answers of this road read the template's plan: a new text gets it
      // now, in its own block.
      AnswerPlanPlacer placer;
      auto table = road.lock();
      if (!road.define(*table, h.source_aid, h.tid, buf.signature, buf.parts.values.span(),
                       answer != nullptr ? &placer : nullptr)) {
        return refused(road, h.source_aid, scratch);
      }
    }
    text_bytes = text.size();
  } else if (h.base_cmd == codec::DATA_HEART || h.base_cmd == codec::DATA_DIFF) {
    // The header's number is the timestamp's one form; its text is made only
    // for the rebuilt fact, and the reader takes the number back when the
    // head carries that text.
    char ts[8];
    codec::timestamp_text(h.timestamp_raw, ts);
    const std::string_view ts_text(ts, sizeof ts);
    // With an answer to write, most facts are answered straight from the
    // template's values (see answer_direct); the rest are rebuilt as text and
    // read back.
    struct Sink final : fusion::RebuildSink {
      Sink(const PacketMeta& m, std::string* o, std::string& r, std::string_view t)
          : meta(m), out(o), rebuilt(r), ts(t) {}
      bool take(std::string_view sig, const fusion::Signature& pooled, fusion::ValueViews values) override {
        answered = out != nullptr && answer_direct(*out, sig, pooled, values, meta);
        return answered || fusion::rebuild(sig, ts, values, rebuilt);
      }
      const PacketMeta& meta;
      std::string* out;
      std::string& rebuilt;
      std::string_view ts;
      bool answered = false;
    } sink(meta, answer, buf.rebuilt, ts_text);
    {
      auto table = road.lock();
      if (!road.apply(*table, h.source_aid, h.base_cmd, h.tid, h.body, buf.values, buf.packed, sink)) {
        return refused(road, h.source_aid, scratch);
      }
    }
    if (sink.answered) {
      if (answered != nullptr) *answered = true;
      return PacketOutcome::Ok;
    }
    const std::string_view text = tf::strip_source_prefix(utf8_or_empty(buf.rebuilt));
    read_text_fact(text, scratch.fact, {ts_text, h.timestamp_raw});
    text_bytes = text.size();
  } else {
    return PacketOutcome::UnknownCommand;
  }
  return PacketOutcome::Ok;
}

}  // namespace bc::service
