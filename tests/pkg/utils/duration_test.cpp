#include "pkg/utils/duration.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace mailgauge::utils {
namespace {

// The ends of the signed 64-bit range, where the unsigned sum of the parts can wrap.
TEST(ParseDurationTest, RangeLimits) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* text;
    bool ok;
    int64_t ns;
  };
  const Case cases[] = {
      {"9223372036854775807ns", true, kMax},
      {"-9223372036854775808ns", true, kMin},
      {"-2562047h47m16.854775808s", true, kMin},
      {"9223372036854775808ns", false, 0},
      {"2562047h47m16.854775808s", false, 0},
      // Two halves that together make exactly 2^64 once wrapped to 0.
      {"-9223372036854775808ns9223372036854775808ns", false, 0},
      {"9223372036854775808ns9223372036854775808ns", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = ParseDuration(c.text);
    ASSERT_EQ(got.ok(), c.ok) << (got.ok() ? FormatDuration(*got) : got.error().Text());
    if (c.ok) {
      EXPECT_EQ(got->count(), c.ns);
      EXPECT_EQ(ParseDuration(FormatDuration(*got))->count(), c.ns);
    } else {
      EXPECT_EQ(got.error().Text(), std::string("time: invalid duration \"") + c.text + "\"");
    }
  }
}

}  // namespace
}  // namespace mailgauge::utils
