// The binary seed, apply and receive records through which C callers drive
// fusion states of their own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "fusion/state.hpp"

namespace bc::fusion {

// Replaces one source's table with the seeded templates; false (state
// untouched) for a malformed record.
bool state_seed(FusionState& state, std::string_view record);

// Encodes one fact and appends the encoder record; false for a malformed
// record or an encoder failure.
// `values` and `body` are scratch for the record's value views and the diff.
bool state_apply(FusionState& state, std::string_view record, std::vector<std::string_view>& values,
                 std::string& body, std::string& out);

// Applies a heartbeat or diff body and writes the rebuilt text to out (its
// content replaced); false on any failure, out then unspecified. The command
// byte is taken as given: secure variants are refused.
bool state_receive(FusionState& state, std::string_view record, std::vector<std::string_view>& values,
                   std::string& scratch, std::string& out);

}  // namespace bc::fusion
