/*
 * Pins the exact text that doubles and strings become in the two outputs, text exposition and
 * protobuf text form. One table holds both spellings of each double and is run twice, the second
 * time under a German locale. A randomized test compares the short number writer with the general
 * one, and a last table covers the escapers.
 */
#include "platform/prom/format.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <clocale>
#include <cmath>
#include <limits>
#include <locale>
#include <random>
#include <vector>

namespace mailgauge::prom::detail {
namespace {

struct FloatCase {
  const char* name;
  double value;
  const char* sample;     // text exposition
  const char* protoText;  // protobuf text form
};

const FloatCase kFloats[] = {
    {"nan", std::numeric_limits<double>::quiet_NaN(), "NaN", "nan"},
    {"plus_inf", std::numeric_limits<double>::infinity(), "+Inf", "inf"},
    {"minus_inf", -std::numeric_limits<double>::infinity(), "-Inf", "-inf"},
    {"minus_zero", -0.0, "0", "-0"},
    {"zero", 0.0, "0", "0"},
    {"one", 1.0, "1", "1"},
    {"minus_one", -1.0, "-1", "-1"},
    {"million", 1e6, "1e+06", "1e+06"},
    {"below_million", 999999, "999999", "999999"},
    {"seven_digits", 1234567, "1.234567e+06", "1.234567e+06"},
    {"negative_six_digits", -999999, "-999999", "-999999"},
    {"negative_seven_digits", -1234567, "-1.234567e+06", "-1.234567e+06"},
    {"trailing_zeros", 1230000, "1.23e+06", "1.23e+06"},
    {"fifteen_digits", 123456789012345, "1.23456789012345e+14", "1.23456789012345e+14"},
    {"below_two_pow_53", 9007199254740991.0, "9.007199254740991e+15", "9.007199254740991e+15"},
    {"fraction_exponent", 1.5e-5, "1.5e-05", "1.5e-05"},
    {"smallest_plain", 0.0001, "0.0001", "0.0001"},
    {"tenth", 0.1, "0.1", "0.1"},
    {"plain_fraction", 123456.75, "123456.75", "123456.75"},
    {"two_pow_53", 9007199254740992.0, "9.007199254740992e+15", "9.007199254740992e+15"},
    {"epoch_seconds", 1.7e9, "1.7e+09", "1.7e+09"},
    {"negative", -2.5, "-2.5", "-2.5"},
    {"denormal", 5e-324, "5e-324", "5e-324"},
    {"three_digit_exponent", 1e300, "1e+300", "1e+300"},
};

// Uses only EXPECT checks, so a mismatch doesn't end the loop and the locale test still gets to
// restore the locale afterwards.
void checkFloats() {
  for (const auto& c : kFloats) {
    SCOPED_TRACE(c.name);
    std::string sample, proto;
    AppendSampleValue(sample, c.value);
    AppendProtoTextFloat(proto, c.value);
    EXPECT_EQ(sample, c.sample);
    EXPECT_EQ(proto, c.protoText);
  }
}

TEST(FloatFormat, MatchesTable) { checkFloats(); }

// The short path for whole numbers must write what the general conversion writes:
// decimals of every length around the 15- and 16-digit bounds and every scale
// (whole ones among them), their neighbours one step away, and arbitrary doubles.
TEST(FloatFormat, ShortPathAgreesWithTheGeneralOne) {
  // The fixed seed gives the same doubles on every run, so a failure can be repeated.
  std::mt19937_64 gen(21);
  const double scales[] = {1, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12};
  std::vector<double> values;
  for (int i = 0; i < 200000; ++i) {
    // One to 17 digits, so limit is at most 10^17 and fits in 64 bits. With 3 digits, a draw of
    // 125 and scale 1e2 the value is 1.25.
    const int digits = 1 + static_cast<int>(gen() % 17);
    uint64_t limit = 1;
    for (int d = 0; d < digits; ++d) limit *= 10;
    const double v = static_cast<double>(gen() % limit) / scales[gen() % std::size(scales)];
    const double signed_v = gen() % 2 ? -v : v;
    values.push_back(signed_v);
    values.push_back(std::nextafter(signed_v, 1e300));
    // Random bits also give NaNs and infinities, which the loop below skips.
    values.push_back(std::bit_cast<double>(gen()));
  }
  for (const double v : {0.1 + 0.2, 1700086400.123456, 1234.56789, 0.000123, 99999.99999, 999999.5, 1e-5 + 1e-20}) {
    values.push_back(v);
  }
  int checked = 0;
  for (const double v : values) {
    if (!std::isfinite(v) || v == 0) continue;
    char fast[kMaxFloatText];
    char general[kMaxFloatText];
    // The writers return the end of the text, and the length comes from that pointer rather than
    // from a terminator.
    const std::string_view got(fast, static_cast<size_t>(WriteShortestFloat(fast, v) - fast));
    const std::string_view want(general, static_cast<size_t>(WriteShortestFloatGeneral(general, v) - general));
    ASSERT_EQ(got, want) << "for the double with bits " << std::hex << std::bit_cast<uint64_t>(v);
    ++checked;
  }
  // 200000 rounds of three values plus seven fixed ones make 600007. The bound catches a change
  // that would make the loop skip most of them.
  EXPECT_GT(checked, 500000);
}

TEST(FloatFormat, IgnoresGermanLocale) {
  std::locale german;
  try {
    german = std::locale("de_DE.UTF-8");
  } catch (const std::runtime_error&) {
    GTEST_SKIP() << "locale de_DE.UTF-8 is not installed";
  }
  // Sets the C++ and the C locale, since a formatter may consult either; with a decimal comma 0.1
  // would come out as 0,1.
  const std::locale previous = std::locale::global(german);
  std::setlocale(LC_ALL, "de_DE.UTF-8");
  checkFloats();
  std::locale::global(previous);
  std::setlocale(LC_ALL, "C");
}

TEST(Escaping, Table) {
  struct Case {
    const char* name;
    void (*fn)(std::string&, std::string_view);
    // A view and not a C string, because one input starts with a zero byte and needs its length
    // given.
    std::string_view in;
    const char* want;
  };
  const Case cases[] = {
      {"help", AppendEscapedHelp, "a\\b\n\"c\"", R"(a\\b\n"c")"},
      {"label_value", AppendEscapedLabelValue, "a\\b\n\"c\"", R"(a\\b\n\"c\")"},
      {"proto_plain", AppendProtoTextString, "alice é", R"("alice é")"},
      {"proto_specials", AppendProtoTextString, "\"\\\n\r\t", R"("\"\\\n\r\t")"},
      {"proto_controls", AppendProtoTextString, std::string_view("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"proto_bad_utf8", AppendProtoTextString, "a\xff", R"("a\xff")"},
      {"proto_c1_control", AppendProtoTextString, "\xc2\x85", R"("\u0085")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    c.fn(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

}  // namespace
}  // namespace mailgauge::prom::detail
