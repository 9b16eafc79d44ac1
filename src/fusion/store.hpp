// Where source tables live beyond memory. The fusion roads call it with the
// context locked: load before a source is used, save after it changed.
#pragma once

#include <cstdint>

#include "fusion/state.hpp"

namespace bc::fusion {

class SourceStore {
 public:
  // False: the stored source could not be read just now. The caller must not
  // use the source in this call, so that no save replaces what is stored.
  [[nodiscard]] virtual bool load(SourceTable& table, uint32_t aid) = 0;
  virtual void save(const SourceTable& table, uint32_t aid) = 0;
  virtual ~SourceStore() = default;
};

}  // namespace bc::fusion
