// Where source tables live beyond memory. The fusion roads call it with the
// context locked: load before a source is used, save after it changed.
#pragma once

#include <cstdint>

#include "fusion/state.hpp"

namespace bc::fusion {

class SourceStore {
 public:
  virtual void load(SourceTable& table, uint32_t aid) = 0;
  virtual void save(const SourceTable& table, uint32_t aid) = 0;
  virtual ~SourceStore() = default;
};

}  // namespace bc::fusion
