// The receiving step of one packet whose header was read: full packets define
// a template, heartbeats and diffs rebuild the text from the stored one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fusion/decompose.hpp"
#include "fusion/packet.hpp"
#include "fusion/state.hpp"
#include "fusion/store.hpp"

namespace bc::fusion {

// What both roads reuse from call to call.
struct FusionBuffers {
  std::string signature;
  DecomposedInput parts;
  std::string rebuilt;
  std::vector<std::string_view> values;
  std::string packed;
};

enum class ReceiveStatus { Ok, ApplyFailed, UnknownCommand };

// On Ok, `text` is the packet's text fact (viewing the packet or
// buf.rebuilt), empty when it is not UTF-8. A full packet whose text does not
// decompose defines nothing and touches no state; a heartbeat or diff that
// cannot be applied is ApplyFailed with the stored values untouched. The
// store loads the source before it is used and saves it after it changed; a
// packet whose source the store cannot read just now is ApplyFailed too, and
// changes nothing.
ReceiveStatus fusion_receive(FusionState& context, SourceStore& store, const PacketHeader& h, FusionBuffers& buf,
                             std::string_view& text);

}  // namespace bc::fusion
