// Process-wide fusion contexts named by 64-bit ids, forgotten after an hour of
// idleness and bounded to 2048 entries.
#pragma once

#include <cstdint>
#include <memory>

#include "sync/pin.hpp"
#include "fusion/state.hpp"

namespace bc::service {

inline constexpr uint64_t kIdleLimitSeconds = 3600;
inline constexpr size_t kContextCapacity = 2048;

// A context in use: it stays alive, evicted or not, until the reference goes.
using ContextRef = sync::Pinned<fusion::FusionState>;

// Finds or creates the context of ctx_id (0 and 1 name the same one). The
// caller locks the context for its work.
ContextRef context_get(uint64_t ctx_id);

// Seam for tests: the wall clock in whole seconds since the epoch.
using Clock = uint64_t (*)();
void context_set_clock(Clock clock) noexcept;  // nullptr restores the real clock
size_t context_count();

}  // namespace bc::service
