// Every key of the configuration file in one schema, decoded once; then each
// section, named by its top-level keys in kSections, turns the problems of its
// keys and its values into its error or its part of Config.
//
// A new key is a member in config.hpp and a row in schema() (the dovecot: block's
// rows are in dovecotSchema()); a new top-level key also joins a section's keys in
// kSections; a value that can be wrong is refused by its section's check
// (CheckDovecot in check.cpp, checkHttp here).

#include "config/decode.hpp"

#include <algorithm>
#include <charconv>
#include <stdexcept>

#include "pkg/logger/size.hpp"
#include "pkg/utils/quote.hpp"
#include "platform/yaml/yaml.hpp"

namespace mailgauge::config {
namespace {

using Problems = std::vector<yaml::Problem>;

// The dovecot: block as written. Its socket stays unset while the key is left
// out, so that it can follow the service; the base's Socket is not decoded.
struct DovecotKeys : DovecotConfig {
  std::optional<std::string> SocketKey;
};

// The http: block as written: each value is checked as the text it is, so that an
// error quotes it; a key left out keeps the base's value.
struct HttpKeys {
  std::optional<std::string> ReadHeaderTimeout, IdleTimeout, WriteTimeout, MaxConcurrentScrapes, MaxScrapeMemory;
};

// The file as its one decode leaves it: the common keys and exporter_metrics in
// place, the two blocks that their checks resolve beside them, and the scrape
// settings.
struct File : Config, SettingsKeys {
  DovecotKeys DovecotBlock;
  HttpKeys HttpBlock;
};

constexpr std::string_view kFileType = "exporter.Config";

const yaml::Schema<DovecotKeys>& dovecotSchema() {
  static const yaml::Schema<DovecotKeys> kSchema = [] {
    yaml::Schema<StatsMetricConfig> metric("exporter.StatsMetricConfig");
    metric.Field("name", &StatsMetricConfig::Name)
        .Field("group_by", &StatsMetricConfig::GroupBy)
        .Field("fields", &StatsMetricConfig::Fields);
    yaml::Schema<DovecotKeys> s("exporter.DovecotConfig");
    s.Field("service", &DovecotConfig::Service)
        .Field("socket", &DovecotKeys::SocketKey)
        .Field("scopes", &DovecotConfig::Scopes)
        .Field("filter", &DovecotConfig::Filter)
        .Field("columns", &DovecotConfig::Columns)
        .Field("timeout", &DovecotConfig::Timeout)
        .Field("max_series", &DovecotConfig::MaxSeries)
        .Field("metrics", &DovecotConfig::Metrics, std::move(metric));
    return s;
  }();
  return kSchema;
}

// Each section's take: its error from the problems of its keys (and the
// document's own), or its values written into out.

std::optional<utils::Error> takeCommon(const Problems& problems, const File&, const Config&, Config&) {
  if (auto st = yaml::Message(problems); !st) return st.error();
  return std::nullopt;
}

// "invalid dovecot.timeout: line 7: cannot unmarshal ..." from the decoder's
// message, its lines joined into one. A line break inside a quoted value
// becomes a blank, so the message stays one line whatever the file holds.
utils::Error typeError(std::string_view setting, const utils::Error& err) {
  constexpr std::string_view kTypeErrors = "yaml: unmarshal errors:\n  ";
  std::string text = err.Text();
  if (text.starts_with(kTypeErrors)) text.erase(0, kTypeErrors.size());
  for (size_t at; (at = text.find("\n  line ")) != std::string::npos;) text.replace(at, 3, "; ");
  std::replace(text.begin(), text.end(), '\n', ' ');
  return utils::Error(fmt::format("invalid {}: {}", setting, text));
}

// The block itself, then its keys in the order of the schema, then
// exporter_metrics: the first of them with a problem is the one reported.
const std::vector<std::string>& collectorSettings() {
  static const std::vector<std::string> kSettings = [] {
    std::vector<std::string> out{"dovecot"};
    for (std::string_view key : dovecotSchema().Keys()) out.push_back(fmt::format("dovecot.{}", key));
    out.emplace_back("exporter_metrics");
    return out;
  }();
  return kSettings;
}

std::optional<utils::Error> takeCollector(const Problems& problems, const File& file, const Config& base,
                                          Config& out) {
  const auto refuse = [&](utils::Error err) {
    out.ExporterMetrics = base.ExporterMetrics;  // a refused section applies nothing
    return err;
  };
  for (const std::string& setting : collectorSettings()) {
    Problems its;
    for (const auto& p : problems) {
      // The document's own problems count under the block, the first setting.
      const bool block = setting == "dovecot";
      if ((block && p.Key.empty()) || p.Key == setting || (!block && p.Key.starts_with(setting + "."))) {
        its.push_back(p);
      }
    }
    if (!its.empty()) return refuse(typeError(setting, yaml::Message(its).error()));
  }
  DovecotConfig d = file.DovecotBlock;
  if (file.DovecotBlock.SocketKey) {
    d.Socket = *file.DovecotBlock.SocketKey;
  } else if (d.Service == "stats") {
    d.Socket = kStatsReaderSocket;
  } else {
    d.Socket = base.Dovecot.Socket;
  }
  if (auto st = CheckDovecot(d); !st) return refuse(st.error());
  out.Dovecot = std::move(d);
  return std::nullopt;
}

// The http: block's texts as values over base, or the first that cannot be one.
utils::Result<HttpConfig> checkHttp(const HttpKeys& keys, const HttpConfig& base) {
  HttpConfig out = base;
  const struct {
    std::string_view Key;
    const std::optional<std::string>& Text;
    utils::Duration& Value;
  } deadlines[] = {
      {"read_header_timeout", keys.ReadHeaderTimeout, out.ReadHeaderTimeout},
      {"idle_timeout", keys.IdleTimeout, out.IdleTimeout},
      {"write_timeout", keys.WriteTimeout, out.WriteTimeout},
  };
  for (const auto& f : deadlines) {
    if (!f.Text) continue;
    const std::string where = fmt::format("invalid http.{} {}: ", f.Key, utils::Quote(*f.Text));
    auto d = utils::ParseDuration(*f.Text);
    if (!d) return utils::Error(where + d.error().Text());
    if (d->count() <= 0) return utils::Error(where + "must be greater than zero");
    f.Value = *d;
  }
  if (const auto& text = keys.MaxConcurrentScrapes) {
    int64_t n = -1;
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
    if (ec != std::errc() || end != text->data() + text->size() || n < 0) {
      return utils::Error(fmt::format("invalid http.max_concurrent_scrapes {}: must be a whole number, 0 for no limit",
                                      utils::Quote(*text)));
    }
    out.MaxConcurrentScrapes = n;
  }
  if (const auto& text = keys.MaxScrapeMemory) {
    auto bytes = logger::ParseSize(*text);
    if (!bytes) {
      return utils::Error(fmt::format("invalid http.max_scrape_memory {}: must be a size such as 256MiB, 0 for no limit",
                                      utils::Quote(*text)));
    }
    out.MaxScrapeMemory = *bytes;
  }
  return out;
}

std::optional<utils::Error> takeHttp(const Problems& problems, const File& file, const Config& base, Config& out) {
  if (auto st = yaml::Message(problems); !st) {
    return utils::Error("invalid http block: " + yaml::OneLine(st.error().Text()));
  }
  auto http = checkHttp(file.HttpBlock, base.Http);
  if (!http) return http.error();
  out.Http = *http;
  return std::nullopt;
}

std::optional<utils::Error> takeScrape(const Problems& problems, const File&, const Config&, Config&) {
  Problems its = problems;
  // A document that is no mapping is named after the record these two keys once
  // had of their own, as start-up has always reported it.
  for (auto& p : its) {
    if (p.Key.empty() && p.Into == kFileType) p.Into = "config.Settings";
  }
  if (auto st = yaml::Message(its); !st) return st.error();
  return std::nullopt;
}

// The sections, in the order their errors count.
struct Section {
  std::string_view Keys;  // top-level keys, ", " between them
  config::OnError OnError;
  bool EmptyIsError;  // a file with no document at all fails the section with "EOF"
  std::optional<utils::Error> (*Take)(const Problems& problems, const File& file, const Config& base, Config& out);
};

constexpr Section kSections[] = {
    {"log, address, port, metricsPath, web_config_file", OnError::kFileIgnored, false, takeCommon},
    {"dovecot, exporter_metrics", OnError::kStopStartUp, false, takeCollector},
    {"http", OnError::kStopStartUp, false, takeHttp},
    {"scrape_uri, insecure", OnError::kSectionDefaults, true, takeScrape},
};

bool hasKey(std::string_view keys, std::string_view key) {
  for (size_t pos = 0; pos <= keys.size();) {
    size_t end = keys.find(", ", pos);
    if (end == std::string_view::npos) end = keys.size();
    if (keys.substr(pos, end - pos) == key) return true;
    pos = end + 2;
  }
  return false;
}

// Every key of the file, once, in the order of kSections.
const yaml::Schema<File>& schema() {
  static const yaml::Schema<File> kSchema = [] {
    yaml::Schema<logger::Config> log("logger.Config");
    log.Field("level", &logger::Config::Level)
        .Field("log_path", &logger::Config::LogPath)
        .Field("max_size", &logger::Config::MaxSize)
        .Field("max_age", &logger::Config::MaxAge);
    yaml::Schema<HttpKeys> http("exporter.HttpConfig");
    http.Field("read_header_timeout", &HttpKeys::ReadHeaderTimeout)
        .Field("idle_timeout", &HttpKeys::IdleTimeout)
        .Field("write_timeout", &HttpKeys::WriteTimeout)
        .Field("max_concurrent_scrapes", &HttpKeys::MaxConcurrentScrapes)
        .Field("max_scrape_memory", &HttpKeys::MaxScrapeMemory);
    yaml::Schema<File> s{std::string(kFileType)};
    s.Field("log", &Config::Logging, std::move(log))
        .Field("address", &Config::Address)
        .Field("port", &Config::Port)
        .Field("metricsPath", &Config::MetricsPath)
        .Field("web_config_file", &Config::WebConfigFile)
        .Field("dovecot", &File::DovecotBlock, dovecotSchema())
        .Field("exporter_metrics", &Config::ExporterMetrics)
        .Field("http", &File::HttpBlock, std::move(http))
        .Field("scrape_uri", &SettingsKeys::ScrapeUri)
        .Field("insecure", &SettingsKeys::Insecure);
    // A key of no section would have its errors dropped.
    for (std::string_view key : s.Keys()) {
      if (std::none_of(std::begin(kSections), std::end(kSections),
                       [&](const Section& section) { return hasKey(section.Keys, key); })) {
        throw std::logic_error(fmt::format("configuration key {} is in no section", key));
      }
    }
    return s;
  }();
  return kSchema;
}

bool isNull(const yaml::Node& n) {
  return n.Kind == yaml::Node::Kind::kScalar &&
         (n.Value.empty() || (n.Implicit && (n.Value == "~" || n.Value == "null")));
}

// Whether the document sets web_config_file to a path, or, when it does not
// parse, whether any line starts with that key.
bool namesWebConfigFile(const utils::Result<yaml::Document>& doc, std::string_view content) {
  constexpr std::string_view kKey = "web_config_file";
  if (doc.ok()) {
    if (doc->Empty() || doc->Root().Kind != yaml::Node::Kind::kMapping) return false;
    const auto& kids = doc->Root().Children;
    for (size_t i = 0; i + 1 < kids.size(); i += 2) {
      const auto& key = doc->At(kids[i]);
      const auto& value = doc->At(kids[i + 1]);
      if (key.Value != kKey) continue;
      // Null and "" keep plain HTTP anyway.
      return !isNull(value);
    }
    return false;
  }
  size_t pos = 0;
  while (pos < content.size()) {
    size_t end = content.find('\n', pos);
    if (end == std::string_view::npos) end = content.size();
    std::string_view line = content.substr(pos, end - pos);
    line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
    if (line.starts_with(kKey) && line.substr(kKey.size()).find_first_not_of(" \t") != std::string_view::npos &&
        line[line.find_first_not_of(" \t", kKey.size())] == ':') {
      return true;
    }
    pos = end + 1;
  }
  return false;
}

}  // namespace

Decoded Decode(std::string_view content, const Config& base) {
  Decoded out{.Config = base};
  const auto doc = yaml::Parse(content);
  out.NamesWebConfigFile = namesWebConfigFile(doc, content);
  if (!doc) {
    // Nothing of it can be read: every section fails with the parser's error.
    for (const Section& s : kSections) out.Errors.push_back({s.Keys, s.OnError, doc.error()});
    return out;
  }
  if (doc->Empty()) {
    for (const Section& s : kSections) {
      if (s.EmptyIsError) out.Errors.push_back({s.Keys, s.OnError, utils::Eof()});
    }
    return out;
  }
  File file;
  static_cast<Config&>(file) = base;
  static_cast<DovecotConfig&>(file.DovecotBlock) = base.Dovecot;
  const Problems problems = yaml::DecodeEach(*doc, schema(), file);
  out.Config = file;
  for (const Section& s : kSections) {
    Problems its;
    for (const auto& p : problems) {
      if (p.Key.empty() || hasKey(s.Keys, std::string_view(p.Key).substr(0, p.Key.find('.')))) its.push_back(p);
    }
    if (auto err = s.Take(its, file, base, out.Config)) {
      out.Errors.push_back({s.Keys, s.OnError, *std::move(err)});
    } else if (s.Take == takeScrape) {
      out.Settings = static_cast<const SettingsKeys&>(file);
      // A document that is only a null value empties the settings it is decoded over.
      if (isNull(doc->Root())) out.Settings = {std::string(), false};
    }
  }
  return out;
}

}  // namespace mailgauge::config
