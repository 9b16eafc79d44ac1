#include "service/packet_receive.hpp"

#include "fusion/decompose.hpp"
#include "fusion/packet.hpp"
#include "fusion/receive.hpp"
#include "registry/context_cache.hpp"
#include "registry/registry.hpp"

namespace bc::service {

PacketOutcome packet_receive(uint64_t ctx_id, std::optional<std::string_view> registry_root,
                             std::string_view packet, Scratch& scratch, PacketMeta& meta, size_t& text_bytes) {
  text_bytes = 0;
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
  if (registry_root && registry_root->empty()) registry_root.reset();
  const auto context = registry::context_get(ctx_id);
  registry::RegistryStore store(registry_root);
  std::string_view text;
  switch (fusion::fusion_receive(*context, store, h, scratch.fusion, text)) {
    case fusion::ReceiveStatus::ApplyFailed:
      return PacketOutcome::ApplyFailed;
    case fusion::ReceiveStatus::UnknownCommand:
      return PacketOutcome::UnknownCommand;
    case fusion::ReceiveStatus::Ok:
      break;
  }
  text = fusion::strip_source_prefix(text);
  text_bytes = text.size();
  read_text_fact(text, scratch.fact);
  return PacketOutcome::Ok;
}

}  // namespace bc::service
