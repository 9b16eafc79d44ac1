// The whole sending chain for a batch of binary facts under one context lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "compressor/compressor.hpp"
#include "service/scratch.hpp"

namespace bc::service {

// compressor handle u64, ctx_id u64, record count u32, root length u32.
inline constexpr size_t kBatchHeaderBytes = 24;

struct BatchHeader {
  uint64_t compressor_handle;
  uint64_t ctx_id;
  uint32_t announced;
  std::string_view registry_root;  // empty: no registry
  std::string_view records;
};

// False when the request is shorter than its header or its registry root.
bool batch_header_parse(std::string_view request, BatchHeader& h) noexcept;

// How a converted text is cut into signature and values: where the converter
// marked its separators, or by scanning the text (the general road, which the
// marked one must always equal; kept selectable so tests can compare them).
enum class BatchSplit { Marked, Scanned };

// Appends the batch response for the records of h.
void pipeline_batch(const BatchHeader& h, const compressor::Compressor& c, Scratch& scratch, std::string& out,
                    BatchSplit split = BatchSplit::Marked);

}  // namespace bc::service
