// The service's command line on its own: the real option declarations, the parse
// and the post-parse checks, then the values on standard output. Tests run it to
// see what an operator sees (help, errors, completion scripts sourced into a shell).
#include <cstdio>
#include <string>
#include <vector>

#include "config/options.hpp"
#include "pkg/logger/logger.hpp"
#include "pkg/utils/duration.hpp"

int main(int argc, char** argv) {
  using namespace mailgauge;
  logger::InitDefaultLog();
  config::CommandLine commandLine;
  auto [outcome, values] =
      commandLine.Parse(std::vector<std::string>(argv, argv + argc), flags::Environment::FromProcess());
  if (outcome.Exit) {
    std::fwrite(outcome.Out.data(), 1, outcome.Out.size(), stdout);
    std::fwrite(outcome.Err.data(), 1, outcome.Err.size(), stderr);
    return outcome.Status;
  }
  config::RunPostParseChecks(values);
  std::printf("config=%s\nscrape_uri=%s\ninsecure=%d\nrate_limit_interval=%s\nrate_limit_size=%lld\nuse_ratelimit=%d\n",
              values.Config.c_str(), values.ScrapeUri.c_str(), values.Insecure,
              utils::FormatDuration(values.RateLimitInterval).c_str(), static_cast<long long>(values.RateLimitSize),
              values.UseRateLimit);
  return 0;
}
