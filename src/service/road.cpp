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
  return !root_ || registry::registry_load(table, aid, root_);
}

void Road::save(const fusion::SourceTable& table, uint32_t aid) {
  if (root_) registry::registry_save(table, aid, root_);
}

std::optional<fusion::EncodeResult> Road::send(fusion::SourceTable& table, uint32_t aid, bool force_full,
                                               std::string_view sig, fusion::ValueViews values, std::string& body) {
  // No packet rather than one built on an empty source that the receivers'
  // files contradict.
  if (!load(table, aid)) return std::nullopt;
  const auto result = fusion::fusion_encode(table, aid, force_full, sig, values, body);
  if (result && fusion::changes_source(*result) && root_) {
    if (deferred_ != nullptr) {
      deferred_->push_back(aid);
    } else {
      save(table, aid);
    }
  }
  return result;
}

void Road::defer_saves(std::vector<uint32_t>& aids) noexcept {
  aids.clear();
  deferred_ = &aids;
}

void Road::save_deferred(const fusion::SourceTable& table) {
  if (deferred_ == nullptr) return;
  std::vector<uint32_t>& aids = *deferred_;
  std::sort(aids.begin(), aids.end());
  aids.erase(std::unique(aids.begin(), aids.end()), aids.end());
  for (uint32_t aid : aids) save(table, aid);
  aids.clear();
}

bool Road::define(fusion::SourceTable& table, uint32_t aid, uint32_t tid, std::string_view sig,
                  fusion::ValueViews values) {
  if (!load(table, aid)) return false;
  fusion::fusion_register_full(table, aid, tid, sig, values);
  save(table, aid);
  return true;
}

bool Road::apply(fusion::SourceTable& table, uint32_t aid, uint8_t cmd, uint32_t tid, std::string_view body,
                 std::vector<std::string_view>& values, std::string& packed, fusion::RebuildSink& sink) {
  if (!load(table, aid)) return false;
  if (!fusion::fusion_decode(table, aid, cmd, tid, body, values, packed, sink)) return false;
  if (cmd == codec::DATA_DIFF) save(table, aid);
  return true;
}

}  // namespace bc::service
