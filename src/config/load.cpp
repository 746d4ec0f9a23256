/*
 * Turns the configuration file into values plus a record of what went wrong. Load gives the bytes
 * from ReadConfigFile to Decode and folds the section errors, in their order, into a Loaded.
 * UnpackSettings works from that record later and does not read the file again.
 */
#include "config/load.hpp"

#include "pkg/logger/logger.hpp"
#include "pkg/utils/file.hpp"
#include "platform/yaml/yaml.hpp"

namespace mailgauge::config {

FileRead ReadConfigFile(const std::string& path) {
  FileRead out;
  auto content = utils::ReadWholeFile(path);
  if (content) {
    out.Content = std::move(content).value();
  } else {
    out.Error = content.error();
    // Asked only after the read has failed, so Missing stays false for a file that is there but
    // unreadable.
    out.Missing = !utils::FileExists(path);
  }
  return out;
}

Loaded Load(const std::string& path, const Config& defaults) {
  Loaded out{.File = ReadConfigFile(path), .Config = defaults};
  if (!out.File.Content) {
    out.Ignored = out.File.Error;
    if (!out.File.Missing) {
      // The messages a streaming read of the file gave: an open failure as it is,
      // a read failure as the parser reports its input's.
      const utils::Error& err = *out.File.Error;
      // "read /x: is a directory" becomes "yaml: input error: read /x: is a directory".
      out.SettingsError = err.Text().starts_with("open ") ? err : utils::Error("yaml: input error: " + err.Text());
    }
    return out;
  }
  Decoded decoded = Decode(*out.File.Content, defaults);
  for (const SectionError& e : decoded.Errors) {
    // The first error that ignores the file or stops start-up wins; later ones of either kind are
    // dropped. SettingsError is kept apart from this, so it is recorded even after a decision.
    const bool decided = out.Ignored || out.Stop;
    switch (e.OnError) {
      case OnError::kFileIgnored:
        if (decided) break;
        out.Ignored = e.Error;
        if (decoded.NamesWebConfigFile) {
          out.WebConfigUnreadable = utils::Error(
              fmt::format("web_config_file: {} sets it but cannot be decoded ({}); refusing to serve without it", path,
                          yaml::OneLine(e.Error.Text())));
        }
        break;
      case OnError::kStopStartUp:
        if (!decided) out.Stop = e.Error;
        break;
      case OnError::kSectionDefaults:
        if (!out.SettingsError) out.SettingsError = e.Error;
        break;
    }
  }
  // Otherwise out.Config still holds the defaults it was built with.
  if (!out.Ignored && !out.Stop) out.Config = std::move(decoded.Config);
  out.Settings = decoded.Settings;
  return out;
}

utils::Status UnpackSettings(const Loaded& loaded, const std::string& path, Settings& target) {
  const FileRead& file = loaded.File;
  if (file.Missing) {
    logger::Errorf("{} file not found", path);
    logger::Debug("Use default config");
    return utils::Ok();
  }
  if (!loaded.SettingsError) {
    loaded.Settings.ApplyTo(target);
    return utils::Ok();
  }
  if (!file.Content && file.Error->Text().starts_with("open ")) {
    logger::Error("Failed to open config file: " + file.Error->Text());
  }
  return *loaded.SettingsError;
}

}  // namespace mailgauge::config
