// Exports of the fact compressor and the pipeline batch.
#include <memory>
#include <string_view>

#include "brindlecrest_tkcore.h"
#include "compressor/compressor.hpp"
#include "compressor/convert.hpp"
#include "interface/guard.hpp"
#include "interface/handle_table.hpp"
#include "service/pipeline_batch.hpp"

using namespace bc;
using interface::as_view;
using interface::guarded;
using interface::with_scratch;

namespace {

// Numbering starts at 1, so 0 never names a compressor and can serve as the failure value.
constinit interface::HandleTable<const compressor::Compressor> g_compressors{1};

}  // namespace

extern "C" {

// Returns the new handle, or 0 for null input or a description that compressor_parse rejects.
BC_API uint64_t bc_compressor_create_v1(const uint8_t* in, size_t in_len) {
  if (in == nullptr) return 0;
  return guarded([&]() -> uint64_t {
    std::shared_ptr<const compressor::Compressor> c = compressor::compressor_parse(as_view(in, in_len));
    if (!c) return 0;  // rejected before a handle number is drawn
    return g_compressors.add(std::move(c));
  });
}

// Returns 1 if the handle was removed and 0 for 0 or an unknown handle.
BC_API int32_t bc_compressor_free_v1(uint64_t handle) {
  if (handle == 0) return 0;
  return guarded([&] { return g_compressors.remove(handle) ? 1 : 0; });
}

BC_API int32_t bc_compress_fact_v1(uint64_t handle, const uint8_t* in, size_t in_len, uint8_t* out, size_t out_cap) {
  if (handle == 0 || in == nullptr || in_len == 0) return 0;
  return with_scratch(out, out_cap, [&](service::Scratch& s) {
    // The borrowed pointer keeps the compressor alive through the conversion even if another
    // thread frees the handle meanwhile.
    const auto c = g_compressors.borrow(handle);
    return c && compressor::convert_fact(*c, as_view(in, in_len), s.result, &s.units);
  });
}

BC_API int32_t bc_pipeline_batch_v1(const uint8_t* in, size_t in_len, uint8_t* out, size_t out_cap) {
  // Input shorter than a batch header is refused before the thread's scratch is touched.
  if (in == nullptr || in_len < service::kBatchHeaderBytes) return 0;
  return with_scratch(out, out_cap, [&](service::Scratch& s) {
    service::BatchHeader h;
    if (!service::batch_header_parse(as_view(in, in_len), h)) return false;
    // The batch names its compressor through a handle in its header; an unknown handle yields 0.
    const auto c = g_compressors.borrow(h.compressor_handle);
    if (!c) return false;
    // pipeline_batch reports no failure here, so once the header and compressor pass, the result
    // is always delivered.
    service::pipeline_batch(h, *c, s, s.result);
    return true;
  });
}

}  // extern "C"
