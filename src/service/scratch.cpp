/*
 * Gives each thread one Scratch and shrinks it after use. trim frees each listed buffer whose
 * capacity in bytes exceeds kScratchKeepBytes, and always drops the fact's extra link and blob.
 */
#include "service/scratch.hpp"

namespace bc::service {
namespace {

template <class Buffer>
void keep_small(Buffer& b) noexcept {
  // Swapping with an empty buffer releases the memory, which clear would keep.
  if (b.capacity() * sizeof(typename Buffer::value_type) > kScratchKeepBytes) Buffer().swap(b);
}

}  // namespace

void Scratch::trim() noexcept {
  keep_small(result);
  keep_small(packet);
  keep_small(text);
  keep_small(body);
  keep_small(fusion.signature);
  keep_small(fusion.rebuilt);
  keep_small(fusion.packed);
  keep_small(fusion.values);
  if (fusion.parts.values.heap_bytes() > kScratchKeepBytes) fusion.parts.values.release();
  keep_small(fact.readings);
  fact.extra_link.reset();
  fact.extra_blob.reset();
  keep_small(marks.readings);
  keep_small(aids);
  keep_small(entries);
}

Scratch& thread_scratch() noexcept {
  thread_local Scratch s;
  return s;
}

}  // namespace bc::service
