#pragma once
// Scrape settings and the command-line options that feed them.

#include <string>

namespace mailgauge::config {

// Scrape settings: decoded from the configuration file, then overridden by the
// command line. Written only during set-up.
struct Settings {
  std::string ScrapeUri;
  bool Insecure = false;
};

// The values of --scrape_uri and --insecure; final once the command line is parsed
// (the scrape-URI check may reset the URI to empty).
std::string& ScrapeUriOption();
bool InsecureOption();

// Runs once, right after the command line is parsed: a scrape URI that ValidateURI
// rejects is logged (two warn lines) and reset to empty; insecure mode is warned about.
void RunPostParseChecks();

}  // namespace mailgauge::config
