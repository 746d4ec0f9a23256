#include "config/options.hpp"

#include "pkg/logger/logger.hpp"
#include "pkg/utils/http.hpp"

namespace mailgauge::config {
namespace {

// What a rejected scrape URI falls back to.
const char* const kDefaultScrapeUri = "";

}  // namespace

// The help lists the options in the order they are declared here, after the
// parser's own.
struct CommandLine::Declared {
  flags::Parser parser;
  flags::Value<std::string> scrape_uri = parser.Text({.name = "scrape_uri", .help = "Scrape URI", .short_letter = 's'});
  flags::Value<bool> insecure =
      parser.Flag({.name = "insecure", .help = "Ignore server certificate if using https, Default: false."});
  flags::Value<std::string> config = parser.Text({.name = "config",
                                                  .help = "Configuration file",
                                                  .short_letter = 'c',
                                                  .default_text = "/etc/tamsel-exporter/mailgauge.yaml"});
  flags::Value<utils::Duration> rate_limit_interval =
      parser.Duration({.name = "rate_limit_interval", .help = "rate limit interval", .default_text = "1s"});
  flags::Value<int64_t> rate_limit_size =
      parser.Integer({.name = "rate_limit_size", .help = "rate limit size", .default_text = "100"});
  flags::Value<bool> use_ratelimit = parser.Flag({.name = "use_ratelimit", .help = "use rate limit"});

  Declared() { parser.SetShort("help", 'h'); }
};

CommandLine::CommandLine() : declared_(std::make_unique<Declared>()) {}

CommandLine::~CommandLine() = default;

ParseResult CommandLine::Parse(const std::vector<std::string>& args, const flags::Environment& env) {
  ParseResult result;
  result.outcome = declared_->parser.Parse(args, env);
  const Declared& d = *declared_;
  result.values = Options{.Config = *d.config,
                          .ScrapeUri = *d.scrape_uri,
                          .Insecure = *d.insecure,
                          .RateLimitInterval = *d.rate_limit_interval,
                          .RateLimitSize = *d.rate_limit_size,
                          .UseRateLimit = *d.use_ratelimit};
  return result;
}

void RunPostParseChecks(Options& values) {
  std::string& uri = values.ScrapeUri;
  if (!uri.empty()) {
    if (auto status = utils::ValidateURI(uri); !status) {
      logger::Warnf("Invalid scrape uri: {}", status.error());
      uri = kDefaultScrapeUri;
      logger::Warnf("Use default scrape uri: {}", uri);
    }
  }
  // The option changes nothing else: the service makes no TLS connections.
  if (values.Insecure) logger::Warn("Insecure mode enabled, this is not recommended for production use.");
}

}  // namespace mailgauge::config
