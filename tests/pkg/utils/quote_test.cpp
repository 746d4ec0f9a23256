#include "pkg/utils/quote.hpp"

#include <gtest/gtest.h>

namespace mailgauge::utils {
namespace {

TEST(CodePoints, CountAndPrefix) {
  struct Case {
    std::string name;
    std::string text;
    size_t count;
    std::string prefix3;
  };
  const Case cases[] = {
      {"ascii", "abcdef", 6, "abc"},
      {"empty", "", 0, ""},
      {"multibyte", "\xC3\xA4\xE2\x82\xAC\xF0\x9F\x93\xA7x", 4, "\xC3\xA4\xE2\x82\xAC\xF0\x9F\x93\xA7"},
      {"invalid bytes count one each",
       "\xFF\xFE"
       "a",
       3,
       "\xFF\xFE"
       "a"},
      {"cut sequence", "a\xE2\x82", 3, "a\xE2\x82"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CountCodePoints(c.text), c.count);
    EXPECT_EQ(PrefixCodePoints(c.text, 3), c.prefix3);
  }
}

TEST(Quote, EscapesQuotesControlsInvalidBytesAndInvisibleCharacters) {
  EXPECT_EQ(Quote("a\"b\\c"), R"("a\"b\\c")");
  EXPECT_EQ(Quote("\n\t\x01\x7f"), R"("\n\t\x01\x7f")");
  EXPECT_EQ(Quote("\xFF"
                  "\xC3\xA4"),
            "\"\\xff\xC3\xA4\"");
  EXPECT_EQ(Quote("\xE2\x80\xA8"), R"("\u2028")");
}

// Invalid bytes before, on and after the eight-byte boundaries of the ASCII run,
// and sequences that straddle one.
TEST(ValidUtf8, FindsInvalidBytesAtEveryWordBoundary) {
  struct Case {
    std::string_view name;
    std::string_view text;
    bool valid;
  };
  const Case cases[] = {
      {"empty", "", true},
      {"ascii of two words", "abcdefgh12345678", true},
      {"ascii and a tail", "abcdefgh123", true},
      {"bad byte last of a word",
       "abcdefg\xFF"
       "12345678",
       false},
      {"bad byte first of a word",
       "abcdefgh\xFF"
       "1234567",
       false},
      {"bad byte in the tail", "abcdefgh1234567\xFF", false},
      {"two bytes across a boundary",
       "abcdefg\xC3\xA4"
       "bcdefgh",
       true},
      {"four bytes across a boundary",
       "abcdef\xF0\x9F\x98\x80"
       "cdefgh",
       true},
      {"sequence cut at the end", "abcdefgh\xE2\x80", false},
      {"overlong after a word", "abcdefgh\xC0\xAF", false},
      {"surrogate after a word", "abcdefgh\xED\xA0\x80", false},
      {"stray continuation in a word",
       "abc\x80"
       "efgh12345678",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ValidUtf8(c.text), c.valid);
  }
}

}  // namespace
}  // namespace mailgauge::utils
