#include "config/load.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "config/decode.hpp"
#include "pkg/logger/logger.hpp"
#include "pkg/utils/fd.hpp"
#include "pkg/utils/file.hpp"
#include "platform/yaml/yaml.hpp"

namespace mailgauge::config {
namespace {

const yaml::Schema<Settings>& settingsSchema() {
  static const yaml::Schema<Settings> kSchema = [] {
    yaml::Schema<Settings> s("config.Settings");
    s.Field("scrape_uri", &Settings::ScrapeUri).Field("insecure", &Settings::Insecure);
    return s;
  }();
  return kSchema;
}

// The sections of Config, each decoded over out from the file's content; in the
// order and under the policies of kSectionPolicies (the scrape settings excepted).
using SectionDecoder = utils::Status (*)(std::string_view content, Config& out);

utils::Status decodeCommon(std::string_view content, Config& out) {
  auto decoded = DecodeCommonConfig(content, out);
  if (!decoded) return decoded.error();
  out = std::move(decoded).value();
  return utils::Ok();
}

utils::Status decodeHttp(std::string_view content, Config& out) {
  auto http = DecodeHttpConfig(content, out.Http);
  if (!http) return http.error();
  out.Http = *http;
  return utils::Ok();
}

constexpr SectionDecoder kDecoders[] = {decodeCommon, DecodeCollectorConfig, decodeHttp};
static_assert(std::size(kDecoders) + 1 == std::size(kSectionPolicies), "one decoder per section of Config");

}  // namespace

FileRead ReadConfigFile(const std::string& path) {
  FileRead out;
  auto content = utils::ReadWholeFile(path);
  if (content) {
    out.Content = std::move(content).value();
  } else {
    out.Error = content.error();
    out.Missing = !utils::FileExists(path);
  }
  return out;
}

Loaded Load(const std::string& path, const Config& defaults) {
  Loaded out{.File = ReadConfigFile(path), .Config = defaults};
  if (!out.File.Content) {
    out.Ignored = out.File.Error;
    return out;
  }
  const std::string& content = *out.File.Content;
  Config decoded = defaults;
  for (size_t i = 0; i < std::size(kDecoders); ++i) {
    auto st = kDecoders[i](content, decoded);
    if (st) continue;
    switch (kSectionPolicies[i].OnError) {
      case OnError::kFileIgnored:
        out.Ignored = st.error();
        if (NamesWebConfigFile(content)) {
          out.WebConfigUnreadable = utils::Error(
              fmt::format("web_config_file: {} sets it but cannot be decoded ({}); refusing to serve without it", path,
                          yaml::OneLine(st.error().Text())));
        }
        return out;
      case OnError::kStopStartUp:
        out.Stop = st.error();
        return out;
      case OnError::kSectionDefaults:
        break;
    }
  }
  out.Config = std::move(decoded);
  return out;
}

utils::Status UnpackSettings(const FileRead& file, const std::string& path, Settings& target) {
  if (file.Missing) {
    logger::Errorf("{} file not found", path);
    logger::Debug("Use default config");
    return utils::Ok();
  }
  if (!file.Content) {
    const utils::Error& err = *file.Error;
    // The messages a streaming read of the file gave: an open failure as it is,
    // a read failure as the parser reports its input's.
    if (err.Text().starts_with("open ")) {
      logger::Error("Failed to open config file: " + err.Text());
      return err;
    }
    return utils::Error("yaml: input error: " + err.Text());
  }
  auto doc = yaml::Parse(*file.Content);
  if (!doc.ok()) return doc.error();
  if (doc->Empty()) return utils::Eof();
  return yaml::Decode(*doc, settingsSchema(), target);
}

}  // namespace mailgauge::config
