#pragma once
// Listening and log settings, the --config option, and the two reads of the file.

#include <cstdint>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "pkg/logger/logger.hpp"
#include "pkg/utils/error.hpp"

namespace mailgauge::exporter {

struct Config {
  logger::Config Logging;
  std::string Address;
  int64_t Port = 0;
  std::string MetricsPath;
  // Path of the web configuration file (TLS, basic auth, response headers); empty:
  // plain HTTP without authentication.
  std::string WebConfigFile;
};

// The value of --config (default "/etc/tamsel-exporter/mailgauge.yaml").
const std::string& ConfigPathOption();

// Decodes a YAML document over a copy of base. On any syntax or type error returns
// the decoder's message ("yaml: line N: ...", "yaml: unmarshal errors:\n  line ...")
// and nothing of the document is applied.
utils::Result<Config> DecodeCommonConfig(std::string_view content, const Config& base);

// True when content sets web_config_file, even where it cannot be decoded: such a
// file must not fall back to serving without its web configuration.
bool NamesWebConfigFile(std::string_view content);

// The second read: decodes the scrape settings of the file at path into target,
// logging as it goes; on error target keeps its values.
utils::Status Unpack(const std::string& path, config::Settings& target);

}  // namespace mailgauge::exporter
