/*
 * Runs command lines through CommandLine and compares the two halves of the result: Outcome, which
 * says whether to exit, with what status and output, and Values, the options read. No test ends
 * the process, since help and errors come back as data. The last test covers the separate step
 * that runs on parsed options and may clear the scrape address.
 */
#include "config/options.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/flags/help_golden.hpp"

namespace mailgauge::config {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// Parse expects the program's path as the first argument, so it is inserted here and the tests
// list only real arguments. The fixed 80 columns keep the help text independent of the terminal
// running the tests.
ParseResult parse(CommandLine& commandLine, Args args) {
  args.insert(args.begin(), "/usr/bin/mailgauge");
  return commandLine.Parse(args, flags::Environment{.Columns = "80"});
}

TEST(CommandLineTest, HelpListsTheOptionsInDeclarationOrder) {
  CommandLine commandLine;
  const ParseResult r = parse(commandLine, {"--help"});
  EXPECT_TRUE(r.Outcome.Exit);
  EXPECT_EQ(r.Outcome.Status, 0);
  // Help counts as success, with status 0, but its text goes to the error stream.
  EXPECT_EQ(r.Outcome.Err, flags::kHelpAt80);
}

TEST(CommandLineTest, ValuesAndDefaults) {
  struct Case {
    const char* name;
    Args args;
    Options want;
  };
  const Options defaults{
      .Config = "/etc/tamsel-exporter/mailgauge.yaml", .RateLimitInterval = 1s, .RateLimitSize = 100};
  // The full row mixes the ways to give a value: attached to a short flag, as the next argument,
  // and after an equals sign. A negated flag yields false, which here equals the default.
  const Case cases[] = {
      {"no arguments", {}, defaults},
      {"every option",
       {"-c/x", "--scrape_uri", "http://h/m", "--insecure", "--rate_limit_interval=2m", "--rate_limit_size=1e2",
        "--use_ratelimit"},
       {.Config = "/x",
        .ScrapeUri = "http://h/m",
        .Insecure = true,
        .RateLimitInterval = 2min,
        .RateLimitSize = 100,
        .UseRateLimit = true}},
      {"negated flags", {"--no-insecure", "--no-use_ratelimit"}, defaults},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each parser is the test's own: nothing carries over from another one.
    CommandLine commandLine;
    const ParseResult r = parse(commandLine, c.args);
    // Stops before the values are compared and prints the parser's own message.
    ASSERT_FALSE(r.Outcome.Exit) << r.Outcome.Err;
    EXPECT_EQ(r.Values.Config, c.want.Config);
    EXPECT_EQ(r.Values.ScrapeUri, c.want.ScrapeUri);
    EXPECT_EQ(r.Values.Insecure, c.want.Insecure);
    EXPECT_EQ(r.Values.RateLimitInterval, c.want.RateLimitInterval);
    EXPECT_EQ(r.Values.RateLimitSize, c.want.RateLimitSize);
    EXPECT_EQ(r.Values.UseRateLimit, c.want.UseRateLimit);
  }
}

TEST(CommandLineTest, ParsersShareNothing) {
  CommandLine first;
  CommandLine second;
  // The first parser is filled before the second one runs, so any state shared between them would
  // show up in the second's values.
  ASSERT_FALSE(parse(first, {"-c", "/first", "--use_ratelimit"}).Outcome.Exit);
  const ParseResult r = parse(second, {});
  EXPECT_EQ(r.Values.Config, "/etc/tamsel-exporter/mailgauge.yaml");
  EXPECT_FALSE(r.Values.UseRateLimit);
  // The same parser again starts from the defaults.
  EXPECT_EQ(parse(first, {}).Values.Config, "/etc/tamsel-exporter/mailgauge.yaml");
}

TEST(CommandLineTest, BadCommandLineIsAnOutcomeNotAnExit) {
  CommandLine commandLine;
  const ParseResult r = parse(commandLine, {"--port"});
  EXPECT_TRUE(r.Outcome.Exit);
  EXPECT_EQ(r.Outcome.Status, 1);
  EXPECT_EQ(r.Outcome.Out, "");
  // The message names the program without its directory, although the first argument was a full
  // path.
  EXPECT_EQ(r.Outcome.Err, "mailgauge: error: unknown long flag '--port', try --help\n");
}

TEST(PostParseChecksTest, RejectedScrapeUriBecomesEmpty) {
  // The scheme is matched without regard to case and an accepted address is kept exactly as given.
  // Another scheme, or a path with no scheme, becomes empty.
  const std::pair<std::string, std::string> cases[] = {
      {"http://localhost:8080/stats", "http://localhost:8080/stats"},
      {"HTTPS://example.org", "HTTPS://example.org"},
      {"ftp://example.org", ""},
      {"/metrics", ""},
      {"", ""},
  };
  for (const auto& [given, want] : cases) {
    SCOPED_TRACE(given);
    Options values{.ScrapeUri = given};
    // The options are changed in place, so the result is read from the same object.
    RunPostParseChecks(values);
    EXPECT_EQ(values.ScrapeUri, want);
  }
}

}  // namespace
}  // namespace mailgauge::config
