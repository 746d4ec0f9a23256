#pragma once
// Scrape settings.

#include <string>

namespace mailgauge::config {

// Scrape settings: decoded from the configuration file, then overridden by the
// command line. Written only during set-up.
struct Settings {
  std::string ScrapeUri;
  bool Insecure = false;
};

}  // namespace mailgauge::config
