/*
 * Registers the scrape_uri and insecure command line options and gives access to their values.
 * RunPostParseChecks belongs after parsing and before ScrapeUriOption is read, since it replaces
 * an invalid URI in the option itself.
 */
#include "config/config.hpp"

#include "pkg/logger/logger.hpp"
#include "pkg/utils/http.hpp"
#include "platform/flags/flags.hpp"

namespace mailgauge::config {
namespace {

// What a rejected scrape URI falls back to.
const char* const kDefaultScrapeUri = "";

const flags::Value<std::string> scrape_uri = flags::CommandLine().Text(
    {.rank = flags::rank::kScrapeUri, .name = "scrape_uri", .help = "Scrape URI", .short_letter = 's'});
const flags::Value<bool> insecure = flags::CommandLine().Flag(
    {.rank = flags::rank::kInsecure, .name = "insecure", .help = "Ignore server certificate if using https, Default: false."});

}  // namespace

std::string& ScrapeUriOption() { return *scrape_uri; }

bool InsecureOption() { return *insecure; }

void RunPostParseChecks() {
  // Taken by reference, so the fallback assigned below is what ScrapeUriOption returns from then
  // on.
  std::string& uri = *scrape_uri;
  // An empty URI skips validation and draws no warning.
  if (!uri.empty()) {
    if (auto status = utils::ValidateURI(uri); !status) {
      logger::Warnf("Invalid scrape uri: {}", status.error());
      uri = kDefaultScrapeUri;
      logger::Warnf("Use default scrape uri: {}", uri);
    }
  }
  // The option changes nothing else: the service makes no TLS connections.
  if (*insecure) logger::Warn("Insecure mode enabled, this is not recommended for production use.");
}

}  // namespace mailgauge::config
