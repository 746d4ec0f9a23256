/*
 * Feeds in-memory text to LineReader and compares the lines it yields, and the error text it
 * leaves, with fixed tables. Each input is read at several chunk sizes, so the result must not
 * depend on where a read happens to end. The last test covers the step after line reading, cutting
 * a line into fields at white space, and holds the blank-line check to the same inputs.
 */
#include "internal/metrics/line_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mailgauge::metrics {
namespace {

struct Read {
  std::vector<std::string> lines;
  std::string err;
};

// Copies each line into a string before asking for the next one. An empty err in the result means
// that the reader ended without an error.
Read readAll(const std::string& data, size_t chunk, std::optional<utils::Error> failure = std::nullopt) {
  StringSource src(data, chunk, std::move(failure));
  LineReader reader(src);
  Read out;
  while (auto line = reader.Next()) out.lines.emplace_back(*line);
  if (reader.Err()) out.err = reader.Err()->Text();
  EXPECT_FALSE(reader.Next().has_value()) << "a finished reader stays finished";
  return out;
}

TEST(LineReaderTest, SplitsLinesLikeTheStatsReplyRules) {
  // The limit counts the bytes before the lf, cr included: 65535 pass and 65536 fail, so 65534
  // plus a cr is the longest crlf line.
  const std::string x65534(65534, 'x'), x65535(65535, 'x'), x65536(65536, 'x');
  const std::string too_long = "bufio.Scanner: token too long";
  struct Case {
    std::string name;
    std::string data;
    std::vector<std::string> lines;
    std::string err;
  };
  const Case cases[] = {
      {"lf", "a\nb\n", {"a", "b"}, ""},
      {"crlf", "a\r\nb\r\n", {"a", "b"}, ""},
      {"only one cr dropped", "a\r\r\n", {"a\r"}, ""},
      {"inner cr kept", "a\rb\n", {"a\rb"}, ""},
      {"last line without lf", "a\nb", {"a", "b"}, ""},
      {"cr at the very end", "a\nb\r", {"a", "b"}, ""},
      {"empty lines", "a\n\n\n", {"a", "", ""}, ""},
      {"nothing", "", {}, ""},
      {"longest line", x65535 + "\nz\n", {x65535, "z"}, ""},
      {"longest last line without lf", x65535, {x65535}, ""},
      {"cr counts toward the limit", x65534 + "\r\n", {x65534}, ""},
      {"one byte too long", "a\n" + x65536 + "\nz\n", {"a"}, too_long},
      {"too long with its cr", x65535 + "\r\n", {}, too_long},
      {"too long without lf", x65536, {}, too_long},
  };
  for (const auto& c : cases) {
    // Chunk 1 puts a read boundary between cr and lf, and 1 MiB is larger than any input here.
    for (const size_t chunk : {size_t{1}, size_t{7}, size_t{1} << 20}) {
      if (chunk == 1 && c.data.size() > 1000) continue;  // byte-wise reads of 64 KiB add nothing
      SCOPED_TRACE(c.name + " chunk " + std::to_string(chunk));
      const Read got = readAll(c.data, chunk);
      EXPECT_EQ(got.lines, c.lines);
      EXPECT_EQ(got.err, c.err);
    }
  }
}

TEST(LineReaderTest, ReadFailureStopsAndDropsThePartialLine) {
  // Chunks of 3 give "a\nb", "\npa" and "rt", then the failure. At a plain end of input "part"
  // would count as a last line; after a failure it must not.
  const Read got = readAll("a\nb\npart", 3, utils::Error("read unix @->/s: read: connection reset by peer"));
  EXPECT_EQ(got.lines, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(got.err, "read unix @->/s: read: connection reset by peer");
}

TEST(SplitSpaceFieldsTest, SplitsAtRunsOfUnicodeWhiteSpace) {
  struct Case {
    std::string line;
    std::vector<std::string> fields;
  };
  const Case cases[] = {
      {"", {}},
      {" \t ", {}},
      {"a b c", {"a", "b", "c"}},
      {"  a \t\v\f b\r", {"a", "b"}},
      {"a\u00a0b\u3000c\u2003", {"a", "b", "c"}},
      {"a\u200bb", {"a\u200bb"}},  // zero-width space is no white space
      {"\xff a\xc2", {"\xff", "a\xc2"}},
  };
  // Shared by all cases, so leftovers would show: "a b c" leaves three fields and the next case
  // expects two.
  std::vector<std::string_view> got;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    SplitSpaceFields(c.line, got);
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), c.fields);
    EXPECT_EQ(IsBlankLine(c.line), c.fields.empty());
  }
}

}  // namespace
}  // namespace mailgauge::metrics
