// One JSON file per source under a caller-chosen root, so template tables
// outlive contexts and processes. Loads and saves are best-effort and silent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fusion/state.hpp"

namespace bc::registry {

// ROOT/D1D2/D3D4/<aid>.json, from the aid padded to ten digits.
std::string registry_path(std::string_view root, uint32_t aid);

// Fills the source from its file unless the state already holds it. An
// empty or absent root does nothing. The caller holds the state's lock.
void registry_load(fusion::FusionState& state, uint32_t aid, std::optional<std::string_view> root);

// Rewrites the source's file whole, atomically (temporary file + rename), so
// readers and concurrent savers never see a partial file.
void registry_save(const fusion::FusionState& state, uint32_t aid, std::optional<std::string_view> root);

// For tests and fuzzing only: when set, every root is replaced by a folder
// under `dir` named by a hash of the root, so outside input can choose roots
// freely without reaching the rest of the file system. Empty turns it off.
void registry_set_sandbox(std::string dir);

// The document registry_save writes, and its reader (false: nothing loaded).
void registry_document(std::string& out, uint32_t aid, const fusion::SourceState& src);
bool registry_parse(std::string_view text, fusion::SourceState& out);

}  // namespace bc::registry
