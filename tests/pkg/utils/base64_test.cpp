#include "pkg/utils/base64.hpp"

#include <gtest/gtest.h>

namespace mailgauge::utils {
namespace {

// Shared by basic authentication and the YAML !!binary tag: a decoder that accepts
// a malformed form would let a mangled credential through.
TEST(DecodeBase64, PaddedStandardFormOnly) {
  struct Case {
    const char* name;
    std::string_view in;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"two pads", "YQ==", "a"},
      {"one pad", "YWI=", "ab"},
      {"no pad", "YWJj", "abc"},
      {"two groups", "YWJjZA==", "abcd"},
      {"high bytes", "/+8A", std::string("\xff\xef\x00", 3)},
      {"short group", "YQ=", std::nullopt},
      {"three pads", "Y===", std::nullopt},
      {"data after a pad", "YQ=a", std::nullopt},
      {"pad before the last group", "YQ==YQ==", std::nullopt},
      {"url-safe alphabet", "YW_j", std::nullopt},
      {"line break", "YW\nj", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecodeBase64(c.in), c.want);
  }
}

}  // namespace
}  // namespace mailgauge::utils
