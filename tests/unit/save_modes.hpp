// Registry tests that run once per save mode: names exchanged, and the
// rename over the file that file systems without exchange get.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "registry/registry.hpp"

namespace bc::test {

class SaveModeTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { registry::registry_set_rename_only(GetParam()); }
  void TearDown() override { registry::registry_set_rename_only(false); }
};

inline std::string save_mode_name(const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "Rename" : "Exchange";
}

}  // namespace bc::test
