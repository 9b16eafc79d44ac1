// Exports of the packet codec, decomposition, the JSON service and the
// fusion-state handles. Each checks its arguments and hands over.
#include <memory>
#include <string_view>

#include "brindlecrest_tkcore.h"
#include "fusion/decompose.hpp"
#include "fusion/encoder.hpp"
#include "fusion/packet.hpp"
#include "fusion/state.hpp"
#include "fusion/state_records.hpp"
#include "interface/guard.hpp"
#include "interface/handle_table.hpp"
#include "service/decompress_request.hpp"
#include "service/run_request.hpp"

using namespace bc;
using interface::as_view;
using interface::guarded;
using interface::with_scratch;

// The public sizes are the ones the code works with.
static_assert(BC_PACKET_OVERHEAD == fusion::kPacketOverhead);
// The bound is 10 bytes, plus 16 mask bytes, plus one byte and kMaxDiffValue bytes for each of the
// kMaxDiffIndex positions.
static_assert(BC_APPLY_OUTPUT_BOUND == 10 + 16 + fusion::kMaxDiffIndex * (1 + fusion::kMaxDiffValue));
// Uses one mask bit per position, so 128 positions fill 16 bytes. This keeps the 16 in the bound
// above in step with kMaxDiffIndex.
static_assert(fusion::kMaxDiffIndex / 8 == 16, "a diff mask is at most 16 bytes");

namespace {

// Starting at 1000000 keeps these numbers apart from the first 999999 compressor handles, so such
// a handle cannot be valid in both tables.
constinit interface::HandleTable<fusion::FusionState> g_fusion_states{1000000};

}  // namespace

extern "C" {

// Returns 1 only for HeaderStatus::Ok; otherwise fields is left unwritten. Slots are filled in
// this fixed order, and the flags become 0 or 1.
BC_API int32_t bc_parse_header_min(const uint8_t* data, size_t len, uint64_t* fields, size_t field_cap) {
  if (data == nullptr || fields == nullptr || field_cap < BC_HEADER_SLOTS) return 0;
  fusion::PacketHeader h;
  if (fusion::packet_parse_header(as_view(data, len), h) != fusion::HeaderStatus::Ok) return 0;
  const uint64_t slots[BC_HEADER_SLOTS] = {h.cmd,        h.base_cmd, h.secure,        h.addr_count, h.tid_offset,
                                           h.source_aid, h.tid,      h.timestamp_raw, h.crc16_ok};
  for (size_t i = 0; i < BC_HEADER_SLOTS; ++i) fields[i] = slots[i];
  return 1;
}

// The decomposition's signature and parts are built in the thread's scratch, so repeated calls
// reuse their memory.
BC_API int32_t bc_auto_decompose_input(const uint8_t* in, size_t in_len, uint8_t* out, size_t out_cap) {
  if (in == nullptr || in_len == 0) return 0;
  return with_scratch(out, out_cap, [&](service::Scratch& s) {
    return fusion::decomposition_blob_append(as_view(in, in_len), s.fusion.signature, s.fusion.parts, s.result);
  });
}

BC_API int32_t bc_fusion_run_json_v1(const uint8_t* in, size_t in_len, uint8_t* out, size_t out_cap) {
  if (in == nullptr || in_len == 0) return 0;
  return with_scratch(out, out_cap,
                      [&](service::Scratch& s) { return service::fusion_run(as_view(in, in_len), s, s.result); });
}

// This name forwards to bc_fusion_run_json_v1 and behaves the same.
BC_API int32_t bc_fusion_relay_json_v1(const uint8_t* in, size_t in_len, uint8_t* out, size_t out_cap) {
  return bc_fusion_run_json_v1(in, in_len, out, out_cap);
}

BC_API int32_t bc_fusion_decompress_json_v1(const uint8_t* in, size_t in_len, uint8_t* out, size_t out_cap) {
  if (in == nullptr || in_len == 0) return 0;
  return with_scratch(out, out_cap, [&](service::Scratch& s) {
    // Failures come back as JSON error objects in s.result, so the build always succeeds and the
    // caller gets that object rather than 0.
    service::fusion_decompress(as_view(in, in_len), s, s.result);
    return true;
  });
}

BC_API uint64_t bc_fusion_state_create_v1(void) {
  // Takes no input; each call makes an empty state and names it by the next handle.
  return guarded([] { return g_fusion_states.add(std::make_shared<fusion::FusionState>()); });
}

BC_API int32_t bc_fusion_state_free_v1(uint64_t handle) {
  if (handle == 0) return 0;
  return guarded([&] { return g_fusion_states.remove(handle) ? 1 : 0; });
}

// Seeding writes no output, so it runs under guarded alone, without the scratch, and answers 1 or
// 0.
BC_API int32_t bc_fusion_state_seed_v1(uint64_t handle, const uint8_t* in, size_t in_len) {
  if (handle == 0 || in == nullptr || in_len == 0) return 0;
  return guarded([&]() -> int32_t {
    const auto state = g_fusion_states.borrow(handle);
    return state && fusion::state_seed(*state, as_view(in, in_len)) ? 1 : 0;
  });
}

BC_API int32_t bc_fusion_state_apply_v1(uint64_t handle, const uint8_t* in, size_t in_len, uint8_t* out,
                                        size_t out_cap) {
  if (handle == 0 || in == nullptr || in_len == 0) return 0;
  return with_scratch(out, out_cap, [&](service::Scratch& s) {
    const auto state = g_fusion_states.borrow(handle);
    // s.fusion.values and s.body serve as scratch for the record's value views and the diff, while
    // the encoder record goes to s.result.
    return state && fusion::state_apply(*state, as_view(in, in_len), s.fusion.values, s.body, s.result);
  });
}

BC_API int32_t bc_fusion_state_receive_apply_v1(uint64_t handle, const uint8_t* in, size_t in_len, uint8_t* out,
                                                size_t out_cap) {
  if (handle == 0 || in == nullptr || in_len == 0) return 0;
  return with_scratch(out, out_cap, [&](service::Scratch& s) {
    const auto state = g_fusion_states.borrow(handle);
    // s.body is handed over as the decoder's scratch; the rebuilt text replaces s.result.
    return state && fusion::state_receive(*state, as_view(in, in_len), s.fusion.values, s.body, s.result);
  });
}

}  // extern "C"
