#include "pkg/logger/size.hpp"

#include <gtest/gtest.h>

#include <string>

namespace mailgauge::logger {
namespace {

TEST(ParseSize, Table) {
  struct Case {
    std::string in;
    uint64_t want;  // used when err is empty
    std::string err;
  };
  const Case cases[] = {
      {"10MB", 10'000'000, ""},
      {"10MiB", 10'485'760, ""},
      {"10 mb", 10'000'000, ""},
      {"10M", 10'000'000, ""},
      {"1.5k", 1'500, ""},
      {"1,024", 1'024, ""},
      {"10", 10, ""},
      {"  7 b ", 0, "strconv.ParseFloat: parsing \"\": invalid syntax"},  // number must come first
      {"7 B\t", 7, ""},
      {".5KiB", 512, ""},
      {"2.9", 2, ""},  // truncated toward zero
      {"1.5GiB", 1'610'612'736, ""},
      {"16EiB", 0, "too large: 16EiB"},
      {"18EB", 18'000'000'000'000'000'000u, ""},
      {"MB", 0, "strconv.ParseFloat: parsing \"\": invalid syntax"},
      {"", 0, "strconv.ParseFloat: parsing \"\": invalid syntax"},
      {"1.2.3MB", 0, "strconv.ParseFloat: parsing \"1.2.3\": invalid syntax"},
      {",.MB", 0, "strconv.ParseFloat: parsing \".\": invalid syntax"},
      {"10XB", 0, "unhandled size name: xb"},
      {"10 M B", 0, "unhandled size name: m b"},
      {"-5MB", 0, "strconv.ParseFloat: parsing \"\": invalid syntax"},
      {"20EB", 0, "too large: 20EB"},
      {std::string(400, '9'), 0, "strconv.ParseFloat: parsing \"" + std::string(400, '9') + "\": value out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ParseSize(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok()) << *got;
      EXPECT_EQ(got.error().Text(), c.err);
    }
  }
}

}  // namespace
}  // namespace mailgauge::logger
