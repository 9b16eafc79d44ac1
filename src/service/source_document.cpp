#include "service/source_document.hpp"

#include <utility>

#include "fusion/state.hpp"
#include "registry/registry.hpp"
#include "service/context_cache.hpp"

namespace bc::service {

bool source_export(uint64_t ctx_id, uint32_t aid, std::string& out) {
  ContextRef context = context_get(ctx_id);
  auto table = context->lock();
  const fusion::SourceState* src = table->find(aid);
  if (src == nullptr || src->templates().empty()) return false;
  registry::registry_document(out, aid, *src);
  return true;
}

bool source_import(uint64_t ctx_id, uint32_t aid, std::string_view document) {
  ContextRef context = context_get(ctx_id);
  auto table = context->lock();
  // Parsed aside first: a document that does not read leaves the source as
  // it was, not half replaced.
  fusion::SourceState src(table->signatures());
  if (!registry::registry_parse(document, src)) return false;
  table->replace(aid, std::move(src));
  return true;
}

}  // namespace bc::service
