#pragma once
// The decoders of the configuration file's sections, each pure and fed from memory;
// the loader (config/load.hpp) runs them over one read of the file.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "pkg/utils/duration.hpp"
#include "pkg/utils/error.hpp"

namespace mailgauge::config {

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
// values. A timeout that is not a positive duration, or a max_concurrent_scrapes that
// is not a whole number from 0 up, fails with one line naming key and value:
// invalid http.write_timeout "abc": time: invalid duration "abc". A document
// that does not parse at all leaves base as it is (the file is ignored as a whole).
utils::Result<HttpConfig> DecodeHttpConfig(std::string_view content, const HttpConfig& base);

// The second read: decodes the scrape settings of the file at path into target,
// logging as it goes; on error target keeps its values.
utils::Status Unpack(const std::string& path, Settings& target);

}  // namespace mailgauge::config
