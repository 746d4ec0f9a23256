#include "config/decode.hpp"

#include <algorithm>
#include <charconv>

#include "config/load.hpp"
#include "pkg/logger/size.hpp"
#include "pkg/utils/quote.hpp"
#include "platform/yaml/yaml.hpp"

namespace mailgauge::config {
namespace {

const yaml::Schema<Config>& commonSchema() {
  static const yaml::Schema<Config> kSchema = [] {
    yaml::Schema<logger::Config> log("logger.Config");
    log.Field("level", &logger::Config::Level)
        .Field("log_path", &logger::Config::LogPath)
        .Field("max_size", &logger::Config::MaxSize)
        .Field("max_age", &logger::Config::MaxAge);
    yaml::Schema<Config> s("exporter.Config");
    s.Field("log", &Config::Logging, std::move(log))
        .Field("address", &Config::Address)
        .Field("port", &Config::Port)
        .Field("metricsPath", &Config::MetricsPath)
        .Field("web_config_file", &Config::WebConfigFile);
    return s;
  }();
  return kSchema;
}

// The "http" block as written; a key left out keeps kUnset.
constexpr std::string_view kUnset = "\x1f(unset)";
struct HttpText {
  std::string ReadHeaderTimeout{kUnset}, IdleTimeout{kUnset}, WriteTimeout{kUnset};
  std::string MaxConcurrentScrapes{kUnset}, MaxScrapeMemory{kUnset};
};
struct HttpDocument {
  HttpText Http;
};

const yaml::Schema<HttpDocument>& httpSchema() {
  static const yaml::Schema<HttpDocument> kSchema = [] {
    yaml::Schema<HttpText> http("exporter.HttpConfig");
    http.Field("read_header_timeout", &HttpText::ReadHeaderTimeout)
        .Field("idle_timeout", &HttpText::IdleTimeout)
        .Field("write_timeout", &HttpText::WriteTimeout)
        .Field("max_concurrent_scrapes", &HttpText::MaxConcurrentScrapes)
        .Field("max_scrape_memory", &HttpText::MaxScrapeMemory);
    yaml::Schema<HttpDocument> s("exporter.Config");
    s.Field("http", &HttpDocument::Http, std::move(http));
    return s;
  }();
  return kSchema;
}

}  // namespace

utils::Result<Config> DecodeCommonConfig(std::string_view content, const Config& base) {
  auto doc = yaml::Parse(content);
  if (!doc.ok()) return doc.error();
  Config out = base;
  if (auto st = yaml::Decode(*doc, commonSchema(), out); !st.ok()) return st.error();
  return out;
}

bool NamesWebConfigFile(std::string_view content) {
  constexpr std::string_view kKey = "web_config_file";
  auto doc = yaml::Parse(content);
  if (doc.ok()) {
    if (doc->Empty() || doc->Root().Kind != yaml::Node::Kind::kMapping) return false;
    const auto& kids = doc->Root().Children;
    for (size_t i = 0; i + 1 < kids.size(); i += 2) {
      const auto& key = doc->At(kids[i]);
      const auto& value = doc->At(kids[i + 1]);
      if (key.Value != kKey) continue;
      // Null and "" keep plain HTTP anyway.
      return !(value.Kind == yaml::Node::Kind::kScalar &&
               (value.Value.empty() || (value.Implicit && (value.Value == "~" || value.Value == "null"))));
    }
    return false;
  }
  // Unparseable: any line that starts with the key counts.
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

utils::Result<HttpConfig> DecodeHttpConfig(std::string_view content, const HttpConfig& base) {
  auto doc = yaml::Parse(content);
  if (!doc.ok() || doc->Empty()) return base;
  HttpDocument raw;
  if (auto st = yaml::Decode(*doc, httpSchema(), raw); !st.ok()) {
    return utils::Error("invalid http block: " + yaml::OneLine(st.error().Text()));
  }
  HttpConfig out = base;
  const struct {
    std::string_view Key;
    const std::string& Text;
    utils::Duration& Value;
  } fields[] = {
      {"read_header_timeout", raw.Http.ReadHeaderTimeout, out.ReadHeaderTimeout},
      {"idle_timeout", raw.Http.IdleTimeout, out.IdleTimeout},
      {"write_timeout", raw.Http.WriteTimeout, out.WriteTimeout},
  };
  for (const auto& f : fields) {
    if (f.Text == kUnset) continue;
    const std::string where = fmt::format("invalid http.{} {}: ", f.Key, utils::Quote(f.Text));
    auto d = utils::ParseDuration(f.Text);
    if (!d) return utils::Error(where + d.error().Text());
    if (d->count() <= 0) return utils::Error(where + "must be greater than zero");
    f.Value = *d;
  }
  if (const std::string& text = raw.Http.MaxConcurrentScrapes; text != kUnset) {
    const std::string where = fmt::format("invalid http.max_concurrent_scrapes {}: ", utils::Quote(text));
    int64_t n = -1;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size() || n < 0) {
      return utils::Error(where + "must be a whole number, 0 for no limit");
    }
    out.MaxConcurrentScrapes = n;
  }
  if (const std::string& text = raw.Http.MaxScrapeMemory; text != kUnset) {
    auto bytes = logger::ParseSize(text);
    if (!bytes) {
      return utils::Error(fmt::format("invalid http.max_scrape_memory {}: must be a size such as 256MiB, 0 for no limit",
                                      utils::Quote(text)));
    }
    out.MaxScrapeMemory = *bytes;
  }
  return out;
}

utils::Status Unpack(const std::string& path, Settings& target) {
  return UnpackSettings(ReadConfigFile(path), path, target);
}

}  // namespace mailgauge::config
