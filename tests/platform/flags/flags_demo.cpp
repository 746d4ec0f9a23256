// The service's command line on its own: the real option declarations, the parse
// and the post-parse checks, then the values on standard output. Tests run it to
// see what an operator sees (help, errors, completion scripts sourced into a shell).
#include <cstdio>

#include "config/config.hpp"
#include "internal/exporter/config.hpp"
#include "internal/server/ratelimit_middleware.hpp"
#include "platform/flags/flags.hpp"
#include "pkg/logger/logger.hpp"
#include "pkg/utils/duration.hpp"

int main(int argc, char** argv) {
  using namespace mailgauge;
  logger::InitDefaultLog();
  flags::SetArgs(argc, argv);
  flags::ParseCommandLine();
  config::RunPostParseChecks();
  std::printf("config=%s\nscrape_uri=%s\ninsecure=%d\nrate_limit_interval=%s\nrate_limit_size=%lld\nuse_ratelimit=%d\n",
              exporter::ConfigPathOption().c_str(), config::ScrapeUriOption().c_str(), config::InsecureOption(),
              utils::FormatDuration(server::RateLimitIntervalOption()).c_str(),
              static_cast<long long>(server::RateLimitSizeOption()), server::UseRateLimitOption());
  return 0;
}
