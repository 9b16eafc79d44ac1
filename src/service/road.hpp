// Both roads through a fusion context, in one shape: the context of a
// ctx_id, its lock, then one step that loads the source from the registry
// before it uses it and saves it after it changed it. A step whose source's
// file could not be read just now (anything but its absence) fails without
// using the source, so no save replaces the templates the file holds. A step
// whose save fails has changed nothing: the source is dropped from memory,
// to be loaded again from the file, which still holds what it held, and the
// step fails as a refused one does.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fusion/decoder.hpp"
#include "fusion/encoder.hpp"
#include "fusion/state.hpp"
#include "service/context_cache.hpp"
#include "service/scratch.hpp"

namespace bc::service {

class Road {
 public:
  // The context of ctx_id, created when missing (see context_cache.hpp),
  // and the request's registry root (none: memory only).
  Road(uint64_t ctx_id, std::optional<std::string_view> registry_root);

  // The context's tables, locked for as long as the guard lives: for one
  // step, or for a whole batch of them.
  fusion::FusionState::Locked lock() { return context_->lock(); }

  // Sending: full, diff or heartbeat for one decomposed fact (see
  // fusion_encode); nothing when the source could not be loaded or saved. A
  // changed source is saved at once, or, after defer_saves, noted for
  // save_deferred.
  std::optional<fusion::EncodeResult> send(fusion::SourceTable& table, uint32_t aid, bool force_full,
                                           std::string_view sig, fusion::ValueViews values, std::string& body);
  // A batch holds the lock throughout, so one save per source at its end
  // leaves every file as saving after each record would, without rewriting a
  // file per record. `aids` is the caller's reusable list.
  void defer_saves(std::vector<uint32_t>& aids) noexcept;
  // Appends a failure for each source that could not be saved; those
  // sources are back to what their files hold.
  void save_deferred(fusion::SourceTable& table, std::vector<SaveFailure>& failed);

  // Receiving a full packet whose body decomposed: (re)defines its template;
  // false, defining nothing, when the source could not be loaded or saved.
  bool define(fusion::SourceTable& table, uint32_t aid, uint32_t tid, std::string_view sig,
              fusion::ValueViews values, fusion::NotePlacer* placer = nullptr);
  // Receiving a heartbeat (127) or diff (170): its fact goes to `sink`, or
  // false with the stored values (memory and file alike) untouched; see
  // fusion_decode for the causes and the two buffers. A source that could
  // not be loaded or saved is false too.
  bool apply(fusion::SourceTable& table, uint32_t aid, uint8_t cmd, uint32_t tid, std::string_view body,
             std::vector<std::string_view>& values, std::string& packed, fusion::RebuildSink& sink);

  // The errno of the last failed save of this road (0: none failed).
  int save_error() const noexcept { return save_error_; }

 private:
  [[nodiscard]] bool load(fusion::SourceTable& table, uint32_t aid);
  [[nodiscard]] bool save(fusion::SourceTable& table, uint32_t aid);

  ContextRef context_;
  int save_error_ = 0;
  std::optional<std::string_view> root_;
  std::vector<uint32_t>* deferred_ = nullptr;
};

}  // namespace bc::service
