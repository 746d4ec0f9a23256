#pragma once
// The one loader of the configuration file: one read, one decode of that read
// (config/decode.hpp) into the records of config.hpp, and the policy of each
// section that cannot be taken.

#include <optional>
#include <string>

#include "config/config.hpp"
#include "config/decode.hpp"
#include "pkg/utils/error.hpp"

namespace mailgauge::config {

// The file's bytes as one read left them.
struct FileRead {
  std::optional<std::string> Content;  // set when the read succeeded
  std::optional<utils::Error> Error;   // "open /x: ...", "read /x: is a directory"
  bool Missing = false;                // no file (or nothing a status query finds) at the path
};

FileRead ReadConfigFile(const std::string& path);

// The outcome of a load. Pure: nothing is logged; the set-up reports each error
// where start-up always has.
//
// The sections count in order. A file that cannot be read is ignored, and so is
// one whose common section (log, address, port, metricsPath, web_config_file)
// does not decode: every record keeps its defaults. Otherwise the first failing
// section of the collector (dovecot, exporter_metrics) and the HTTP client
// settings (http) stops start-up. The scrape settings (scrape_uri, insecure) only
// ever keep their defaults. One exception to an ignored file: a file that names
// web_config_file and does not decode stops start-up, so it never serves without
// its web configuration.
struct Loaded {
  FileRead File;
  config::Config Config;                            // over the defaults given
  std::optional<utils::Error> Ignored;              // why the file was ignored
  std::optional<utils::Error> WebConfigUnreadable;  // the exception named above
  std::optional<utils::Error> Stop;                 // the first section that stops start-up
  // The file's scrape settings for UnpackSettings, whatever became of the other
  // sections: their values, or why they keep their defaults.
  SettingsKeys Settings;
  std::optional<utils::Error> SettingsError;
};

// Reads path once and decodes it once over defaults.
Loaded Load(const std::string& path, const Config& defaults);

// Takes the scrape settings of a load into target once the log is set up, and
// logs what became of them: a missing file is an error line ("<path> file not
// found") and a debug line, and no error; a file that could not be opened is an
// error line and the error; otherwise the settings' error (a read failure as the
// parser reports its input's), if any. On error target keeps its values.
utils::Status UnpackSettings(const Loaded& loaded, const std::string& path, Settings& target);

}  // namespace mailgauge::config
