// What the registry tests share: a source large enough that its document is
// more than one page, and the two save modes (names exchanged, and the rename
// over the file that file systems without exchange get).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fusion/decoder.hpp"
#include "internal_helpers.hpp"
#include "registry/registry.hpp"

namespace bc::test {

// Source 7 with templates 24..39 of twelve 40-byte values, every byte `fill`.
inline std::unique_ptr<fusion::SourceTable> large_source(char fill) {
  auto t = std::make_unique<fusion::SourceTable>();
  for (uint32_t tid = 24; tid < 40; ++tid) {
    std::vector<std::string> vals(12, std::string(40, fill));
    std::vector<std::string_view> views(vals.begin(), vals.end());
    fusion::fusion_register_full(*t, 7, tid, "s" + std::to_string(tid) + ".{TS}|x>\x01:\x01|", views);
  }
  return t;
}

// The registry document of source 7 in t.
inline std::string source_document(const fusion::SourceTable& t) {
  std::string doc;
  registry::registry_document(doc, 7, source(t, 7));
  return doc;
}

class SaveModeTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    registry::registry_set_save_mode(GetParam() ? registry::SaveMode::Rename : registry::SaveMode::Exchange);
  }
  void TearDown() override { registry::registry_set_save_mode(registry::SaveMode::Auto); }
};

inline std::string save_mode_name(const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "Rename" : "Exchange";
}

}  // namespace bc::test
