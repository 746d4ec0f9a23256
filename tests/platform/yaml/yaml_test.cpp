/*
 * Checks how YAML text becomes C++ records through Parse, Decode and DecodeEach, and pins the
 * exact wording of the errors. Most cases start from base(), run one small document through
 * decodeInto and compare the whole record with an expected one, so a field changed by accident
 * fails just like a field decoded wrongly. recSchema ties the YAML keys to the members of Rec; the
 * DecodeEach test builds a schema of its own because it looks at a list of problems instead of one
 * status. The ParseTest cases cover nesting depth and input that arrives through a read callback.
 */
#include "platform/yaml/yaml.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

namespace mailgauge::yaml {
namespace {

using namespace std::chrono_literals;

struct Inner {
  std::string name;
  int64_t n = 0;
  // The defaulted comparison is what lets a Rec, which holds an Inner, be compared whole in one
  // EXPECT_EQ.
  bool operator==(const Inner&) const = default;
};

// One member for each kind of value under test: text, integer, duration, bool, nested record and
// list. base() fills the members by position, so a new or moved member must be matched there.
struct Rec {
  std::string text;
  int64_t num = 0;
  utils::Duration dur{0};
  bool flag = false;
  Inner inner;
  std::vector<std::string> list;
  bool operator==(const Rec&) const = default;
};

// GoogleTest finds this function through the argument's namespace and calls it to print both
// records when a comparison fails.
void PrintTo(const Rec& r, std::ostream* os) {
  *os << "{text=" << r.text << " num=" << r.num << " dur=" << r.dur.count() << "ns flag=" << r.flag << " inner={"
      << r.inner.name << " " << r.inner.n << "} list=[";
  // The mark after each item tells an empty list, printed as [], from a list holding one empty
  // text, printed as [;].
  for (const auto& item : r.list) *os << item << ";";
  *os << "]}";
}

// Built on first use and then shared by the tests. The names given to the schemas are part of the
// behaviour under test: they come back in errors such as "cannot unmarshal !!int `5` into
// test.Inner".
const Schema<Rec>& recSchema() {
  static const Schema<Rec> schema = [] {
    Schema<Inner> inner("test.Inner");
    inner.Field("name", &Inner::name).Field("n", &Inner::n);
    Schema<Rec> s("test.Rec");
    s.Field("text", &Rec::text)
        .Field("num", &Rec::num)
        .Field("dur", &Rec::dur)
        .Field("flag", &Rec::flag)
        .Field("inner", &Rec::inner, std::move(inner))
        .Field("list", &Rec::list);
    return s;
  }();
  return schema;
}

// Non-zero everywhere, so both "left untouched" and "emptied" show.
Rec base() { return Rec{"base", 1, 1s, true, Inner{"in", 2}, {"b"}}; }

// A parse error returns before Decode runs, so out is untouched in that case. Both stages report
// through the same status, and only the message tells them apart.
utils::Status decodeInto(std::string_view text, Rec& out) {
  auto doc = Parse(text);
  if (!doc.ok()) return doc.error();
  return Decode(*doc, recSchema(), out);
}

// Each case pairs a document with a function that makes the same change by hand to a second
// base(). Comparing the two records shows that the named field changed and that its neighbours did
// not.
TEST(DecodeTest, AppliesValues) {
  struct Case {
    const char* name;
    const char* yaml;
    std::function<void(Rec&)> change;  // what the document does to base()
  };
  // Prefixes pick the base: 0x1F is 16 + 15 = 31, 0o17 and 017 are both 8 + 7 = 15, and 0b101 is 4
  // + 1 = 5. Fractions are cut towards zero, so -2.9 gives -2 and not -3. A null sets its field to
  // the zero value, whereas a key that is left out keeps what base() had. The same split holds for
  // whole documents: "---" or "~" empties the record, while blank text or comments alone change
  // nothing.
  const Case cases[] = {
      {"hex", "num: 0x1F", [](Rec& r) { r.num = 31; }},
      {"octal 0o", "num: 0o17", [](Rec& r) { r.num = 15; }},
      {"octal leading zero", "num: 017", [](Rec& r) { r.num = 15; }},
      {"binary", "num: 0b101", [](Rec& r) { r.num = 5; }},
      {"signed hex", "num: -0x10", [](Rec& r) { r.num = -16; }},
      {"underscores", "num: 1_000", [](Rec& r) { r.num = 1000; }},
      {"float truncated", "num: 2.9", [](Rec& r) { r.num = 2; }},
      {"negative float truncated", "num: -2.9", [](Rec& r) { r.num = -2; }},
      {"exponent", "num: 1e3", [](Rec& r) { r.num = 1000; }},
      {"int64 max", "num: 9223372036854775807", [](Rec& r) { r.num = INT64_MAX; }},
      {"int64 min", "num: -9223372036854775808", [](Rec& r) { r.num = INT64_MIN; }},
      {"null int", "num: ~", [](Rec& r) { r.num = 0; }},
      {"text of a number", "text: 10", [](Rec& r) { r.text = "10"; }},
      {"text as written", "text: 0x1F", [](Rec& r) { r.text = "0x1F"; }},
      {"text of a bool", "text: yes", [](Rec& r) { r.text = "yes"; }},
      {"text of a date", "text: 2001-12-14", [](Rec& r) { r.text = "2001-12-14"; }},
      {"quoted text", "text: 'a: b'", [](Rec& r) { r.text = "a: b"; }},
      {"list replaced, items as texts", "list: [a, 1, yes]",
       [](Rec& r) {
         // The new items take the place of base()'s "b" instead of joining it, and 1 and yes keep
         // their spelling because the items are texts.
         r.list = {"a", "1", "yes"};
       }},
      {"block list", "list:\n  - a\n  - 'b c'",
       [](Rec& r) {
         r.list = {"a", "b c"};
       }},
      {"empty list", "list: []", [](Rec& r) { r.list.clear(); }},
      {"null list", "list:", [](Rec& r) { r.list.clear(); }},
      {"null text", "text:", [](Rec& r) { r.text.clear(); }},
      {"binary text", "text: !!binary aGVsbG8=", [](Rec& r) { r.text = "hello"; }},
      {"binary text over lines", "text: !!binary |\n  aGVs\n  bG8=\n", [](Rec& r) { r.text = "hello"; }},
      {"duration text", "dur: 720h", [](Rec& r) { r.dur = 720h; }},
      {"quoted duration", "dur: \"1h30m\"", [](Rec& r) { r.dur = 90min; }},
      {"duration number is nanoseconds", "dur: 7", [](Rec& r) { r.dur = 7ns; }},
      {"duration float drops fraction", "dur: 7.9", [](Rec& r) { r.dur = 7ns; }},
      {"null duration", "dur: null", [](Rec& r) { r.dur = 0s; }},
      {"null bool", "flag: ~", [](Rec& r) { r.flag = false; }},
      {"nested merged key by key", "inner:\n  name: x", [](Rec& r) { r.inner.name = "x"; }},
      {"null nested empties it", "inner:\ntext: t",
       [](Rec& r) {
         // A key without a value is null, which resets both members, where a mapping with only a
         // name would have left n at 2.
         r.inner = {};
         // The key after the null shows that decoding carries on with the rest of the mapping.
         r.text = "t";
       }},
      {"unknown keys ignored", "listen: 1\nInner: {n: 5}\nnum: 3", [](Rec& r) { r.num = 3; }},
      {"later duplicate wins", "num: 5\nnum: 6", [](Rec& r) { r.num = 6; }},
      {"first document only", "num: 5\n---\nnum: 6\ntext: t", [](Rec& r) { r.num = 5; }},
      {"null document empties all", "---\n", [](Rec& r) { r = {}; }},
      {"tilde document empties all", "~", [](Rec& r) { r = {}; }},
      {"no document", "", [](Rec&) {}},
      {"comments only", "# nothing\n\n# here\n", [](Rec&) {}},
      {"alias", "x: &v 42\nnum: *v", [](Rec& r) { r.num = 42; }},
      {"merge then override", "b: &b {name: m, n: 9}\ninner:\n  <<: *b\n  n: 3",
       [](Rec& r) {
         // The merge offers name m and n 9; the n written in the mapping itself wins, so 3
         // replaces 9 and only the name comes from the anchor.
         r.inner = {"m", 3};
       }},
      {"merge list, earlier wins", "a: &a {n: 1}\nb: &b {n: 2, name: b}\ninner: {<<: [*a, *b]}",
       [](Rec& r) {
         // Both merged mappings have an n, and a stands first in the list, so n is 1. Only b has a
         // name, so that still comes through.
         r.inner = {"b", 1};
       }},
  };
  for (const auto& c : cases) {
    // All cases share the assertions below, so a failure could not be traced to its document
    // without this name.
    SCOPED_TRACE(c.name);
    Rec got = base();
    const auto st = decodeInto(c.yaml, got);
    // A document that fails to decode ends the whole test here, while a wrong value below is
    // reported and the loop goes on.
    ASSERT_TRUE(st.ok()) << st.error().Text();
    Rec want = base();
    c.change(want);
    EXPECT_EQ(got, want);
  }
}

// The words are accepted in lower case, capitalised or all in capitals, and in no other mix.
TEST(DecodeTest, Booleans) {
  for (const char* word : {"y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"}) {
    SCOPED_TRACE(word);
    Rec got = base();
    // base() has the flag set, so it is cleared first; otherwise a decode that did nothing would
    // pass.
    got.flag = false;
    ASSERT_TRUE(decodeInto(std::string("flag: ") + word, got).ok());
    EXPECT_TRUE(got.flag);
  }
  for (const char* word : {"n", "N", "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"}) {
    SCOPED_TRACE(word);
    // No reset is needed here, because base()'s true is already the opposite of the result.
    Rec got = base();
    ASSERT_TRUE(decodeInto(std::string("flag: ") + word, got).ok());
    EXPECT_FALSE(got.flag);
  }
  // Refused in turn: an integer, a mixed-case spelling, a quoted word, which counts as text, and a
  // plain word that is no boolean.
  for (const char* word : {"1", "yEs", "\"true\"", "enabled"}) {
    SCOPED_TRACE(word);
    Rec got = base();
    EXPECT_FALSE(decodeInto(std::string("flag: ") + word, got).ok());
  }
}

// Errors come in two shapes. Values of the wrong type are gathered, one line each, under the
// heading in u; syntax errors and failures such as an unknown anchor stand alone after "yaml: ".
TEST(DecodeTest, Errors) {
  struct Case {
    const char* name;
    std::string yaml;
    std::string message;
  };
  // The heading ends with the indent of the first entry, so cases with several problems write the
  // newline and two spaces before each later entry themselves.
  const std::string u = "yaml: unmarshal errors:\n  ";
  // A quoted value longer than ten characters is cut to seven and three dots: abcdefghij stays
  // whole, abcdefghijk becomes abcdefg... in the message. The count is in characters, so six
  // two-byte characters, twelve bytes in all, stay whole. Sequences and mappings are named by
  // their tag alone, without a value.
  const Case cases[] = {
      {"quoted number", "num: \"9200\"", u + "line 1: cannot unmarshal !!str `9200` into int64"},
      {"above int64", "num: 9223372036854775808", u + "line 1: cannot unmarshal !!int `9223372...` into int64"},
      {"float out of range", "num: 1e19", u + "line 1: cannot unmarshal !!float `1e19` into int64"},
      {"infinity", "num: -.inf", u + "line 1: cannot unmarshal !!float `-.inf` into int64"},
      {"ten characters kept whole", "num: abcdefghij", u + "line 1: cannot unmarshal !!str `abcdefghij` into int64"},
      {"eleven characters cut", "num: abcdefghijk", u + "line 1: cannot unmarshal !!str `abcdefg...` into int64"},
      {"cut by characters, not bytes", "num: \xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4",
       u + "line 1: cannot unmarshal !!str `\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4` into int64"},
      {"date into int", "num: 2001-12-14", u + "line 1: cannot unmarshal !!timestamp `2001-12-14` into int64"},
      {"sequence into text", "text: [a]", u + "line 1: cannot unmarshal !!seq into string"},
      {"mapping into text", "text:\n  a: 1", u + "line 2: cannot unmarshal !!map into string"},
      {"scalar into list", "list: user", u + "line 1: cannot unmarshal !!str `user` into []string"},
      {"bad item, good ones kept going", "list: [a, [b], {c: 1}]",
       u + "line 1: cannot unmarshal !!seq into string\n  line 1: cannot unmarshal !!map into string"},
      {"bad duration", "dur: 7d", u + "line 1: cannot unmarshal !!str `7d` into time.Duration"},
      {"quoted number duration", "dur: '7'", u + "line 1: cannot unmarshal !!str `7` into time.Duration"},
      {"bool duration", "dur: on", u + "line 1: cannot unmarshal !!bool `on` into time.Duration"},
      {"scalar record", "inner: 5", u + "line 1: cannot unmarshal !!int `5` into test.Inner"},
      {"scalar document", "hello", u + "line 1: cannot unmarshal !!str `hello` into test.Rec"},
      {"every bad value, in order", "num: x\ntext: t\nflag: 2\ninner:\n  n: [1]",
       u + "line 1: cannot unmarshal !!str `x` into int64\n  line 3: cannot unmarshal !!int `2` into "
           "bool\n  line 5: cannot unmarshal !!seq into int64"},
      {"complex key", "? [a]\n: 1\nnum: 2", u + "line 1: cannot unmarshal !!seq into string"},
      {"scanner error counts lines from 1", "num: 1\n text: a: b",
       "yaml: line 2: mapping values are not allowed in this context"},
      {"tab indent", "inner:\n\tn: 1", "yaml: line 2: found character that cannot start any token"},
      {"parser error keeps the parser's line", "num: 1\ninner:\n  n: 1\n name: x\n",
       "yaml: line 3: did not find expected key"},
      {"no line on the first line", "num: [1, 2] x", "yaml: did not find expected key"},
      {"end of stream is the next line", "num: [1, 2", "yaml: line 1: did not find expected ',' or ']'"},
      {"invalid utf-8", "text: \xFF", "yaml: invalid leading UTF-8 octet"},
      {"unknown anchor", "num: *nope", "yaml: unknown anchor 'nope' referenced"},
      {"merge of a scalar", "inner:\n  <<: 5", "yaml: map merge requires map or sequence of maps as the value"},
      {"self-including anchor", "inner: &a\n  <<: *a", "yaml: anchor 'a' value contains itself"},
      {"tag against text", "num: !!int abc", "yaml: cannot decode !!str `abc` as a !!int"},
      {"bad base64", "text: !!binary '%%%%'", "yaml: !!binary value contains invalid base64 data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rec got = base();
    const auto st = decodeInto(c.yaml, got);
    ASSERT_FALSE(st.ok());
    // The text is compared in full, so a change in wording, order or line number fails here.
    EXPECT_EQ(st.error().Text(), c.message);
    EXPECT_EQ(got, base()) << "a failed decode must apply nothing";
  }
}

// l1 merges l0 ten times, l2 merges l1 ten times, and so on up to l9, so the text grows by ten
// aliases a level while the work to expand it grows tenfold. The decoder has to notice this and
// give up with an error.
TEST(DecodeTest, AliasBombStopsEarly) {
  // Nine levels of ten-fold merges would take 10^9 decodes.
  std::string text = "l0: &l0 {n: 1}\n";
  for (int i = 1; i <= 9; ++i) {
    // The doubled brace is fmt's way to write a single one, so level 1 opens as l1: &l1 {<<: [ and
    // is closed by the plain append after the inner loop.
    text += fmt::format("l{}: &l{} {{<<: [", i, i);
    // The first alias gets no comma before it. Each level names only the one before, since an
    // anchor must be defined ahead of its aliases.
    for (int k = 0; k < 10; ++k) text += fmt::format("{}*l{}", k ? ", " : "", i - 1);
    text += "]}\n";
  }
  // The schema has no keys l0 to l9, so this alias is what leads the decoder into the chain.
  text += "inner: *l9\n";
  Rec got = base();
  const auto st = decodeInto(text, got);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "yaml: document contains excessive aliasing");
}

// One decode of a whole file: every problem named by its setting's key, and a
// problem that stops one setting's decoding leaves the settings after it decoded.
TEST(DecodeEachTest, NamesEveryProblemAndGoesOnPastOneThatStops) {
  // Kept in a base class to check that a schema for File can also bind a member that File
  // inherits.
  struct Base {
    std::string text;
  };
  struct File : Base {
    Inner inner;
    std::vector<Inner> items;
    // The optional tells a key that was left out, which gives no value, from a key given as null,
    // which gives an empty text.
    std::optional<std::string> maybe;
    int64_t num = 0;
  };
  Schema<Inner> inner("test.Inner");
  inner.Field("name", &Inner::name).Field("n", &Inner::n);
  Schema<File> schema("test.File");
  // The inner schema serves two fields, so it is passed by name and not moved as in recSchema.
  schema.Field("text", &Base::text)
      .Field("inner", &File::inner, inner)
      .Field("items", &File::items, inner)
      .Field("maybe", &File::maybe)
      .Field("num", &File::num);
  const auto decode = [&](std::string_view text, File& out) {
    auto doc = Parse(text);
    // An ASSERT would not compile here, because it returns without a value and this lambda returns
    // the problems.
    EXPECT_TRUE(doc.ok());
    return DecodeEach(*doc, schema, out);
  };

  File f;
  // The first four lines each hold one problem and the fifth a good value, so the line numbers
  // expected below can be read off this text.
  auto problems = decode(
      "inner: {n: !!int x, name: a}\nitems: [{n: [1]}, {name: b}]\ntext: [t]\n<<: 5\nnum: 7\n", f);
  struct Want {
    std::string key, line;
    bool stopped;
  };
  // A wrong type carries its line and lets decoding go on; a failed tag or merge carries no line
  // and is marked as stopped. Keys are dotted paths without list positions, so the n of the first
  // item is items.n, and the merge belongs to the outermost mapping, so its key is empty.
  const Want want[] = {
      {"inner.n", "yaml: cannot decode !!str `x` as a !!int", true},
      {"items.n", "line 2: cannot unmarshal !!seq into int64", false},
      {"text", "line 3: cannot unmarshal !!seq into string", false},
      {"", "yaml: map merge requires map or sequence of maps as the value", true},
  };
  // This must end the test on a mismatch, because the loop indexes want by the number of problems.
  ASSERT_EQ(problems.size(), std::size(want));
  for (size_t i = 0; i < problems.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(problems[i].Key, want[i].key);
    EXPECT_EQ(problems[i].Line(), want[i].line);
    EXPECT_EQ(problems[i].Stopped, want[i].stopped);
  }
  EXPECT_EQ(f.inner.name, "a") << "the key after the one that stopped";
  // The first item stays in the list although its n was refused. The check also guards the access
  // to items[1] below.
  ASSERT_EQ(f.items.size(), 2u);
  EXPECT_EQ(f.items[1].name, "b");
  // The good value 7 stands after the failed merge in the same mapping, so num keeps its default.
  EXPECT_EQ(f.num, 0) << "a merge that fails stops the mapping it is in";
  EXPECT_FALSE(f.maybe.has_value()) << "left out";
  // Of the two problems that stopped, the first one is reported, and the two type errors are left
  // out.
  EXPECT_EQ(Message(problems).error().Text(), "yaml: cannot decode !!str `x` as a !!int")
      << "the first that stopped stands alone, as it did when it stopped everything";

  for (const char* given : {"maybe:", "maybe: ''", "maybe: x"}) {
    SCOPED_TRACE(given);
    File g;
    EXPECT_TRUE(decode(given, g).empty());
    ASSERT_TRUE(g.maybe.has_value()) << "given, even as null";
    // Only the last of the three texts ends in x; the null and the empty quotes both give an empty
    // text.
    EXPECT_EQ(*g.maybe, std::string_view(given).ends_with("x") ? "x" : "");
  }
}

// The text opens 10001 lists, one more than the limit, and closes none of them, so the parser has
// to report the depth before it reaches the end of the input.
TEST(ParseTest, DeepNestingStopsEarly) {
  // Under a key no record reads, so only the parser can refuse it.
  const std::string text = "other: " + std::string(10001, '[');
  auto doc = Parse(text);
  ASSERT_FALSE(doc.ok());
  EXPECT_EQ(doc.error().Text(), "yaml: line 1: exceeded max depth of 10000");
}

TEST(ParseTest, ReaderMatchesStringAndReportsReadErrors) {
  // The second document is left unfinished on purpose: both ways of reading succeed only because
  // parsing stops after the first one.
  const std::string text = "text: \"a\\tb\"\ninner: {name: x}\nnum: 3\n---\nnum: [\n";
  size_t pos = 0;
  // One byte per read, to cross every buffer boundary.
  auto doc = Parse([&](char* buf, size_t size) -> utils::Result<size_t> {
    // Zero bytes mean the end of the input. The test for a zero size also keeps the write to
    // buf[0] within the buffer.
    if (pos == text.size() || size == 0) return size_t{0};
    buf[0] = text[pos++];
    return size_t{1};
  });
  ASSERT_TRUE(doc.ok()) << doc.error().Text();
  Rec got = base();
  ASSERT_TRUE(Decode(*doc, recSchema(), got).ok());
  Rec want = base();
  // The expected record comes from the same text through the string overload, so the comparison
  // alone would miss a mistake common to both; the literal check on text below covers that.
  ASSERT_TRUE(decodeInto(text, want).ok());
  EXPECT_EQ(got, want);
  EXPECT_EQ(got.text, "a\tb");

  // An error from the callback must come out of Parse with its own text kept behind the "yaml:
  // input error: " prefix.
  auto failed =
      Parse([](char*, size_t) -> utils::Result<size_t> { return utils::Error("read /etc/x: is a directory"); });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Text(), "yaml: input error: read /etc/x: is a directory");
}

}  // namespace
}  // namespace mailgauge::yaml
