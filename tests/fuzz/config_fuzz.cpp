// The YAML configuration reader over arbitrary files: the common section, the
// collector section, and a text and a boolean as the scrape settings are.
//
// Input: one byte choosing the size of each read of the streamed parse (1 to 64),
// then the file.
//
// Checks: errors read as the decoder's messages; the file parsed as a stream in
// short pieces decodes as the file parsed whole; decoded settings, written back
// out as YAML, decode to themselves; the dovecot: block is either refused with
// one line naming its key or gives settings the collector can use, which also
// decode to themselves when written back.

#include <algorithm>

#include "config/config.hpp"
#include "fuzz_check.hpp"
#include "config/decode.hpp"
#include "platform/yaml/yaml.hpp"
#include "pkg/utils/duration.hpp"
#include "pkg/utils/quote.hpp"

namespace {

namespace config = mailgauge::config;
namespace yaml = mailgauge::yaml;
using mailgauge::utils::Quote;

config::Config defaults() {
  config::Config c;
  c.Logging = {"debug", "/var/log/tamsel-exporter/mailgauge.log", "10MB", std::chrono::hours(168)};
  c.Address = "0.0.0.0";
  c.Port = 9107;
  c.MetricsPath = "/metrics";
  return c;
}

std::string show(const config::Config& c) {
  return fmt::format("level={} log_path={} max_size={} max_age={} address={} port={} metricsPath={}",
                     Quote(c.Logging.Level), Quote(c.Logging.LogPath), Quote(c.Logging.MaxSize),
                     c.Logging.MaxAge.count(), Quote(c.Address), c.Port, Quote(c.MetricsPath));
}

std::string show(const mailgauge::utils::Result<config::Config>& r) {
  return r.ok() ? show(*r) : "error " + Quote(r.error().Text());
}

// The common section as start-up takes it, or its error.
mailgauge::utils::Result<config::Config> common(std::string_view content, const config::Config& base) {
  config::Decoded d = config::Decode(content, base);
  for (const auto& e : d.Errors) {
    if (e.OnError == config::OnError::kFileIgnored) return e.Error;
  }
  return std::move(d.Config);
}

// The collector section over cfg: its error, or its two members in cfg.
mailgauge::utils::Status collector(std::string_view content, config::Config& cfg) {
  config::Decoded d = config::Decode(content, cfg);
  for (const auto& e : d.Errors) {
    if (e.OnError == config::OnError::kFileIgnored) return mailgauge::utils::Ok();
    if (e.Keys == "dovecot, exporter_metrics") return e.Error;
  }
  cfg.Dovecot = std::move(d.Config.Dovecot);
  cfg.ExporterMetrics = d.Config.ExporterMetrics;
  return mailgauge::utils::Ok();
}

// The configuration's keys, for decoding a document parsed here.
const yaml::Schema<config::Config>& schema() {
  static const auto* s = [] {
    yaml::Schema<mailgauge::logger::Config> log("logger.Config");
    log.Field("level", &mailgauge::logger::Config::Level)
        .Field("log_path", &mailgauge::logger::Config::LogPath)
        .Field("max_size", &mailgauge::logger::Config::MaxSize)
        .Field("max_age", &mailgauge::logger::Config::MaxAge);
    auto* c = new yaml::Schema<config::Config>("exporter.Config");
    c->Field("log", &config::Config::Logging, std::move(log))
        .Field("address", &config::Config::Address)
        .Field("port", &config::Config::Port)
        .Field("metricsPath", &config::Config::MetricsPath);
    return c;
  }();
  return *s;
}

// libyaml decodes whatever it has buffered, so with short reads it can miss a bad
// byte after the first document that a whole read sees; compare only clean text.
bool cleanText(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const size_t len = mailgauge::utils::DecodeUtf8(s, i, cp);
    if (len == 0) return false;
    const bool printable =
        cp == '\t' || cp == '\n' || cp == '\r' || (cp >= 0x20 && cp != 0x7F && (cp < 0x80 || cp >= 0xA0)) || cp == 0x85;
    if (!printable || cp == 0xFEFF || cp == 0xFFFE || cp == 0xFFFF) return false;
    i += len;
  }
  return true;
}

// A YAML double-quoted scalar holding s exactly.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    size_t len = mailgauge::utils::DecodeUtf8(s, i, cp);
    if (len == 0) {
      len = 1;
      cp = static_cast<unsigned char>(s[i]);
    }
    if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) {
      out += fmt::format("\\x{:02X}", static_cast<unsigned>(cp));
    } else if (cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) {
      out += fmt::format("\\u{:04X}", static_cast<unsigned>(cp));
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out + "\"";
}

// A text and a boolean, as the scrape settings are.
struct Settings {
  std::string ScrapeUri;
  bool Insecure = false;
};

const yaml::Schema<Settings>& settingsSchema() {
  static const auto* s = [] {
    auto* c = new yaml::Schema<Settings>("config.Settings");
    c->Field("scrape_uri", &Settings::ScrapeUri).Field("insecure", &Settings::Insecure);
    return c;
  }();
  return *s;
}

// A text and a boolean: decoded, written back and decoded again give the same.
void checkSettings(const yaml::Document& doc) {
  Settings got{"http://base/", true};
  if (!yaml::Decode(doc, settingsSchema(), got).ok()) return;
  const std::string written =
      fmt::format("scrape_uri: {}\ninsecure: {}\n", quoted(got.ScrapeUri), got.Insecure ? "yes" : "off");
  auto again = yaml::Parse(written);
  FUZZ_CHECK(again.ok(), "{} does not parse: {}", Quote(written), again.ok() ? "" : again.error().Text());
  Settings back;
  const auto st = yaml::Decode(*again, settingsSchema(), back);
  FUZZ_CHECK(st.ok() && back.ScrapeUri == got.ScrapeUri && back.Insecure == got.Insecure,
             "scrape settings {} {} written as {} decode to {} {}", Quote(got.ScrapeUri), got.Insecure, Quote(written),
             Quote(back.ScrapeUri), back.Insecure);
}

std::string write(const config::Config& c) {
  return fmt::format(
      "log:\n  level: {}\n  log_path: {}\n  max_size: {}\n  max_age: {}\naddress: {}\nport: {}\nmetricsPath: {}\n",
      quoted(c.Logging.Level), quoted(c.Logging.LogPath), quoted(c.Logging.MaxSize),
      quoted(mailgauge::utils::FormatDuration(c.Logging.MaxAge)), quoted(c.Address), c.Port, quoted(c.MetricsPath));
}

bool same(const config::Config& a, const config::Config& b) { return show(a) == show(b); }

void checkMessage(const std::string& text) {
  FUZZ_CHECK(text.starts_with("yaml: ") || text == "EOF", "message {}", Quote(text));
  // A quoted value may itself hold a line break, so only the first entry is checked.
  if (!text.starts_with("yaml: unmarshal errors:")) return;
  FUZZ_CHECK(
      text.starts_with("yaml: unmarshal errors:\n  line ") && text.find(": cannot unmarshal ") != std::string::npos,
      "type errors {}", Quote(text));
}

std::string writeList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + quoted(items[i]);
  return out + "]";
}

std::string showCollector(const config::Config& c) {
  const auto& d = c.Dovecot;
  return fmt::format("socket={} scopes={} filter={} columns={} timeout={} max_series={} exporter_metrics={}",
                     Quote(d.Socket), writeList(d.Scopes), writeList(d.Filter), writeList(d.Columns), d.Timeout.count(),
                     d.MaxSeries, c.ExporterMetrics);
}

void checkCollector(std::string_view content, const config::Config& base) {
  config::Config c = base;
  const auto st = collector(content, c);
  if (!st.ok()) {
    const std::string& text = st.error().Text();
    FUZZ_CHECK(text.starts_with("invalid dovecot") || text.starts_with("invalid exporter_metrics"),
               "collector error {}", Quote(text));
    FUZZ_CHECK(text.find('\n') == std::string::npos, "collector error of several lines {}", Quote(text));
    FUZZ_CHECK(showCollector(c) == showCollector(base), "a refused block changed the settings");
    return;
  }
  const auto& d = c.Dovecot;
  FUZZ_CHECK(!d.Socket.empty() && !d.Scopes.empty() && d.Timeout.count() > 0 && d.MaxSeries >= 1, "accepted {}",
             showCollector(c));
  for (const auto& f : d.Filter) {
    FUZZ_CHECK(f.find_first_of("\t\r\n") == std::string::npos, "accepted filter {}", Quote(f));
  }
  for (size_t i = 0; i < d.Scopes.size(); ++i) {
    const auto& s = d.Scopes[i];
    FUZZ_CHECK(s == "user" || s == "domain" || s == "ip" || s == "global", "accepted scope {}", Quote(s));
    FUZZ_CHECK(std::count(d.Scopes.begin(), d.Scopes.end(), s) == 1, "scope {} twice", Quote(s));
  }
  const std::string written = fmt::format(
      "exporter_metrics: {}\ndovecot:\n  socket: {}\n  scopes: {}\n  filter: {}\n  columns: {}\n"
      "  timeout: {}\n  max_series: {}\n",
      c.ExporterMetrics ? "true" : "false", quoted(d.Socket), writeList(d.Scopes), writeList(d.Filter),
      writeList(d.Columns), d.Timeout.count(), d.MaxSeries);
  config::Config back;
  const auto again = collector(written, back);
  FUZZ_CHECK(again.ok() && showCollector(back) == showCollector(c), "collector settings {}\n  written as {}\n  give {}",
             showCollector(c), Quote(written), again.ok() ? showCollector(back) : again.error().Text());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t chunk = 1 + data[0] % 64;
  const std::string_view content = mailgauge::fuzz::Text(data + 1, size - 1);

  const auto whole = common(content, defaults());
  if (!whole.ok()) {
    checkMessage(whole.error().Text());
  }

  if (cleanText(content)) {
    // The parser fed in short pieces reads what it reads from the whole text.
    const auto decoded = [](const mailgauge::utils::Result<yaml::Document>& doc) {
      mailgauge::utils::Result<config::Config> out = defaults();
      if (!doc.ok()) return mailgauge::utils::Result<config::Config>(doc.error());
      if (auto st = yaml::Decode(*doc, schema(), *out); !st.ok()) out = st.error();
      return out;
    };
    std::string_view rest = content;
    const auto streamed = decoded(yaml::Parse([&](char* buf, size_t want) -> mailgauge::utils::Result<size_t> {
      const size_t n = std::min({want, chunk, rest.size()});
      std::copy_n(rest.data(), n, buf);
      rest.remove_prefix(n);
      return n;
    }));
    const auto at_once = decoded(yaml::Parse(content));
    FUZZ_CHECK(show(at_once) == show(streamed), "whole: {}\n  in pieces of {}: {}", show(at_once), chunk,
               show(streamed));
  }

  if (auto doc = yaml::Parse(content); doc.ok()) checkSettings(*doc);

  if (whole.ok()) {
    checkCollector(content, *whole);
    const std::string written = write(*whole);
    const auto again = common(written, config::Config{});
    FUZZ_CHECK(again.ok() && same(*again, *whole), "decoded {}\n  written as {}\n  decodes to {}", show(*whole),
               Quote(written), show(again));
  }
  return 0;
}
