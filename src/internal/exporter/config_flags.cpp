// The --config option; this component also gives --help its short letter.
#include "internal/exporter/config.hpp"
#include "platform/flags/flags.hpp"

namespace mailgauge::exporter {
namespace {

const flags::Value<std::string> config_path = [] {
  flags::CommandLine().SetShort("help", 'h');
  return flags::CommandLine().Text({.rank = flags::rank::kConfig,
                                    .name = "config",
                                    .help = "Configuration file",
                                    .short_letter = 'c',
                                    .default_text = "/etc/tamsel-exporter/mailgauge.yaml"});
}();

}  // namespace

const std::string& ConfigPathOption() { return *config_path; }

}  // namespace mailgauge::exporter
