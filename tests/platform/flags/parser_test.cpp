/*
 * Feeds whole command lines to the option parser and checks the values, the exit flag and status,
 * and the text meant for the two output streams. Program declares the service's options, and its
 * Parse puts a program path in front of the words under test and fixes the width at 80 columns, so
 * that help can be compared with kHelpAt80. Most tests are tables of cases, and a failing row is
 * named by its trace. The fixture for arguments files writes real files to a temporary directory
 * and passes them as words starting with @. The last tests vary the width and the declarations to
 * check the layout of help.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/flags/flags.hpp"
#include "platform/flags/option.hpp"
#include "platform/flags/help_golden.hpp"
#include "support/temp_dir.hpp"

namespace mailgauge::flags {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// A parser with the service's options, declared in the order the help lists them.
struct Program {
  // Has to stay the first member: members are initialized in declaration order, and the
  // initializers below call into this parser.
  Parser p;
  // No default text, so the value is an empty string when the option is not given.
  Value<std::string> scrape = p.Text({.Name = "scrape_uri", .Help = "Scrape URI", .ShortLetter = 's'});
  Value<bool> insecure =
      p.Flag({.Name = "insecure", .Help = "Ignore server certificate if using https, Default: false."});
  Value<std::string> config = p.Text({.Name = "config",
                                      .Help = "Configuration file",
                                      .ShortLetter = 'c',
                                      .DefaultText = "/etc/tamsel-exporter/mailgauge.yaml"});
  Value<utils::Duration> interval =
      p.Duration({.Name = "rate_limit_interval", .Help = "rate limit interval", .DefaultText = "1s"});
  Value<int64_t> size = p.Integer({.Name = "rate_limit_size", .Help = "rate limit size", .DefaultText = "100"});
  Value<bool> use = p.Flag({.Name = "use_ratelimit", .Help = "use rate limit"});
  // Only the letter is set here: the parser brings its own help option, and naming it before any
  // such declaration would throw, as DeclaringTwiceIsAProgrammerError shows for an unknown name.
  Program() { p.SetShort("help", 'h'); }

  // Builds the full argument list in a copy, since the parser expects the program path as the
  // first element. The expected messages start with "mailgauge" because the parser takes the last
  // element of that path. The default environment fixes the width, so results do not depend on the
  // terminal that runs the tests.
  Outcome Parse(const Args& args, Environment env = {.Columns = "80"}) {
    Args full{"/usr/local/bin/mailgauge"};
    full.insert(full.end(), args.begin(), args.end());
    return p.Parse(full, env);
  }
};

// Wraps a bare message in the parts common to every parse error, so the tables hold just what
// differs. errorLine("unexpected x") gives "mailgauge: error: unexpected x, try --help" and a line
// feed.
std::string errorLine(const std::string& message) { return "mailgauge: error: " + message + ", try --help\n"; }

// A good line leaves Exit false and writes nothing to either stream, and the options it does not
// name keep their defaults.
TEST(ParserTest, GoodCommandLinesAssignValues) {
  // The member initializers repeat the defaults declared in Program, so a row lists just the
  // fields its arguments change. A new default there has to be copied here.
  struct Case {
    const char* name;
    Args args;
    std::string config = "/etc/tamsel-exporter/mailgauge.yaml";
    std::string scrape;
    bool insecure = false;
    utils::Duration interval = 1s;
    int64_t size = 100;
    bool use = false;
  };
  // The integer rows near the limits rule out a detour through double: 9007199254740993 is 2^53 +
  // 1, which a double would round to 9007199254740992, and INT64_MAX would round up to 2^63.
  // Fractions are cut toward zero, so 2.9 gives 2 and -2.9 gives -2, while 1e-400 is too small for
  // a double and gives 0. A short option takes the rest of its word as the value, so -s=x yields
  // "=x" with the equals sign kept.
  const Case cases[] = {
      {.name = "defaults", .args = {}},
      {.name = "long attached", .args = {"--config=/x"}, .config = "/x"},
      {.name = "long next", .args = {"--config", "/x"}, .config = "/x"},
      {.name = "value keeps later equals signs", .args = {"--config=a=b"}, .config = "a=b"},
      {.name = "empty attached value", .args = {"--config="}, .config = ""},
      {.name = "empty next value", .args = {"--config", ""}, .config = ""},
      {.name = "short attached", .args = {"-c/x"}, .config = "/x"},
      {.name = "short next", .args = {"-c", "/x"}, .config = "/x"},
      {.name = "short has no equals separator", .args = {"-s=x"}, .scrape = "=x"},
      {.name = "dash value when attached", .args = {"--config=-x", "-s-y"}, .config = "-x", .scrape = "-y"},
      {.name = "flags", .args = {"--insecure", "--use_ratelimit"}, .insecure = true, .use = true},
      {.name = "negated flag", .args = {"--no-insecure"}},
      {.name = "double dash ends options", .args = {"--insecure", "--"}, .insecure = true},
      {.name = "integer exponent", .args = {"--rate_limit_size=1e2"}, .size = 100},
      {.name = "integer truncated", .args = {"--rate_limit_size=2.9"}, .size = 2},
      {.name = "integer truncated toward zero", .args = {"--rate_limit_size=-2.9"}, .size = -2},
      {.name = "integer plus sign", .args = {"--rate_limit_size=+7"}, .size = 7},
      {.name = "integer max exact", .args = {"--rate_limit_size=9223372036854775807"}, .size = INT64_MAX},
      {.name = "integer min exact", .args = {"--rate_limit_size=-9223372036854775808"}, .size = INT64_MIN},
      {.name = "integer beyond 2^53 exact", .args = {"--rate_limit_size=9007199254740993"}, .size = 9007199254740993},
      {.name = "integer tiny", .args = {"--rate_limit_size=1e-400"}, .size = 0},
      {.name = "duration zero", .args = {"--rate_limit_interval=0"}, .interval = 0s},
      {.name = "duration compound", .args = {"--rate_limit_interval", "1h30m"}, .interval = 90min},
      {.name = "duration fraction", .args = {"--rate_limit_interval=1.5s"}, .interval = 1500ms},
      {.name = "duration micro sign", .args = {"--rate_limit_interval=250\u00B5s"}, .interval = 250us},
      {.name = "duration greek mu", .args = {"--rate_limit_interval=250\u03BCs"}, .interval = 250us},
      {.name = "duration negative", .args = {"--rate_limit_interval=-2s"}, .interval = -2s},
  };
  // All six options are compared in every row, so an argument that also disturbs some other option
  // is caught. A new Program for each row keeps values from leaking into the next one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Program prog;
    const Outcome o = prog.Parse(c.args);
    EXPECT_FALSE(o.Exit);
    EXPECT_EQ(o.Err, "");
    EXPECT_EQ(o.Out, "");
    EXPECT_EQ(*prog.config, c.config);
    EXPECT_EQ(*prog.scrape, c.scrape);
    EXPECT_EQ(*prog.insecure, c.insecure);
    EXPECT_EQ(*prog.interval, c.interval);
    EXPECT_EQ(*prog.size, c.size);
    EXPECT_EQ(*prog.use, c.use);
  }
}

// A bad line sets Exit with status 1, leaves standard output empty and yields a single error, even
// where the line also asks for help.
TEST(ParserTest, BadCommandLinesEndWithOneErrorLine) {
  struct Case {
    const char* name;
    Args args;
    std::string message;
  };
  // A word that starts with a dash is not taken as the value of the option before it, not even a
  // lone dash, so "--rate_limit_size -5" lacks its argument while "--rate_limit_size=-5" would be
  // read as a number. Letters in a group are taken from left to right: in -hx the h is a flag, so
  // x is looked up next and fails. In -hc the c needs a value, but neither the word nor the line
  // has more to give. The range ends at 2^63 - 1, so 9223372036854775808 is the first value
  // refused, whereas 1e999 does not even fit a double and is reported as not finite.
  const Case cases[] = {
      {"unknown long", {"--port"}, "unknown long flag '--port'"},
      {"no version option", {"--version"}, "unknown long flag '--version'"},
      {"names are case-sensitive", {"--Config=x"}, "unknown long flag '--Config'"},
      {"unknown negated", {"--no-port"}, "unknown long flag '--no-port'"},
      {"negated value option", {"--no-config"}, "unknown long flag '--no-config'"},
      {"unknown short", {"-x"}, "unknown short flag '-x'"},
      {"lone dash", {"-"}, "unknown short flag '-'"},
      {"unknown letter in a group", {"-hx"}, "unknown short flag '-x'"},
      {"non-ASCII letter", {"-\u00E9"}, "unknown short flag '-\u00E9'"},
      {"long value missing", {"--config"}, "expected argument for flag '--config'"},
      {"short value missing", {"-c"}, "expected argument for flag '-c'"},
      {"value option ends a group", {"-hc"}, "expected argument for flag '-c'"},
      {"next is an option", {"--config", "--insecure"}, "expected argument for flag '--config'"},
      {"next is a lone dash", {"-c", "-"}, "expected argument for flag '-c'"},
      {"negative needs attaching", {"--rate_limit_size", "-5"}, "expected argument for flag '--rate_limit_size'"},
      {"value attached to a flag", {"--insecure=false"}, "unexpected false"},
      {"positional", {"extra"}, "unexpected extra"},
      {"after double dash", {"--", "--insecure"}, "unexpected --insecure"},
      {"file after double dash", {"--", "@x"}, "unexpected @x"},
      {"lone at", {"@"}, "expected @ file to expand arguments from"},
      {"unknown before help", {"--port", "--help"}, "unknown long flag '--port'"},
      {"unknown after help", {"--help", "--port"}, "unknown long flag '--port'"},
      {"repeated flag", {"--insecure", "--insecure"}, "flag 'insecure' cannot be repeated"},
      {"repeated through negation", {"--insecure", "--no-insecure"}, "flag 'insecure' cannot be repeated"},
      {"repeated in long and short form", {"-c", "a", "--config=b"}, "flag 'config' cannot be repeated"},
      {"duration without unit", {"--rate_limit_interval=100"}, "time: missing unit in duration \"100\""},
      {"integer not a number", {"--rate_limit_size=abc"}, "invalid integer \"abc\""},
      {"integer empty", {"--rate_limit_size="}, "invalid integer \"\""},
      {"integer hex", {"--rate_limit_size=0x10"}, "invalid integer \"0x10\""},
      {"integer blank", {"--rate_limit_size= 5"}, "invalid integer \" 5\""},
      {"integer two signs", {"--rate_limit_size=+-5"}, "invalid integer \"+-5\""},
      {"integer too big", {"--rate_limit_size=1e19"}, "invalid integer \"1e19\": out of the signed 64-bit range"},
      {"integer 2^63",
       {"--rate_limit_size=9223372036854775808"},
       "invalid integer \"9223372036854775808\": out of the signed 64-bit range"},
      {"integer overflowing double", {"--rate_limit_size=1e999"}, "invalid integer \"1e999\": not a finite number"},
      {"integer NaN", {"--rate_limit_size=NaN"}, "invalid integer \"NaN\": not a finite number"},
      {"integer infinity", {"--rate_limit_size=-inf"}, "invalid integer \"-inf\": not a finite number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Program prog;
    const Outcome o = prog.Parse(c.args);
    // Comparing the whole error text, not a part of it, also shows that no second error and no
    // help text follow.
    EXPECT_TRUE(o.Exit);
    EXPECT_EQ(o.Status, 1);
    EXPECT_EQ(o.Err, errorLine(c.message));
    EXPECT_EQ(o.Out, "");
  }
}

// Settles which result wins when a line asks for several things. An unknown option or a missing
// value beats --help, as the table of bad lines shows, but --help beats a bad value or a
// repetition. The hidden options, such as --help-man, act when they are reached, so whatever
// stands to their right no longer matters.
TEST(ParserTest, OutcomeOrder) {
  struct Case {
    const char* name;
    Args args;
    int status;
    std::string out_prefix;  // "" means nothing on standard output
    std::string err;         // exact
  };
  // In "-hcx" the x is the value of -c, so the line is well formed and help is shown. "--help
  // --help-man" prints the man page although --help comes first, because plain help waits until
  // the line has been read. "--port --help-man" fails, since the unknown option is met before the
  // man page. Plain help goes to standard error, and --help-long puts the same text on standard
  // output. Completion ignores the bad integer, because a line still being typed is often
  // incomplete.
  const Case cases[] = {
      {"short help", {"-h"}, 0, "", kHelpAt80},
      {"long help", {"--help"}, 0, "", kHelpAt80},
      {"even negated help", {"--no-help"}, 0, "", kHelpAt80},
      {"help inside a group", {"-hcx"}, 0, "", kHelpAt80},
      {"help beats a value error", {"--rate_limit_size=x", "--help"}, 0, "", kHelpAt80},
      {"help beats a repetition", {"--insecure", "--insecure", "-h"}, 0, "", kHelpAt80},
      {"long help on standard output", {"--help-long"}, 0, kHelpAt80, ""},
      {"man page beats a later error", {"--help-man", "--port"}, 0, ".TH \"mailgauge\" \"1\"", ""},
      {"man page beats a later missing file", {"--help-man", "@/nonexistent/args"}, 0, ".TH", ""},
      {"man page beats help", {"--help", "--help-man"}, 0, ".TH", ""},
      {"first hidden option wins", {"--completion-script-zsh", "--help-long"}, 0, "#compdef mailgauge\n", ""},
      {"hidden option attached value still counts", {"--completion-script-bash=x"}, 0, "# bash completion", ""},
      {"error before man page", {"--port", "--help-man"}, 1, "", errorLine("unknown long flag '--port'")},
      {"completion despite errors", {"--completion-bash", "--rate_limit_size=x", "--ins"}, 0, "--insecure\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Program prog;
    const Outcome o = prog.Parse(c.args);
    EXPECT_TRUE(o.Exit);
    EXPECT_EQ(o.Status, c.status);
    EXPECT_EQ(o.Out.substr(0, c.out_prefix.size()), c.out_prefix);
    // An empty prefix matches any text in the check above, so this one is needed to make "" really
    // mean no output.
    EXPECT_EQ(o.Out.empty(), c.out_prefix.empty());
    EXPECT_EQ(o.Err, c.err);
  }
}

// Completion answers with one candidate per line and status 0, and no candidates is a normal
// answer too.
TEST(ParserTest, CompletionCandidates) {
  struct Case {
    const char* name;
    Args words;  // after --completion-bash; the last one is being typed
    std::string out;
  };
  // The last word is the one being typed, so its place decides what it means. A final "--" is a
  // prefix that matches every long option, but in "-- --" the first one has already ended the
  // options, so nothing is offered. After -c the same "--" stands where a value belongs, and again
  // nothing is offered. Options given in short form count as used as well: "-c x" removes --config
  // from the list.
  const Case cases[] = {
      {"prefix", {"--rate_"}, "--rate_limit_interval\n--rate_limit_size\n"},
      {"nothing typed lists every visible option in order",
       {""},
       "--help\n--scrape_uri\n--insecure\n--config\n--rate_limit_interval\n--rate_limit_size\n--use_ratelimit\n"},
      {"no words at all",
       {},
       "--help\n--scrape_uri\n--insecure\n--config\n--rate_limit_interval\n--rate_limit_size\n--use_ratelimit\n"},
      {"options given are not offered again",
       {"--insecure", "-c", "x", "--rate_limit_size=5", "--"},
       "--help\n--scrape_uri\n--rate_limit_interval\n--use_ratelimit\n"},
      {"hidden options are never offered", {"--help-"}, ""},
      {"value of a long option", {"--config", ""}, ""},
      {"value of a short option", {"-c", "--"}, ""},
      {"attached value", {"--config=/et"}, ""},
      {"after double dash", {"--", "--"}, ""},
      {"positional word", {"x"}, ""},
  };
  // With no words, the line holds just --completion-bash itself, and the parser has to treat that
  // like an empty word being typed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Program prog;
    Args args{"--completion-bash"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    const Outcome o = prog.Parse(args);
    EXPECT_TRUE(o.Exit);
    EXPECT_EQ(o.Status, 0);
    EXPECT_EQ(o.Out, c.out);
  }
}

// Values are reset by each Parse. Without that, the second call would still show the values of the
// first, or would report options as repeated when they were given once in each call.
TEST(ParserTest, ParsingAgainStartsFromDefaults) {
  Program prog;
  ASSERT_FALSE(prog.Parse({"--insecure", "-c", "/x", "--rate_limit_size=5"}).Exit);
  ASSERT_FALSE(prog.Parse({}).Exit);
  EXPECT_FALSE(*prog.insecure);
  EXPECT_EQ(*prog.config, "/etc/tamsel-exporter/mailgauge.yaml");
  EXPECT_EQ(*prog.size, 100);
}

// A default is kept as text and goes through the same conversion as a typed value, but not before
// Parse, so the declaration itself does not throw. The message quotes the text and does not name
// the option.
TEST(ParserTest, BadDefaultIsAValueErrorNamingTheText) {
  Parser p;
  p.Integer({.Name = "n", .Help = "n", .DefaultText = "ten"});
  const Outcome o = p.Parse({"prog"}, {.Columns = "80"});
  EXPECT_EQ(o.Status, 1);
  EXPECT_EQ(o.Err, "prog: error: invalid integer \"ten\", try --help\n");
  // Given on the command line, the default is not parsed.
  EXPECT_FALSE(p.Parse({"prog", "--n=1"}, {.Columns = "80"}).Exit);
}

// Trailing slashes are dropped before the last element is taken, so "./bin/mg/" gives "mg". An
// empty path gives "." and a path of slashes alone gives "/", which keeps the error line from
// starting with nothing.
TEST(ParserTest, ProgramNameIsTheLastPathElement) {
  const std::pair<std::string, std::string> cases[] = {
      {"/usr/bin/mailgauge", "mailgauge"}, {"mailgauge", "mailgauge"}, {"./bin/mg/", "mg"}, {"", "."}, {"/", "/"}};
  for (const auto& [arg0, name] : cases) {
    SCOPED_TRACE(arg0);
    // No options are declared here, so --x is unknown and yields an error line that starts with
    // the name under test.
    Parser p;
    EXPECT_EQ(p.Parse({arg0, "--x"}, {}).Err, name + ": error: unknown long flag '--x', try --help\n");
  }
}

// Each throw has a single cause: a long name already used, a letter already used, the same letter
// given through SetShort, and a letter for an option that does not exist. These are logic errors,
// not an Outcome, because the user's input has no part in them.
TEST(ParserTest, DeclaringTwiceIsAProgrammerError) {
  Parser p;
  p.Text({.Name = "a", .ShortLetter = 'a'});
  EXPECT_THROW(p.Text({.Name = "a"}), std::logic_error);
  EXPECT_THROW(p.Flag({.Name = "b", .ShortLetter = 'a'}), std::logic_error);
  EXPECT_THROW(p.SetShort("help", 'a'), std::logic_error);
  EXPECT_THROW(p.SetShort("nope", 'n'), std::logic_error);
}

// Arguments files.

class ArgsFileTest : public ::testing::Test {
 protected:
  // Returns the path, so a test can put "@" in front of it to form an argument or a line of
  // another file.
  std::string file(const std::string& name, const std::string& text) {
    const std::string path = dir_.File(name);
    testing::WriteFile(path, text);
    return path;
  }
  testing::TempDir dir_;
  // The framework builds a new fixture for each test, so this starts unused in every test. Within
  // one test it may be parsed several times, since Parse resets the values.
  Program prog_;
};

// The files are spliced in where they are named, giving --use_ratelimit --rate_limit_size=5
// --config /from/command/line --insecure. The option that ends the first file therefore takes its
// value from the next word of the command line. The carriage return before the line feed has to be
// dropped, or "5\r" would not be an integer.
TEST_F(ArgsFileTest, LinesAreArgumentsReadInPlace) {
  const auto a = file("a", "--use_ratelimit\n# a comment, skipped\n--rate_limit_size=5\r\n--config\n");
  const auto b = file("b", "--insecure");  // no final line feed
  const Outcome o = prog_.Parse({"@" + a, "/from/command/line", "@" + b});
  ASSERT_FALSE(o.Exit) << o.Err;
  EXPECT_TRUE(*prog_.use);
  EXPECT_EQ(*prog_.size, 5);
  EXPECT_EQ(*prog_.config, "/from/command/line");
  EXPECT_TRUE(*prog_.insecure);
}

// There is no trimming, splitting or quoting as in a shell: one line is one argument, with its
// leading, inner and trailing spaces.
TEST_F(ArgsFileTest, LinesAreTakenWhole) {
  const auto a = file("a", "--scrape_uri\n  http://x/ a  \n");
  ASSERT_FALSE(prog_.Parse({"@" + a}).Exit);
  EXPECT_EQ(*prog_.scrape, "  http://x/ a  ");
  // An empty line is an argument too, and so a positional one here.
  const auto b = file("b", "--insecure\n\n");
  // The message ends in a space because the unexpected argument printed after it is empty.
  EXPECT_EQ(prog_.Parse({"@" + b}).Err, errorLine("unexpected "));
}

// A line starting with @ inside a file is expanded like one on the command line, and reading goes
// on with the line after it.
TEST_F(ArgsFileTest, NestedFilesAreExpanded) {
  const auto inner = file("inner", "--insecure\n");
  const auto outer = file("outer", "@" + inner + "\n--use_ratelimit\n");
  ASSERT_FALSE(prog_.Parse({"@" + outer}).Exit);
  EXPECT_TRUE(*prog_.insecure);
  EXPECT_TRUE(*prog_.use);
}

TEST_F(ArgsFileTest, LineLengthLimit) {
  const std::string longest(detail::kMaxArgsLine, 'x');
  const auto ok = file("ok", "--config\n" + longest + "\n");
  ASSERT_FALSE(prog_.Parse({"@" + ok}).Exit);
  EXPECT_EQ(*prog_.config, longest);

  const auto bad = file("bad", "--config\n" + longest + "x\n");
  EXPECT_EQ(prog_.Parse({"@" + bad}).Err,
            errorLine("failed to read arguments from \"" + bad + "\": line 2 is longer than 65536 bytes"));
}

// A file that cannot be opened and one that opens but cannot be read, such as a directory, give
// different messages.
TEST_F(ArgsFileTest, FailuresAndCyclesEndWithAnError) {
  // The text needs the path of the file it is about to create, so the path comes from dir_.File
  // and not from the helper's result. In the same way the file a names b before b has been
  // written, which does no harm, as nothing is read until Parse.
  const auto self = file("self", "--insecure\n@" + dir_.File("self") + "\n");
  const auto a = file("a", "@" + dir_.File("b") + "\n");
  const auto b = file("b", "@" + dir_.File("a") + "\n");
  struct Case {
    const char* name;
    std::string arg;
    std::string message;
  };
  // A cycle is reported as the chain of files up to the one that comes round again. Starting from
  // a, which names b, which names a, the chain reads a -> b -> a, and the message blames the file
  // named on the command line.
  const Case cases[] = {
      {"missing", "@/nonexistent/args",
       "failed to open arguments file \"/nonexistent/args\": open /nonexistent/args: no such file or directory"},
      {"directory", "@" + dir_.Path().string(),
       "failed to read arguments from \"" + dir_.Path().string() + "\": read " + dir_.Path().string() +
           ": is a directory"},
      {"names itself", "@" + self,
       "failed to read arguments from \"" + self + "\": arguments files form a cycle: \"" + self + "\" -> \"" + self +
           "\""},
      {"cycle of two", "@" + a,
       "failed to read arguments from \"" + a + "\": arguments files form a cycle: \"" + a + "\" -> \"" + b +
           "\" -> \"" + a + "\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = prog_.Parse({c.arg});
    EXPECT_EQ(o.Status, 1);
    EXPECT_EQ(o.Err, errorLine(c.message));
  }
}

TEST_F(ArgsFileTest, FilesNamingEachOtherManyTimesAreBounded) {
  // Without a cycle, ten files that each name the next one four times would expand
  // a million times.
  std::string next = file("f10", "--insecure\n");
  // Built from the leaf upward, because a file has to know the path of the one it names. After f9
  // names f10 four times and so on up to f0, reading f0 would visit the leaf 4^10 = 1048576 times.
  for (int i = 9; i >= 0; --i) {
    std::string text;
    for (int k = 0; k < 4; ++k) text.append("@").append(next).append("\n");
    std::string name = "f";
    name += std::to_string(i);
    next = file(name, text);
  }
  const Outcome o = prog_.Parse({"@" + next});
  EXPECT_EQ(o.Status, 1);
  // The checks settle for the status and this phrase, so the limit itself and the file at which it
  // is hit may change.
  EXPECT_NE(o.Err.find("arguments files expanded"), std::string::npos) << o.Err;
}

// Help layout.

TEST(HelpTest, WidthSources) {
  struct Case {
    const char* name;
    Environment env;
    bool long_help;
    int64_t width;
  };
  // COLUMNS wins if the whole of it is a number. Otherwise the width is that of the terminal
  // behind the stream the text goes to: standard error for -h, standard output for --help-long.
  // Without a terminal it is 80.
  const Case cases[] = {
      {"COLUMNS first", {.Columns = "120", .StdoutWidth = 50, .StderrWidth = 60}, false, 120},
      {"COLUMNS with plus sign", {.Columns = "+70"}, false, 70},
      {"terminal of standard error", {.Columns = "wide", .StdoutWidth = 50, .StderrWidth = 60}, false, 60},
      {"terminal of standard output for long help", {.StdoutWidth = 50, .StderrWidth = 60}, true, 50},
      {"no terminal", {.Columns = ""}, false, 80},
      {"COLUMNS not wholly a number", {.Columns = "100x"}, false, 80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Program expected;
    Program prog;
    // The expected text comes from a second parser with the width spelled out in COLUMNS. It
    // serves the long help too, since both options print the same text.
    const Outcome want = expected.Parse({"-h"}, {.Columns = std::to_string(c.width)});
    const Outcome got = prog.Parse({c.long_help ? "--help-long" : "-h"}, c.env);
    EXPECT_EQ(c.long_help ? got.Out : got.Err, want.Err);
  }
}

// Every layout keeps the columns and the words, and no line is longer than its room
// unless it is a single word.
TEST(HelpTest, WrapsAtSpacesForAnyWidth) {
  const std::string help = "Show context-sensitive help (also try --help-long and --help-man).";
  for (const char* columns :
       {"200", "80", "60", "45", "20", "0", "-7", "4611686018427387904", "-9223372036854775808"}) {
    SCOPED_TRACE(columns);
    Program prog;
    const std::string text = prog.Parse({"-h"}, {.Columns = columns}).Err;
    // Limits the width to 2^30 either way, so that the subtraction below cannot overflow for the
    // extreme values in the list.
    const int64_t width = std::clamp<int64_t>(std::stoll(columns), -(int64_t{1} << 30), int64_t{1} << 30);
    // The widest column under 30 characters is that of --rate_limit_interval=1s: 24 characters
    // plus 4 blanks in place of a letter, so 28. Two spaces before and two after it make 32, which
    // leaves 48 for the help text at 80 columns. At 20 columns the room is -12, and each word gets
    // its own line.
    const int64_t room = width - 28 - 4;
    // The first entry: its help lines, re-joined, are the help text.
    const size_t start = text.find("  -h, --help");
    const size_t end = text.find("  -s, --scrape_uri");
    ASSERT_NE(start, std::string::npos);
    std::string joined;
    size_t pos = start;
    bool first = true;
    while (pos < end) {
      const size_t nl = text.find('\n', pos);
      std::string line = text.substr(pos, nl - pos);
      // The first line starts with 12 characters of option and 20 blanks, and the lines after it
      // with 32 blanks, so the text begins in the same column throughout.
      const std::string lead = first ? "  -h, --help" + std::string(20, ' ') : std::string(32, ' ');
      ASSERT_EQ(line.substr(0, 32), lead);
      line = line.substr(32);
      EXPECT_TRUE(static_cast<int64_t>(line.size()) <= room || line.find(' ') == std::string::npos) << line;
      // The break stands for exactly one space of the original, so putting one back has to restore
      // the text.
      joined += (first ? "" : " ") + line;
      first = false;
      pos = nl + 1;
    }
    EXPECT_EQ(joined, help);
  }
}

// The names are declared out of alphabetical order, so a listing that sorted them would fail.
TEST(HelpTest, ListingsFollowDeclarationOrder) {
  Parser p;
  p.Flag({.Name = "zeta", .Help = "z"});
  p.Text({.Name = "alpha", .Help = "a"});
  p.Flag({.Name = "mid", .Help = "m"});
  struct Case {
    const char* name;
    Args args;
    bool to_stdout;
  };
  const Case cases[] = {
      {"help", {"prog", "--help"}, false},
      {"man page", {"prog", "--help-man"}, true},
      {"completion", {"prog", "--completion-bash", "--"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = p.Parse(c.args, {.Columns = "80"});
    const std::string& text = c.to_stdout ? o.Out : o.Err;
    // One dash is enough to find an option in all three outputs, whatever the format puts before
    // it.
    const size_t help = text.find("-help"), zeta = text.find("-zeta"), alpha = text.find("-alpha"),
                 mid = text.find("-mid");
    // A missing name gives npos, the largest size_t. For the other three that already fails one of
    // the comparisons below, but a missing mid would pass as the last one.
    ASSERT_NE(mid, std::string::npos) << text;
    EXPECT_LT(help, zeta) << text;
    EXPECT_LT(zeta, alpha) << text;
    EXPECT_LT(alpha, mid) << text;
  }
}

// Two names one letter apart sit on either side of the limit. With 4 blanks and 2 dashes, 23
// letters make 29 characters and 24 letters make 30.
TEST(HelpTest, ColumnWidthComesFromColumnsShorterThan30) {
  Parser p;
  // Columns of 29 and 30 characters: the first sets the width, the second is too wide.
  p.Flag({.Name = "abcdefghijklmnopqrstuvw", .Help = "a"});
  // Too wide to share its line with the help text, so the text starts on the next line, in the
  // common column.
  p.Flag({.Name = "abcdefghijklmnopqrstuvwx", .Help = "b c"});
  // A placeholder is the default as written, or quoted for a text.
  p.Integer({.Name = "n", .Help = "d", .ShortLetter = 'n', .DefaultText = "-1"});
  // Empty help still leaves the column padded, hence the trailing blanks in the expected text.
  // Quotes and the line feed are escaped, which keeps the entry on one line.
  p.Text({.Name = "q", .Help = "", .DefaultText = "say \"hi\"\n"});
  // Text starts after 2 + 29 + 2 = 33 characters, which leaves 17 at a width of 50. That is
  // exactly the length of "context-sensitive", so the word fits but stands alone.
  const std::string want =
      "usage: prog [<flags>]\n"
      "\n"
      "Flags:\n"
      "      --help                     Show\n"
      "                                 context-sensitive\n"
      "                                 help (also try\n"
      "                                 --help-long and\n"
      "                                 --help-man).\n"
      "      --abcdefghijklmnopqrstuvw  a\n"
      "      --abcdefghijklmnopqrstuvwx  \n"
      "                                 b c\n"
      "  -n, --n=-1                     d\n"
      "      --q=\"say \\\"hi\\\"\\n\"         \n"
      "\n";
  EXPECT_EQ(p.Parse({"prog", "--help"}, {.Columns = "50"}).Err, want);
}

}  // namespace
}  // namespace mailgauge::flags
