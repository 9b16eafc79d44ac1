/*
 * Applies one parsed packet to a source's templates under the context's lock, loading the source
 * from the store first and saving it only when the packet could have changed it: full packets and
 * diffs, not heartbeats.
 */
#include "fusion/receive.hpp"

#include "codec/base64.hpp"
#include "codec/command.hpp"
#include "codec/utf8.hpp"
#include "fusion/decoder.hpp"

namespace bc::fusion {
namespace {

std::string_view utf8_or_empty(std::string_view s) noexcept { return codec::utf8_valid(s) ? s : std::string_view(); }

}  // namespace

ReceiveStatus fusion_receive(FusionState& context, SourceStore& store, const PacketHeader& h, FusionBuffers& buf,
                             std::string_view& text) {
  if (h.base_cmd == codec::DATA_FULL) {
    text = utf8_or_empty(h.body);
    // A full packet that does not decompose still returns Ok with its text; it just registers
    // nothing.
    if (decompose_raw_input(text, buf.signature, buf.parts)) {
      auto table = context.lock();
      if (!store.load(*table, h.source_aid)) return ReceiveStatus::ApplyFailed;
      fusion_register_full(*table, h.source_aid, h.tid, buf.signature, buf.parts.values.span());
      store.save(*table, h.source_aid);
    }
    return ReceiveStatus::Ok;
  }
  if (h.base_cmd != codec::DATA_HEART && h.base_cmd != codec::DATA_DIFF) return ReceiveStatus::UnknownCommand;
  char ts[8];
  // The decoder takes the timestamp as its 8-character text, rebuilt from the header's 48-bit
  // number.
  codec::timestamp_text(h.timestamp_raw, ts);
  {
    auto table = context.lock();
    if (!store.load(*table, h.source_aid)) return ReceiveStatus::ApplyFailed;
    if (!fusion_decode(*table, h.source_aid, h.base_cmd, h.tid, std::string_view(ts, 8), h.body, buf.rebuilt,
                       buf.values, buf.packed))
      return ReceiveStatus::ApplyFailed;
    if (h.base_cmd == codec::DATA_DIFF) store.save(*table, h.source_aid);
  }
  text = utf8_or_empty(buf.rebuilt);
  return ReceiveStatus::Ok;
}

}  // namespace bc::fusion
