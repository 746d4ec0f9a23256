#pragma once
// Every configuration record of the service, together: what the command line and
// the configuration file decode into. Plain values, written only during set-up.
// Each default is written here once, in the member's initializer, except where a
// component owns it (the HTTP client deadlines: web::ServerTimeouts) or the
// program's built-in values (server::DefaultConfig).

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/logger/logger.hpp"
#include "pkg/utils/duration.hpp"

namespace mailgauge::config {

// Scrape settings: decoded from the configuration file, then overridden by the
// command line.
struct Settings {
  std::string ScrapeUri;
  bool Insecure = false;
};

// Dovecot's statistics service: the socket `doveadm stats dump` reads.
inline constexpr std::string_view kStatsReaderSocket = "/run/dovecot/stats-reader";

// A metric of Dovecot's statistics service that an operator defined, exported as
// counters: its events, their summed duration and each listed field's sum, with
// one label per group_by level (an item of dovecot.metrics).
struct StatsMetricConfig {
  std::string Name;                  // the metric block's name in Dovecot's configuration
  std::vector<std::string> GroupBy;  // its group_by fields, in order
  std::vector<std::string> Fields;   // the fields whose sums are exported
};

// What the Dovecot collector asks and keeps: the `dovecot:` block. The defaults
// are the exchange mailgauge always had: "EXPORT\tuser\n" on /var/run/dovecot/stats.
struct DovecotConfig {
  // old_stats: Dovecot 2.3's old statistics; stats: the statistics service
  // (`metric` blocks, read over the stats-reader socket).
  std::string Service = "old_stats";
  // With the service stats and no socket key, kStatsReaderSocket.
  std::string Socket = "/var/run/dovecot/stats";
  std::vector<std::string> Scopes{"user"};  // in the order they are asked
  std::vector<std::string> Filter;          // EXPORT filters, sent for the detail scopes
  std::vector<std::string> Columns;         // empty: every column of the reply
  // A Dovecot that accepts a connection and never finishes its reply must not hold
  // a scrape forever: connect, write and read of one exchange share this deadline.
  utils::Duration Timeout = std::chrono::seconds(5);
  // Series one exchange may produce: far above any real host (50,000 users x 29
  // columns is 1.45 million), yet it keeps a peer that never ends its reply from
  // filling memory until the deadline.
  int64_t MaxSeries = 10'000'000;
  std::vector<StatsMetricConfig> Metrics;  // the service stats only
};

// 256 MiB: four concurrent scrapes of 50,000 users fit several times over, while
// clients that ask and never read can no longer hold gigabytes.
inline constexpr uint64_t kDefaultMaxScrapeMemory = uint64_t{256} << 20;

// How long the HTTP server waits on clients, and how many scrapes gather at once:
// the YAML block "http".
struct HttpConfig {
  utils::Duration ReadHeaderTimeout{0};  // read_header_timeout
  utils::Duration IdleTimeout{0};        // idle_timeout
  utils::Duration WriteTimeout{0};       // write_timeout
  int64_t MaxConcurrentScrapes = 0;      // max_concurrent_scrapes; 0: no limit
  // max_scrape_memory: bytes the gathers and replies in flight may hold together; 0: no limit
  uint64_t MaxScrapeMemory = kDefaultMaxScrapeMemory;
};

// The whole configuration; each member is the key named beside it, or the key of
// its record.
struct Config {
  logger::Config Logging;  // log
  std::string Address;      // address
  int64_t Port = 0;         // port
  std::string MetricsPath;  // metricsPath
  // web_config_file: path of the web configuration file (TLS, basic auth, response headers); empty:
  // plain HTTP without authentication.
  std::string WebConfigFile;
  DovecotConfig Dovecot;         // dovecot
  bool ExporterMetrics = false;  // exporter_metrics: build info, scrape durations and errors, handler counts
  HttpConfig Http;               // http
};

}  // namespace mailgauge::config
