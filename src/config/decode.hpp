#pragma once
// The configuration file's content decoded, pure and from memory: one parse, one
// decode of every key, then the checks of each section. The loader
// (config/load.hpp) reads the file and applies each section's policy.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "pkg/utils/error.hpp"

namespace mailgauge::config {

// What a section that cannot be taken does to start-up.
enum class OnError {
  kFileIgnored,      // the whole file is ignored: every record keeps its defaults
  kSectionDefaults,  // this section keeps its defaults; the others are applied
  kStopStartUp,      // start-up stops with the error; nothing is served
};

// A section of the file that could not be taken.
struct SectionError {
  std::string_view Keys;  // the section's keys, as kSections lists them
  config::OnError OnError;
  // The error as start-up reports it: the decoder's message ("yaml: line 2: ...",
  // "yaml: unmarshal errors:\n  line 1: ...") for the common section and the scrape
  // settings, one line naming key and value for the others.
  utils::Error Error;
};

// The scrape settings as the file writes them: a key left out stays unset, so
// that they can be decoded over the settings in force.
struct SettingsKeys {
  std::optional<std::string> ScrapeUri;
  std::optional<bool> Insecure;
  void ApplyTo(Settings& target) const {
    if (ScrapeUri) target.ScrapeUri = *ScrapeUri;
    if (Insecure) target.Insecure = *Insecure;
  }
};

// What one decode of a file's content comes to.
struct Decoded {
  // The file's values over the base. Only sections whose policy keeps their
  // defaults fall back here; take the record only when no other section failed.
  config::Config Config;
  // The file's scrape settings; none where they cannot be decoded.
  SettingsKeys Settings;
  std::vector<SectionError> Errors;  // in the order of the sections
  // The file sets web_config_file, even where it cannot be decoded: such a file
  // must not fall back to serving without its web configuration.
  bool NamesWebConfigFile = false;
};

// Parses content once and decodes every key once, over base: keys left out keep
// base's values, unknown keys are ignored, only the first document counts, and a
// document that is only a null value empties the common section (log, address,
// port, metricsPath, web_config_file). Then each section is checked as a whole.
// A file with no document at all sets nothing; its scrape settings fail with "EOF".
Decoded Decode(std::string_view content, const Config& base);

// Whether Dovecot and the exposition can work with d: one line naming the key and
// the value that cannot, such as invalid dovecot.timeout "0s": must be more than
// zero. Pure.
utils::Status CheckDovecot(const DovecotConfig& d);

}  // namespace mailgauge::config
