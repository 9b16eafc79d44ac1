// The receiving half of fusion: registering full packets, applying heartbeat
// and diff bodies, and rebuilding the text fact.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fusion/state.hpp"

namespace bc::fusion {

// Rebuilds the text for a heartbeat (127) or diff (170) into out (replacing its
// content). Fails for an unknown source or tid, a tid without values, another
// command, a diff for more than 128 values or with a short body, or a signature
// without "{TS}" or short of placeholders. A diff changes the stored values only when it
// succeeds: whatever makes it fail, body or rebuild, leaves them untouched.
// `values` and `scratch` are the caller's buffers for views of the stored
// values and for packing them.
bool fusion_decode(SourceTable& table, uint32_t aid, uint8_t cmd, uint32_t tid, std::string_view timestamp_text,
                   std::string_view body, std::string& out, std::vector<std::string_view>& values,
                   std::string& scratch);

// What a heartbeat or diff is decoded into. take() gets the template's
// signature, the context's pooled text of it, and the values to fill it with (a diff's already applied, not yet
// stored), once; its false fails the decode the way a rebuild that fails
// does, the stored values untouched.
class RebuildSink {
 public:
  virtual bool take(std::string_view sig, const Signature& pooled, ValueViews values) = 0;

 protected:
  ~RebuildSink() = default;
};

// fusion_decode with the rebuild left to `sink`.
bool fusion_decode(SourceTable& table, uint32_t aid, uint8_t cmd, uint32_t tid, std::string_view body,
                   std::vector<std::string_view>& values, std::string& scratch, RebuildSink& sink);

// The text of a signature with its "{TS}" and 0x01 placeholders filled, each
// as a replace-first scan from the start of the text as it stands would fill
// it; false when "{TS}" or a placeholder for some value is missing. Linear
// in the length of the result.
bool rebuild(std::string_view sig, std::string_view timestamp_text, ValueViews values, std::string& out);

// (Re)defines template tid of the source from a full packet; never fails. A
// pooled text made now gets the placer's note.
void fusion_register_full(SourceTable& table, uint32_t aid, uint32_t tid, std::string_view sig, ValueViews values,
                          NotePlacer* placer = nullptr);

}  // namespace bc::fusion
