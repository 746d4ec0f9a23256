// The command line of a built program, seen from outside: help and error lines,
// the post-parse checks, the man page, and the completion scripts in real shells.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/flags/help_golden.hpp"
#include "support/temp_dir.hpp"

namespace mailgauge::flags {
namespace {

struct RunResult {
  // Stays -1 when the shell did not end by exiting, for instance when a signal killed it, so it
  // cannot be mistaken for an exit code.
  int status = -1;
  std::string out;
  std::string err;
};

// The program under test answers to the name "mailgauge" on PATH, as installed.
class ProgramTest : public ::testing::Test {
 protected:
  // The link gives the program its installed name, which it repeats in its messages and under
  // which the completion scripts register. The temporary directory is new for each test, so the
  // link never exists already.
  void SetUp() override { std::filesystem::create_symlink(MAILGAUGE_FLAGS_DEMO, dir_.File("mailgauge")); }

  // Runs a bash script with the program on PATH and no COLUMNS unless the script sets it.
  RunResult Bash(const std::string& script) {
    // The temporary directory goes first in PATH, so an installed program of the same name is not
    // picked up. Changing into it keeps the files a script creates, such as args or page.1, inside
    // the directory that belongs to the test.
    testing::WriteFile(dir_.File("script.sh"), "unset COLUMNS\nexport PATH=\"" + dir_.Path().string() +
                                                   ":$PATH\"\ncd \"" + dir_.Path().string() + "\"\n" + script + "\n");
    // None of the three streams is a terminal, so with COLUMNS unset the help falls back to 80
    // columns and can be compared with kHelpAt80.
    const std::string cmd =
        "bash " + dir_.File("script.sh") + " >" + dir_.File("out") + " 2>" + dir_.File("err") + " </dev/null";
    const int raw = std::system(cmd.c_str());
    RunResult r;
    // std::system returns a wait status, not an exit code, and WEXITSTATUS has a meaning only
    // after WIFEXITED. The code is that of the last command in the script, unless the script exits
    // earlier.
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = testing::ReadFile(dir_.File("out"));
    r.err = testing::ReadFile(dir_.File("err"));
    return r;
  }

  // Asks the shell, which searches PATH as the scripts will. The name becomes part of a shell
  // command as it stands, so pass plain tool names.
  static bool Has(const char* tool) {
    return std::system(("command -v " + std::string(tool) + " >/dev/null 2>&1").c_str()) == 0;
  }

  testing::TempDir dir_;
};

// What the program prints when it is run without arguments: one line per option, with flags as 0
// or 1.
const char* const kDefaults =
    "config=/etc/tamsel-exporter/mailgauge.yaml\nscrape_uri=\ninsecure=0\nrate_limit_interval=1s\n"
    "rate_limit_size=100\nuse_ratelimit=0\n";

TEST_F(ProgramTest, HelpAndErrorLines) {
  struct Case {
    const char* name;
    const char* script;
    int status;
    std::string out;
    std::string err;
  };
  // The last row mixes sources: two options from a file, -c with its value attached, and a
  // duration as the next word. A duration is printed in normal form, so 2m comes back as 2m0s.
  const Case cases[] = {
      {"help at 80 columns (no terminal)", "mailgauge -h", 0, "", kHelpAt80},
      {"help from COLUMNS", "COLUMNS=80 mailgauge --help", 0, "", kHelpAt80},
      {"unknown option", "mailgauge --port", 1, "", "mailgauge: error: unknown long flag '--port', try --help\n"},
      {"name from the path", "./mailgauge --port", 1, "", "mailgauge: error: unknown long flag '--port', try --help\n"},
      {"value error", "mailgauge --rate_limit_interval=100", 1, "",
       "mailgauge: error: time: missing unit in duration \"100\", try --help\n"},
      {"no arguments", "mailgauge", 0, kDefaults, ""},
      {"values",
       "printf -- '--use_ratelimit\\n--rate_limit_size=5\\n' > args; mailgauge -c/x @args --rate_limit_interval 2m", 0,
       "config=/x\nscrape_uri=\ninsecure=0\nrate_limit_interval=2m0s\nrate_limit_size=5\nuse_ratelimit=1\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult r = Bash(c.script);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

// A scrape URI that fails the checks is not fatal: the program warns, falls back to the default,
// which is empty, and still ends with status 0.
TEST_F(ProgramTest, PostParseChecks) {
  struct Case {
    const char* name;
    const char* args;
    std::string scrape_uri;                  // after the checks
    std::vector<std::string> warn_messages;  // in order; none means standard error stays empty
  };
  // The scheme is compared without regard to case, yet the URI keeps its spelling. "/metrics" can
  // be parsed but has no scheme, so the message ends after the colon, while "localhost" already
  // fails to parse.
  const Case cases[] = {
      {"http", "-s http://localhost:8080/stats", "http://localhost:8080/stats", {}},
      {"scheme in capitals", "--scrape_uri=HTTPS://example.org", "HTTPS://example.org", {}},
      {"empty is not examined", "--scrape_uri=", "", {}},
      {"unsupported scheme",
       "--scrape_uri=ftp://example.org",
       "",
       {"Invalid scrape uri: unsupported scheme: ftp", "Use default scrape uri: "}},
      {"bare path",
       "--scrape_uri=/metrics",
       "",
       {"Invalid scrape uri: unsupported scheme: ", "Use default scrape uri: "}},
      {"not a request target",
       "--scrape_uri=localhost",
       "",
       {"Invalid scrape uri: invalid URI format: parse", "Use default scrape uri: "}},
      {"insecure", "--insecure", "", {"Insecure mode enabled, this is not recommended for production use."}},
      {"both, in order",
       "--insecure -s gopher://x",
       "",
       {"Invalid scrape uri: unsupported scheme: gopher",
        "Use default scrape uri: ", "Insecure mode enabled, this is not recommended for production use."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult r = Bash(std::string("mailgauge ") + c.args);
    EXPECT_EQ(r.status, 0);
    // The line feeds on both sides tie the match to a whole line, so an empty expected value does
    // not match a line that still holds a URI. The leading one is there to match because config is
    // printed first.
    EXPECT_NE(r.out.find("\nscrape_uri=" + c.scrape_uri + "\n"), std::string::npos) << r.out;
    if (c.warn_messages.empty()) {
      EXPECT_EQ(r.err, "");
      continue;
    }
    // Each search starts behind the previous match, so the messages have to appear in the listed
    // order.
    size_t pos = 0;
    for (const auto& m : c.warn_messages) {
      const size_t at = r.err.find(m, pos);
      ASSERT_NE(at, std::string::npos) << m << " in\n" << r.err;
      // Finds the start of the line that holds the message, which is 0 on the first line, where no
      // line feed comes before it.
      const size_t bol = r.err.rfind('\n', at) == std::string::npos ? 0 : r.err.rfind('\n', at) + 1;
      std::string line = r.err.substr(bol, r.err.find('\n', at) - bol);
      // Lowercased so that the level is found however the logger writes it, as WARN or warning.
      for (char& ch : line) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      EXPECT_NE(line.find("warn"), std::string::npos) << line;
      pos = at + m.size();
    }
    // One line feed per expected message means that nothing else was logged.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), static_cast<long>(c.warn_messages.size())) << r.err;
  }
}

// The --port after --help-man has to be ignored, or the page would not be written. A fixed width
// and cat as the pager make the output of man plain text that can be searched.
TEST_F(ProgramTest, ManPageRenders) {
  if (!Has("man")) GTEST_SKIP() << "man is not installed";
  const RunResult r = Bash("mailgauge --help-man --port > page.1 && MANPAGER=cat MANWIDTH=80 man -l page.1");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  for (const char* text : {"NAME", "SYNOPSIS", "mailgauge [<flags>]", "DESCRIPTION", "OPTIONS", "-h, --help",
                           "-c, --config=\"/etc/tamsel-exporter/mailgauge.yaml\"", "--rate_limit_interval=1s",
                           "Ignore server certificate if using https, Default: false."}) {
    EXPECT_NE(r.out.find(text), std::string::npos) << text << " in\n" << r.out;
  }
  // Hidden options stay hidden.
  EXPECT_EQ(r.out.find("completion"), std::string::npos);
}

// The sed command cuts the function's name out of the registration printed by complete -p. The try
// helper fills the variables bash would set, with COMP_CWORD as the index of the last word, and
// prints the candidates on one line. The last two calls print empty lines: --use_ratelimit has
// been given already, and --config expects a value.
TEST_F(ProgramTest, BashCompletionScriptCompletesOptionNames) {
  // Sourced as a user would, then the function that `complete` registered for the
  // program is called the way bash calls it on a tab.
  const RunResult r = Bash(R"(
source <(mailgauge --completion-script-bash) || exit 3
fn=$(complete -p mailgauge | sed -E 's/.* -F ([^ ]+) .*/\1/')
try() { COMP_WORDS=("$@"); COMP_CWORD=$(( $# - 1 )); COMPREPLY=(); "$fn"; echo "${COMPREPLY[*]}"; }
try mailgauge --rate_
try mailgauge --use_ratelimit --u
try mailgauge --config ''
)");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "--rate_limit_interval --rate_limit_size\n\n\n");
}

// The function is looked up in _comps, where zsh maps commands to their completion functions, and
// exit 4 marks a missing entry. CURRENT counts from 1, so 2 is the word after the program name.
// Where --config expects a value, the script hands over to _files.
TEST_F(ProgramTest, ZshCompletionScriptCompletesOptionNames) {
  if (!Has("zsh")) GTEST_SKIP() << "zsh is not installed";
  // Outside a completion widget compadd cannot run; a stand-in prints what it is given.
  testing::WriteFile(dir_.File("try.zsh"), R"(
source <(mailgauge --completion-script-zsh) || exit 3
fn=$_comps[mailgauge]
[[ -n $fn ]] || exit 4
compadd() { [[ $1 == -- ]] && shift; print -r -- "$*"; }
_files() { print -r -- files; }
words=(mailgauge --rate_); CURRENT=2; $fn
words=(mailgauge --config ''); CURRENT=3; $fn
)");
  // The -f option skips the user's startup files, and HOME points to the temporary directory, so
  // the user's own setup neither affects the test nor is touched by it.
  const RunResult r = Bash("HOME=\"$PWD\" zsh -f try.zsh");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "--rate_limit_interval --rate_limit_size\nfiles\n");
}

}  // namespace
}  // namespace mailgauge::flags
