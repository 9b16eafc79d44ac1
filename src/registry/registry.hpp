// One JSON file per source under a caller-chosen root, so template tables
// outlive contexts and processes. Loads and saves are best-effort and silent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fusion/state.hpp"

namespace bc::registry {

// Files above this size are never read: legitimate ones hold a few hundred
// templates at most, a few MB.
inline constexpr uint64_t kMaxFileBytes = uint64_t{64} << 20;

// ROOT/D1D2/D3D4/<aid>.json, from the aid padded to ten digits.
std::string registry_path(std::string_view root, uint32_t aid);

// The root itself, or nothing when it is absent, empty or holds a NUL byte.
std::optional<std::string_view> usable_root(std::optional<std::string_view> root) noexcept;

// Fills the source from its file unless the table already holds it. Without
// a usable root, or when the file is missing, not a regular file, too large
// or unreadable, nothing happens.
void registry_load(fusion::SourceTable& table, uint32_t aid, std::optional<std::string_view> root);

// Rewrites the source's file whole, atomically, so readers and concurrent
// savers never see a partial file. Not flushed to disk.
void registry_save(const fusion::SourceTable& table, uint32_t aid, std::optional<std::string_view> root);

// For tests and fuzzing only: when set, every root is replaced by a folder
// under `dir` named by a hash of the root, so outside input can choose roots
// freely without reaching the rest of the file system. Empty turns it off.
void registry_set_sandbox(std::string dir);

// For tests only: replace files by rename alone, as on a file system that
// cannot exchange two names.
void registry_set_rename_only(bool on) noexcept;

// The document registry_save writes, and its reader (false: nothing loaded;
// out is rebuilt on its own signature pool).
void registry_document(std::string& out, uint32_t aid, const fusion::SourceState& src);
bool registry_parse(std::string_view text, fusion::SourceState& out);

}  // namespace bc::registry
