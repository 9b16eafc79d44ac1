#include "fusion/state.hpp"

namespace bc::fusion {

void store_values(Values& stored, ValueViews values) {
  stored.resize(values.size());
  for (size_t i = 0; i < values.size(); ++i) stored[i].assign(values[i].data(), values[i].size());
}

void SourceState::map_signature(std::string_view sig, uint32_t tid) {
  auto it = sig_to_tid.find(sig);
  if (it == sig_to_tid.end()) {
    sig_to_tid.emplace(std::string(sig), tid);
  } else {
    it->second = tid;
  }
  tid_to_sig[tid].assign(sig.data(), sig.size());
}

uint32_t SourceState::register_new(std::string_view sig) {
  const uint32_t tid = next_tid;
  next_tid = tid_after(next_tid);
  map_signature(sig, tid);
  return tid;
}

}  // namespace bc::fusion
