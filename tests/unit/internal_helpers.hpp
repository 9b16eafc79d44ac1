// Access to internal records for the unit tests that look inside.
#pragma once

#include <cstdint>
#include <stdexcept>

#include "fusion/state.hpp"

namespace bc::test {

// The source, or an exception that fails the test (no null dereference).
inline const fusion::SourceState& source(const fusion::SourceTable& t, uint32_t aid) {
  const fusion::SourceState* s = t.find(aid);
  if (s == nullptr) throw std::out_of_range("no such source");
  return *s;
}

// A signature pool for source states built outside a table.
inline fusion::SignaturePool& test_pool() {
  static fusion::SignaturePool pool;
  return pool;
}

}  // namespace bc::test
