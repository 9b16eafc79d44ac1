// One JSON file per source under a caller-chosen root, so template tables
// outlive contexts and processes. A load that cannot read a file that may be
// there, and a save that cannot store, say so: the caller then keeps memory
// and file alike.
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
// a usable root, or when the path is missing or holds no regular file, a
// file too large or content that does not read, nothing happens and the
// source starts empty. False when a file may be there but could not be read
// (no descriptors, an I/O error, no permission): the caller must then leave
// the source alone, or a save would replace the file's templates.
bool registry_load(fusion::SourceTable& table, uint32_t aid, std::optional<std::string_view> root);

// Rewrites the source's file whole, atomically, so readers and concurrent
// savers never see a partial file. Not flushed to disk. A save is never
// skipped because a temporary name is taken, and what killed saves leave
// behind is bounded: at most four temporary files per source. 0 when the
// file now holds the source (or there is nothing to save), else the errno
// of the failure, and then the file is as it was: the caller must bring its
// memory back to the file (see SourceTable::forget), or it would go on from
// a state nobody can load.
[[nodiscard]] int registry_save(const fusion::SourceTable& table, uint32_t aid, std::optional<std::string_view> root);

// Removes what dead savers left under the source's temporary names; a name
// a live saver holds stays. Saves do this by themselves when they need a name.
// Saves and this keep ROOT/.lock, which must stay while savers run.
void registry_reclaim(std::string_view root, uint32_t aid);

// For tests only: which of a few sets of lock files the calling thread uses,
// so that savers run as coroutines of one thread exclude each other as
// threads do. 0 by default.
void registry_select_locks(int set) noexcept;

// For tests and fuzzing only: when set, every root is replaced by a folder
// under `dir` named by a hash of the root, so outside input can choose roots
// freely without reaching the rest of the file system. Empty turns it off.
void registry_set_sandbox(std::string dir);

// How a save puts its file in place: as suits the file system (Auto: names
// exchanged on ext4 and btrfs, a rename elsewhere), or, for tests, always by
// one of the two (Rename: as on a file system that cannot exchange names).
enum class SaveMode { Auto, Exchange, Rename };
void registry_set_save_mode(SaveMode mode) noexcept;

// The file system calls of loads and saves. Open, Stat and Read: a load
// reading a registry file. LockFile: opening the root's lock file; Lock and
// Unlock: a save claiming and letting go a temporary name.
enum class FileStep { Open, Stat, Read, Mkdir, LockFile, Lock, Unlock, Create, Write, Exchange, Rename, Unlink, Close };

// For tests only: called before every file system call of loads and saves
// with its step and the path it names ("" for a call on a descriptor). A
// non-zero result fails the call with that errno instead of making it; a
// hook may also hold the caller there, to order several savers step by
// step. Null turns it off.
using FileHook = int (*)(FileStep step, const char* path);
void registry_set_file_hook(FileHook hook) noexcept;

// The document registry_save writes, and its reader (false: nothing loaded;
// out is rebuilt on its own signature pool).
void registry_document(std::string& out, uint32_t aid, const fusion::SourceState& src);
bool registry_parse(std::string_view text, fusion::SourceState& out);

}  // namespace bc::registry
