/*
 * Checks how metric fields become doubles, first in the general float syntax, then in a
 * seconds-and-microseconds form that falls back on it. Tables pair a text with the exact value or
 * the error reason expected. Each loop checks ok() before it reads the value or the error, and
 * compares without tolerance, so a result one rounding step off fails.
 */
#include "internal/metrics/value_parser.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace mailgauge::metrics {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Values are compared with EXPECT_EQ, so NaN, which is unequal to itself, and -0, which equals 0,
// need a test of their own.
struct Accepted {
  std::string text;
  double want;
};

TEST(ParseValueTest, AcceptsGoFloatSyntaxAndRoundsExactly) {
  // A hexadecimal mantissa is scaled by a power of two: 0X1.8P1 is 1.5 * 2 = 3, and -0x.8p-1 is
  // -(0.5 / 2) = -0.25.
  const Accepted cases[] = {
      {"17", 17},
      {"1e3", 1000},
      {"-2.5", -2.5},
      {"+4", 4},
      {"0x1p4", 16},
      {"0X1.8P1", 3},
      {"-0x.8p-1", -0.25},
      {"0x_1p4", 16},
      {"+Inf", kInf},
      {"inf", kInf},
      {"-INFINITY", -kInf},
      {"1_000", 1000},
      {"1_2.3_4", 12.34},
      {"1e1_0", 1e10},
      {".5", 0.5},
      {"5.", 5},
      {"0.1", 0.1},
      {"0.30000000000000004", 0.30000000000000004},
      {"1e23", 1e23},
      {"1E+022", 1e22},  // the largest exact power of ten
      {"0.1e-21", 1e-22},
      {"3.456e+07", 34560000},
      {"9007199254740993e0", 9007199254740992.0},
      {"9007199254740993", 9007199254740992.0},  // halfway: ties to even
      {"123456789012345678901", 123456789012345678901.0},
      {"4.9e-324", 4.9e-324},
      {"1e-400", 0},  // too small becomes zero, not an error
      {"00000000000000000000000000042", 42},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = ParseValue(c.text);
    ASSERT_TRUE(v.ok()) << v.error().Text();
    EXPECT_EQ(*v, c.want);
  }
}

TEST(ParseValueTest, NanAndNegativeZero) {
  for (const char* text : {"NaN", "nan", "nAN"}) {
    auto v = ParseValue(text);
    ASSERT_TRUE(v.ok()) << text;
    EXPECT_TRUE(std::isnan(*v)) << text;
  }
  auto z = ParseValue("-0");
  ASSERT_TRUE(z.ok());
  EXPECT_TRUE(std::signbit(*z));
}

TEST(ParseValueTest, RejectsWithQuotedField) {
  struct Case {
    std::string text;
    std::string reason;
  };
  // 0x10 fails for want of a p exponent, 1p4 for want of the 0x prefix. 1.7976931348623159e308 is
  // just far enough above the largest double to round to infinity, which is out of range, although
  // the text Inf is accepted.
  const Case cases[] = {
      {" 3", "invalid syntax"},
      {"3 ", "invalid syntax"},
      {"1,5", "invalid syntax"},
      {"0x10", "invalid syntax"},
      {"0x1.8", "invalid syntax"},
      {"1p4", "invalid syntax"},
      {"", "invalid syntax"},
      {"1__0", "invalid syntax"},
      {"_1", "invalid syntax"},
      {"1_", "invalid syntax"},
      {"1_.5", "invalid syntax"},
      {"+nan", "invalid syntax"},
      {"-nan", "invalid syntax"},
      {"infin", "invalid syntax"},
      {"infinityy", "invalid syntax"},
      {"1e", "invalid syntax"},
      {"e5", "invalid syntax"},
      {".", "invalid syntax"},
      {"0x", "invalid syntax"},
      {"1.2.3", "invalid syntax"},
      {"--1", "invalid syntax"},
      {"1e400", "value out of range"},
      {"-1e400", "value out of range"},
      {"0x1p1024", "value out of range"},
      {"1.7976931348623159e308", "value out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = ParseValue(c.text);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().Text(), "strconv.ParseFloat: parsing \"" + c.text + "\": " + c.reason);
  }
}

TEST(ParseValueTest, QuotesUnprintableFieldsEscaped) {
  auto v = ParseValue("1\x01");
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().Text(), R"(strconv.ParseFloat: parsing "1\x01": invalid syntax)");
}

TEST(ParseSecondsMicrosTest, DecodesUnpaddedMicrosecondsAndFallsBackOtherwise) {
  // With plain digits on both sides of the point, the right-hand part counts microseconds: 12.5 is
  // 12 + 5/1000000, and 1.1000000 is 1 + 1000000/1000000 = 2. A sign or a missing side leads to
  // the ordinary reading, so -0.5 stays -0.5.
  const Accepted cases[] = {
      {"0.6", 0.000006},
      {"0.7032", 0.007032},
      {"12.5", 12.000005},
      {"0.1000000", 1},
      {"1.1000000", 2},
      {"3", 3},
      {"1e3", 1000},
      {"-0.5", -0.5},
      {".5", 0.5},
      {"5.", 5},
      {"1_0.5", 10.5},  // not digits-point-digits: ordinary syntax
      {"9000000000.999999", 9000000000.999999},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = ParseSecondsMicros(c.text);
    ASSERT_TRUE(v.ok()) << v.error().Text();
    EXPECT_EQ(*v, c.want);
  }
  auto bad = ParseSecondsMicros("0.x");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), R"(strconv.ParseFloat: parsing "0.x": invalid syntax)");
}

}  // namespace
}  // namespace mailgauge::metrics
