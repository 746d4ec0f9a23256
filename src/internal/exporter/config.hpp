#pragma once
// Listening and log settings, and the two reads of the configuration file.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "pkg/logger/logger.hpp"
#include "pkg/utils/duration.hpp"
#include "pkg/utils/error.hpp"

namespace mailgauge::exporter {

// What the Dovecot collector asks and keeps: the `dovecot:` block. The defaults
// are the exchange mailgauge always had: "EXPORT\tuser\n" on /var/run/dovecot/stats.
struct DovecotConfig {
  std::string Socket = "/var/run/dovecot/stats";
  std::vector<std::string> Scopes{"user"};  // in the order they are asked
  std::vector<std::string> Filter;          // EXPORT filters, sent for the detail scopes
  std::vector<std::string> Columns;         // empty: every column of the reply
  utils::Duration Timeout = std::chrono::seconds(5);
  int64_t MaxSeries = 10'000'000;  // series one exchange may produce
};

// How long the HTTP server waits on clients: the YAML block "http".
struct HttpConfig {
  utils::Duration ReadHeaderTimeout{0};  // read_header_timeout
  utils::Duration IdleTimeout{0};        // idle_timeout
  utils::Duration WriteTimeout{0};       // write_timeout
};

struct Config {
  logger::Config Logging;
  std::string Address;
  int64_t Port = 0;
  std::string MetricsPath;
  // Path of the web configuration file (TLS, basic auth, response headers); empty:
  // plain HTTP without authentication.
  std::string WebConfigFile;
  // Decoded by DecodeCollectorConfig, after the keys above were accepted.
  DovecotConfig Dovecot;
  bool ExporterMetrics = false;  // build info, scrape durations and errors, handler counts
  HttpConfig Http;               // decoded on its own by DecodeHttpConfig
};

// Decodes a YAML document over a copy of base. On any syntax or type error returns
// the decoder's message ("yaml: line N: ...", "yaml: unmarshal errors:\n  line ...")
// and nothing of the document is applied.
utils::Result<Config> DecodeCommonConfig(std::string_view content, const Config& base);

// True when content sets web_config_file, even where it cannot be decoded: such a
// file must not fall back to serving without its web configuration.
bool NamesWebConfigFile(std::string_view content);
// Decodes and checks the `dovecot:` block and `exporter_metrics` of a document that
// DecodeCommonConfig accepted, over the values in out. A value of the wrong type
// or one that cannot work is an error of one line naming the key and the value
// ("invalid dovecot.timeout \"0s\": must be more than zero"); out is then unchanged.
// A document that does not parse changes nothing: the first read reported it.
utils::Status DecodeCollectorConfig(std::string_view content, Config& out);

// Decodes the "http" block of a YAML document over base; keys left out keep base's
// values. A value that is not a positive duration fails with one line naming key and
// value: invalid http.write_timeout "abc": time: invalid duration "abc". A document
// that does not parse at all leaves base as it is (the file is ignored as a whole).
utils::Result<HttpConfig> DecodeHttpConfig(std::string_view content, const HttpConfig& base);

// The second read: decodes the scrape settings of the file at path into target,
// logging as it goes; on error target keeps its values.
utils::Status Unpack(const std::string& path, config::Settings& target);

}  // namespace mailgauge::exporter
