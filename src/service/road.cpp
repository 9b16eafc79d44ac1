/*
 * Carries each send or receive step through a context's source table, loading the source from the
 * registry before the step and saving it after the step changes it. With no usable root, load and
 * save succeed without touching files. Every step fails before using the source when its load
 * fails. After defer_saves, send notes changed aids in the caller's list instead of saving them,
 * and save_deferred then writes each of them once.
 */
#include "service/road.hpp"

#include <algorithm>

#include "codec/command.hpp"
#include "fusion/decoder.hpp"
#include "registry/registry.hpp"
#include "service/context_cache.hpp"

namespace bc::service {

Road::Road(uint64_t ctx_id, std::optional<std::string_view> registry_root)
    : context_(context_get(ctx_id)), root_(registry::usable_root(registry_root)) {}

bool Road::load(fusion::SourceTable& table, uint32_t aid) {
  // With no root every load succeeds; otherwise the registry's answer decides.
  return !root_ || registry::registry_load(table, aid, root_);
}

bool Road::save(fusion::SourceTable& table, uint32_t aid) {
  if (!root_) return true;
  const int err = registry::registry_save(table, aid, root_);
  if (err == 0) return true;
  // The errno is kept for save_error. Forgetting the source makes the next load reread the file,
  // which still holds what it held before.
  save_error_ = err;
  table.forget(aid);
  return false;
}

std::optional<fusion::EncodeResult> Road::send(fusion::SourceTable& table, uint32_t aid, bool force_full,
                                               std::string_view sig, fusion::ValueViews values, std::string& body) {
  // No packet rather than one built on an empty source that the receivers'
  // files contradict.
  if (!load(table, aid)) return std::nullopt;
  const auto result = fusion::fusion_encode(table, aid, force_full, sig, values, body);
  // A result that leaves the source as it was, or a road without a root, writes nothing.
  if (result && fusion::changes_source(*result) && root_) {
    if (deferred_ != nullptr) {
      deferred_->push_back(aid);
    } else if (!save(table, aid)) {
      return std::nullopt;
    }
  }
  return result;
}

void Road::defer_saves(std::vector<uint32_t>& aids) noexcept {
  aids.clear();
  deferred_ = &aids;
}

void Road::save_deferred(fusion::SourceTable& table, std::vector<SaveFailure>& failed) {
  if (deferred_ == nullptr) return;
  std::vector<uint32_t>& aids = *deferred_;
  // Sorting and then deduplicating saves a source sent several times in a batch only once: aids 7,
  // 3, 7 become 3, 7.
  std::sort(aids.begin(), aids.end());
  aids.erase(std::unique(aids.begin(), aids.end()), aids.end());
  for (uint32_t aid : aids)
    if (!save(table, aid)) failed.push_back({aid, save_error_});
  aids.clear();
}

bool Road::define(fusion::SourceTable& table, uint32_t aid, uint32_t tid, std::string_view sig,
                  fusion::ValueViews values, fusion::NotePlacer* placer) {
  if (!load(table, aid)) return false;
  fusion::fusion_register_full(table, aid, tid, sig, values, placer);
  return save(table, aid);
}

bool Road::apply(fusion::SourceTable& table, uint32_t aid, uint8_t cmd, uint32_t tid, std::string_view body,
                 std::vector<std::string_view>& values, std::string& packed, fusion::RebuildSink& sink) {
  if (!load(table, aid)) return false;
  if (!fusion::fusion_decode(table, aid, cmd, tid, body, values, packed, sink)) return false;
  // Any command other than DATA_DIFF returns true without a save.
  return cmd != codec::DATA_DIFF || save(table, aid);
}

}  // namespace bc::service
