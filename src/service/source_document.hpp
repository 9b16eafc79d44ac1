// A source's templates as one document, taken out of a context and put back
// in, in the very form the registry stores its files: a receiver that keeps
// its state in memory checkpoints it elsewhere as a registry document, and a
// receiver that keeps files reads the same records.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace bc::service {

// Appends the source's document to `out`; false, appending nothing, when
// the context holds no template of the source.
bool source_export(uint64_t ctx_id, uint32_t aid, std::string& out);

// Replaces what the context holds of the source with the document's
// templates; false, changing nothing, when the document does not read.
bool source_import(uint64_t ctx_id, uint32_t aid, std::string_view document);

}  // namespace bc::service
