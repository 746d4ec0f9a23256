/*
 * Pins down the exact text that log records and times turn into: console lines, plain or coloured,
 * the line written to a file, and two time layouts. Records come from rec, which stamps them with
 * the fixed instant kBase so that output is repeatable. Local time follows the process-wide TZ
 * variable, so tests that check a printed time hold a ScopedTz while they format.
 */
#include "pkg/logger/formatter.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>
#include <optional>
#include <string>

namespace mailgauge::logger::detail {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// 2024-03-05 07:08:09 UTC.
const Time kBase{seconds(1709622489)};

// Sets TZ for the life of the object and restores the previous value.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    // Copied into a string, because the setenv below may invalidate the pointer that getenv
    // returned.
    if (const char* old = ::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTz() {
    // A TZ that was absent is removed again, since an empty value is not the same as none.
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

// The record holds fields by pointer, so the map must outlive it. File and Line are left for the
// test to set.
Record rec(std::string_view msg, const Fields* fields = nullptr, Level level = Level::kInfo) {
  Record r;
  r.Time = kBase;
  r.Level = level;
  r.Message = msg;
  r.Fields = fields;
  return r;
}

TEST(ConsolePlain, QuotesOnlyWhatNeedsIt) {
  struct Case {
    const char* name;
    std::string msg;
    std::string want;
  };
  // One offending character puts the whole message in quotes, with escapes applied inside them: a
  // tab becomes \t and byte 0x01 becomes \x01. Valid UTF-8 is quoted but not escaped.
  const Case cases[] = {
      {"bare word with safe punctuation", "ab-C.9_x/y@z^+", "ab-C.9_x/y@z^+"},
      {"space", "hello world", R"("hello world")"},
      {"equals", "a=b", R"("a=b")"},
      {"colon", "a:b", R"("a:b")"},
      {"double quote", R"(say "hi")", R"("say \"hi\"")"},
      {"backslash", R"(C:\x)", R"("C:\\x")"},
      {"control characters", "a\tb\nc\x01\x7f", R"("a\tb\nc\x01\x7f")"},
      {"trailing newline kept", "v1.0\n", R"("v1.0\n")"},
      {"invalid UTF-8", "a\xff", R"("a\xff")"},
      {"non-ASCII printable stays", "h\xc3\xa9llo", "\"h\xc3\xa9llo\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatConsole(rec(c.msg), false), "level=info msg=" + c.want + "\n");
  }
}

TEST(ConsolePlain, EmptyMessageAndFieldsSortedByKey) {
  const Fields fields{{"path", std::string("/healthz")},
                      {"error", utils::Error("write tcp: broken pipe")},
                      {"empty", std::string()},
                      {"n", int64_t{-7}},
                      {"ok", true},
                      {"ratio", 0.25},
                      {"big", 1e6}};
  // An empty message drops the msg key altogether, while an empty field keeps its key with nothing
  // after the equals sign.
  EXPECT_EQ(FormatConsole(rec("", &fields, Level::kWarn), false),
            "level=warning big=1e+06 empty= error=\"write tcp: broken pipe\" n=-7 ok=true path=/healthz ratio=0.25\n");
}

TEST(ConsoleColour, LabelColourAndPaddingInCodePoints) {
  // "héllo wörld": 11 code points in 13 bytes, so 33 spaces of padding.
  const std::string msg = "h\xc3\xa9llo w\xc3\xb6rld";
  struct Case {
    const char* name;
    Level level;
    std::string msg;
    std::string want;
  };
  // The message is padded to 44 code points and one space follows: 11 + 33 for the accented text,
  // 2 + 42 for "up" without its newline. Counting bytes would give only 31 spaces for the first.
  // At 50 characters there is no padding.
  const Case cases[] = {
      {"info, multibyte padded", Level::kInfo, msg, "\x1b[36mINFO\x1b[0m " + msg + std::string(33, ' ') + " \n"},
      {"warn, one newline removed", Level::kWarn, "up\n", "\x1b[33mWARN\x1b[0m up" + std::string(42, ' ') + " \n"},
      {"error, long message not cut", Level::kError, std::string(50, 'x'),
       "\x1b[31mERRO\x1b[0m " + std::string(50, 'x') + " \n"},
      {"debug, empty message", Level::kDebug, "", "\x1b[37mDEBU\x1b[0m " + std::string(44, ' ') + " \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatConsole(rec(c.msg, nullptr, c.level), true), c.want);
  }

  const Fields fields{{"path", std::string("/a b")}, {"method", std::string("GET")}};
  // The message fills 1 + 43 columns, then comes the usual space, then each field with a space
  // before it, hence two spaces ahead of method.
  EXPECT_EQ(
      FormatConsole(rec("m", &fields, Level::kError), true),
      "\x1b[31mERRO\x1b[0m m" + std::string(43, ' ') + "  \x1b[31mmethod\x1b[0m=GET \x1b[31mpath\x1b[0m=\"/a b\"\n");
}

TEST(FileLine, Template) {
  ScopedTz tz("UTC");
  const Fields fields{{"method", std::string("GET")},
                      {"error", utils::Error("boom")},
                      {"ratio", 0.5},
                      {"ok", false},
                      {"n", int64_t{42}},
                      {"at", FieldValue(kBase)}};
  struct Case {
    const char* name;
    std::string msg;
    const Fields* fields;
    bool caller;
    std::string want;
  };
  // The colon and each field are followed by one space, and another precedes the message, so two
  // spaces stand before it with or without fields. Without a caller the brackets go too.
  const Case cases[] = {
      {"no fields", "Server started", nullptr, true, "[INFO] 2024-03-05T07:08:09Z  [/src/a.cpp:17]:  Server started\n"},
      {"trailing newline leaves an empty line", "v1\n", nullptr, true,
       "[INFO] 2024-03-05T07:08:09Z  [/src/a.cpp:17]:  v1\n\n"},
      {"placeholders in the message stay", "%time% %levelname% %lineno% %extends%", nullptr, true,
       "[INFO] 2024-03-05T07:08:09Z  [/src/a.cpp:17]:  %time% %levelname% %lineno% %extends%\n"},
      {"fields: errors and floats left out", "Failed", &fields, true,
       "[INFO] 2024-03-05T07:08:09Z  [/src/a.cpp:17]: at=2024-03-05 07:08:09 +0000 UTC method=GET n=42 ok=false  "
       "Failed\n"},
      {"no caller", "x", nullptr, false, "[INFO] 2024-03-05T07:08:09Z  :  x\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Record r = rec(c.msg, c.fields);
    if (c.caller) {
      r.File = "/src/a.cpp";
      r.Line = 17;
    }
    EXPECT_EQ(FormatFileLine(r), c.want);
  }
  Record warn = rec("w", nullptr, Level::kWarn);
  EXPECT_EQ(FormatFileLine(warn).substr(0, 10), "[WARNING] ");
}

TEST(TimeText, LayoutsInLocalZone) {
  struct Case {
    const char* tz;
    Time t;
    const char* rfc3339;
    const char* text;
  };
  // POSIX offsets count westward, so EST5 turns 07:08 into 02:08 and IST-5:30 turns it into 12:38.
  // Trailing zeros of the fraction are cut, and a zero fraction loses its point. The last case
  // lies 0.75 s before the epoch and must round down to second -1; rounding toward zero would
  // leave a negative fraction.
  const Case cases[] = {
      {"UTC", kBase, "2024-03-05T07:08:09Z", "2024-03-05 07:08:09 +0000 UTC"},
      {"UTC", kBase + nanoseconds(123450000), "2024-03-05T07:08:09.12345Z", "2024-03-05 07:08:09.12345 +0000 UTC"},
      {"UTC", kBase + nanoseconds(1), "2024-03-05T07:08:09.000000001Z", "2024-03-05 07:08:09.000000001 +0000 UTC"},
      {"EST5", kBase, "2024-03-05T02:08:09-05:00", "2024-03-05 02:08:09 -0500 EST"},
      {"IST-5:30", kBase + nanoseconds(500000000), "2024-03-05T12:38:09.5+05:30", "2024-03-05 12:38:09.5 +0530 IST"},
      {"UTC", Time(seconds(-1) + nanoseconds(250000000)), "1969-12-31T23:59:59.25Z",
       "1969-12-31 23:59:59.25 +0000 UTC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " " + c.rfc3339);
    ScopedTz tz(c.tz);
    EXPECT_EQ(FormatTimeRFC3339Nano(c.t), c.rfc3339);
    EXPECT_EQ(FormatTimeDefault(c.t), c.text);
  }
}

}  // namespace
}  // namespace mailgauge::logger::detail
