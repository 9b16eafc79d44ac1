// Exports of the packet codec, decomposition, the JSON service and the
// fusion-state handles. Each checks its arguments and hands over.
#include <memory>
#include <string_view>

#include "brindlecrest_tkcore.h"
#include "fusion/packet.hpp"
#include "fusion/state.hpp"
#include "fusion/state_records.hpp"
#include "interface/guard.hpp"
#include "interface/handle_table.hpp"
#include "codec/utf8.hpp"
#include "registry/decompress_request.hpp"
#include "service/decompose.hpp"
#include "service/run_request.hpp"

using namespace bc;
using interface::deliver_result;
using interface::guarded;
using interface::result_buffer;

namespace {

constinit interface::HandleTable<fusion::FusionState> g_fusion_states{1000000};

std::string_view bytes(const uint8_t* p, size_t n) { return {reinterpret_cast<const char*>(p), n}; }

}  // namespace

extern "C" {

BC_API int32_t bc_parse_header_min(const uint8_t* data, size_t len, uint64_t* fields, size_t field_cap) {
  if (data == nullptr || fields == nullptr || field_cap < BC_HEADER_SLOTS) return 0;
  fusion::PacketHeader h;
  if (fusion::packet_parse_header(bytes(data, len), h) != fusion::HeaderStatus::Ok) return 0;
  const uint64_t slots[BC_HEADER_SLOTS] = {h.cmd,        h.base_cmd, h.secure,        h.addr_count, h.tid_offset,
                                           h.source_aid, h.tid,      h.timestamp_raw, h.crc16_ok};
  for (size_t i = 0; i < BC_HEADER_SLOTS; ++i) fields[i] = slots[i];
  return 1;
}

BC_API int32_t bc_auto_decompose_input(const uint8_t* in, size_t in_len, uint8_t* out, size_t out_cap) {
  if (in == nullptr || in_len == 0) return 0;
  return guarded([&]() -> int32_t {
    const std::string_view text = bytes(in, in_len);
    if (!codec::utf8_valid(text)) return 0;
    thread_local std::string signature;
    thread_local service::DecomposedInput parts;
    if (!service::decompose_raw_input(text, signature, parts)) return 0;
    std::string& blob = result_buffer();
    blob.reserve(in_len * 2 + 64);
    if (!service::decomposition_blob_append(blob, parts.timestamp, signature, parts.values.span())) return 0;
    return deliver_result(out, out_cap);
  });
}

BC_API int32_t bc_fusion_run_json_v1(const uint8_t* in, size_t in_len, uint8_t* out, size_t out_cap) {
  if (in == nullptr || in_len == 0) return 0;
  return guarded([&]() -> int32_t {
    if (!service::fusion_run(bytes(in, in_len), result_buffer())) return 0;
    return deliver_result(out, out_cap);
  });
}

BC_API int32_t bc_fusion_relay_json_v1(const uint8_t* in, size_t in_len, uint8_t* out, size_t out_cap) {
  return bc_fusion_run_json_v1(in, in_len, out, out_cap);
}

BC_API int32_t bc_fusion_decompress_json_v1(const uint8_t* in, size_t in_len, uint8_t* out, size_t out_cap) {
  if (in == nullptr || in_len == 0) return 0;
  return guarded([&]() -> int32_t {
    registry::fusion_decompress(bytes(in, in_len), result_buffer());
    return deliver_result(out, out_cap);
  });
}

BC_API uint64_t bc_fusion_state_create_v1(void) {
  return guarded([] {
    const uint64_t handle = g_fusion_states.draw();
    g_fusion_states.insert(handle, std::make_shared<fusion::FusionState>());
    return handle;
  });
}

BC_API int32_t bc_fusion_state_free_v1(uint64_t handle) {
  if (handle == 0) return 0;
  return guarded([&] { return g_fusion_states.remove(handle) ? 1 : 0; });
}

BC_API int32_t bc_fusion_state_seed_v1(uint64_t handle, const uint8_t* in, size_t in_len) {
  if (handle == 0 || in == nullptr || in_len == 0) return 0;
  return guarded([&]() -> int32_t {
    const auto state = g_fusion_states.borrow(handle);
    return state && fusion::state_seed(*state, bytes(in, in_len)) ? 1 : 0;
  });
}

BC_API int32_t bc_fusion_state_apply_v1(uint64_t handle, const uint8_t* in, size_t in_len, uint8_t* out,
                                        size_t out_cap) {
  if (handle == 0 || in == nullptr || in_len == 0) return 0;
  return guarded([&]() -> int32_t {
    const auto state = g_fusion_states.borrow(handle);
    if (!state || !fusion::state_apply(*state, bytes(in, in_len), result_buffer())) return 0;
    return deliver_result(out, out_cap);
  });
}

BC_API int32_t bc_fusion_state_receive_apply_v1(uint64_t handle, const uint8_t* in, size_t in_len, uint8_t* out,
                                                size_t out_cap) {
  if (handle == 0 || in == nullptr || in_len == 0) return 0;
  return guarded([&]() -> int32_t {
    const auto state = g_fusion_states.borrow(handle);
    if (!state || !fusion::state_receive(*state, bytes(in, in_len), result_buffer())) return 0;
    return deliver_result(out, out_cap);
  });
}

}  // extern "C"
