#pragma once
// Every command-line option of the service, declared in one place.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/flags/flags.hpp"
#include "pkg/utils/duration.hpp"

namespace mailgauge::config {

// The values of the options after a parse: a plain record the caller owns.
struct Options {
  std::string Config;                    // --config, -c: path of the configuration file
  std::string ScrapeUri;                 // --scrape_uri, -s: overrides the file's scrape_uri
  bool Insecure = false;                 // --insecure: warned about, nothing else
  utils::Duration RateLimitInterval{0};  // --rate_limit_interval: time between two token refills
  int64_t RateLimitSize = 0;             // --rate_limit_size: size of the token bucket
  bool UseRateLimit = false;             // --use_ratelimit: limit the metrics endpoint
};

// What a parse ends in: either go on with values, or print Outcome.Out to standard
// output and Outcome.Err to standard error and end with Outcome.Status (0 after
// help, a man page or completion; 1 after a bad command line).
struct ParseResult {
  flags::Outcome Outcome;
  Options Values;  // as this parse left them; complete when Outcome.Exit is false
};

// The service's option parser, created by the entry point (tests make their own).
// Not thread-safe; nothing in it is process-wide.
class CommandLine {
 public:
  CommandLine();
  ~CommandLine();
  CommandLine(const CommandLine&) = delete;
  CommandLine& operator=(const CommandLine&) = delete;

  // Reads args (argument zero is the program path); each parse starts from the
  // defaults. Prints nothing and never ends the process.
  ParseResult Parse(const std::vector<std::string>& args, const flags::Environment& env);

 private:
  struct Declared;
  std::unique_ptr<Declared> declared_;
};

// Runs right after a parse that goes on: a scrape URI that ValidateURI rejects is
// logged (two warn lines) and reset to empty; insecure mode is warned about.
void RunPostParseChecks(Options& values);

}  // namespace mailgauge::config
