#pragma once
// The one loader of the configuration file: one read, every section decoded from
// that read into the records of config.hpp, under the policies of kSectionPolicies.

#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "pkg/utils/error.hpp"

namespace mailgauge::config {

// What a section that cannot be decoded does to start-up.
enum class OnError {
  kFileIgnored,      // the whole file is ignored: every record keeps its defaults
  kSectionDefaults,  // this section keeps its defaults; the others are applied
  kStopStartUp,      // start-up stops with the error; nothing is served
};

struct SectionPolicy {
  std::string_view Keys;
  config::OnError OnError;
};

// The sections in the order they are decoded, and what an error in each does.
// A file that cannot be read at all is ignored like a common section that does
// not decode. One exception to kFileIgnored: a file that names web_config_file
// and does not decode stops start-up, so it never serves without its web
// configuration.
inline constexpr SectionPolicy kSectionPolicies[] = {
    {"log, address, port, metricsPath, web_config_file", OnError::kFileIgnored},
    {"dovecot, exporter_metrics", OnError::kStopStartUp},
    {"http", OnError::kStopStartUp},
    {"scrape_uri, insecure", OnError::kSectionDefaults},
};

// The file's bytes as one read left them.
struct FileRead {
  std::optional<std::string> Content;  // set when the read succeeded
  std::optional<utils::Error> Error;   // "open /x: ...", "read /x: is a directory"
  bool Missing = false;                // no file (or nothing a status query finds) at the path
};

FileRead ReadConfigFile(const std::string& path);

// The outcome of a load. Pure: nothing is logged; the set-up reports each error
// where start-up always has.
struct Loaded {
  FileRead File;
  config::Config Config;                            // over the defaults given
  std::optional<utils::Error> Ignored;              // why the file was ignored (kFileIgnored)
  std::optional<utils::Error> WebConfigUnreadable;  // the exception named above
  std::optional<utils::Error> Stop;                 // the first kStopStartUp section that failed
};

// Reads path once and decodes the sections of Config over defaults. The scrape
// settings (a record of their own) are decoded from the same read by UnpackSettings.
Loaded Load(const std::string& path, const Config& defaults);

// Decodes the scrape settings of a read file into target, logging as it goes:
// a missing file is an error line and keeps target; a file that could not be
// opened or read, or does not decode, is the error; on error target keeps its values.
utils::Status UnpackSettings(const FileRead& file, const std::string& path, Settings& target);

}  // namespace mailgauge::config
