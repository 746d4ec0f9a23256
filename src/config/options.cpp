/*
 * Declares the options on a parser and copies what a parse leaves in them into a plain Options
 * record. The parser and its value handles live together in Declared, so they persist between
 * calls to Parse. RunPostParseChecks works on the record alone and may change it.
 */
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
  // Has to stay the first member: members are initialised in declaration order, and the
  // initialisers below all call into Parser.
  flags::Parser Parser;
  flags::Value<std::string> ScrapeUri = Parser.Text({.Name = "scrape_uri", .Help = "Scrape URI", .ShortLetter = 's'});
  flags::Value<bool> Insecure =
      Parser.Flag({.Name = "insecure", .Help = "Ignore server certificate if using https, Default: false."});
  flags::Value<std::string> Config = Parser.Text({.Name = "config",
                                                  .Help = "Configuration file",
                                                  .ShortLetter = 'c',
                                                  .DefaultText = "/etc/tamsel-exporter/mailgauge.yaml"});
  flags::Value<utils::Duration> RateLimitInterval =
      Parser.Duration({.Name = "rate_limit_interval", .Help = "rate limit interval", .DefaultText = "1s"});
  flags::Value<int64_t> RateLimitSize =
      Parser.Integer({.Name = "rate_limit_size", .Help = "rate limit size", .DefaultText = "100"});
  flags::Value<bool> UseRatelimit = Parser.Flag({.Name = "use_ratelimit", .Help = "use rate limit"});

  Declared() { Parser.SetShort("help", 'h'); }
};

CommandLine::CommandLine() : declared_(std::make_unique<Declared>()) {}

// Defined here because the unique_ptr can delete Declared only where that type is complete.
CommandLine::~CommandLine() = default;

ParseResult CommandLine::Parse(const std::vector<std::string>& args, const flags::Environment& env) {
  ParseResult result;
  // Must come before the handles are read below, as they yield what this call left in them.
  result.Outcome = declared_->Parser.Parse(args, env);
  const Declared& d = *declared_;
  // Filled in even when Outcome.Exit is set. The record holds its own values, so a later Parse
  // does not alter a result already returned.
  result.Values = Options{.Config = *d.Config,
                          .ScrapeUri = *d.ScrapeUri,
                          .Insecure = *d.Insecure,
                          .RateLimitInterval = *d.RateLimitInterval,
                          .RateLimitSize = *d.RateLimitSize,
                          .UseRateLimit = *d.UseRatelimit};
  return result;
}

void RunPostParseChecks(Options& values) {
  std::string& uri = values.ScrapeUri;
  // An empty URI is left alone, with neither validation nor a warning.
  if (!uri.empty()) {
    if (auto status = utils::ValidateURI(uri); !status) {
      logger::Warnf("Invalid scrape uri: {}", status.error());
      // Written through the reference, so the caller's record changes; done before the second
      // warning, which prints the value now in force.
      uri = kDefaultScrapeUri;
      logger::Warnf("Use default scrape uri: {}", uri);
    }
  }
  // The option changes nothing else: the service makes no TLS connections.
  if (values.Insecure) logger::Warn("Insecure mode enabled, this is not recommended for production use.");
}

}  // namespace mailgauge::config
