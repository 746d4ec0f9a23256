// Replies of Dovecot's statistics service (stats-reader DUMP) through the real line
// reader and the dump parser, with the shipped metrics, a nested operator metric
// and one without group_by.
//
// Input: one control byte (bits 0-3: the size of each read from a table, 0 meaning
// all at once; bit 4: the series bound 5 instead of the default), then the reply.
//
// Checks: every read size gives the same series and outcome as one whole read;
// every series sent is valid (name, label count, UTF-8 values); no more series than
// the bound; a successful parse ended at the empty line after a greeting.

#include <vector>

#include "fuzz_check.hpp"
#include "metric_recorder.hpp"
#include "internal/metrics/line_reader.hpp"
#include "internal/metrics/stats_reader.hpp"
#include "pkg/utils/quote.hpp"

namespace {

namespace metrics = mailgauge::metrics;
namespace prom = mailgauge::prom;
namespace config = mailgauge::config;
using mailgauge::utils::Quote;

constexpr size_t kChunks[16] = {0, 1, 2, 3, 5, 7, 64, 511, 4095, 4096, 4097, 8191, 32768, 65535, 65536, 100000};

using mailgauge::fuzz::Recorder;
using mailgauge::fuzz::Sample;

const metrics::StatsSource& source(bool bounded) {
  static const auto make = [](int64_t maxSeries) {
    config::DovecotConfig c;
    c.Service = "stats";
    c.Scopes = {"user", "domain", "global"};
    c.MaxSeries = maxSeries;
    c.Metrics = {{"passdb", {"user", "result", "cache"}, {}},
                 {"imap_cmd", {"user"}, {"net_in_bytes", "net_out_bytes"}},
                 {"auth_ok", {}, {}}};
    return new metrics::StatsSource(c, 100);
  };
  static const metrics::StatsSource* big = make(config::DovecotConfig{}.MaxSeries);
  static const metrics::StatsSource* small = make(5);
  return bounded ? *small : *big;
}

struct Outcome {
  std::vector<Sample> samples;
  std::string error;  // empty on success
};

Outcome parse(const std::string& reply, bool bounded, size_t chunk) {
  metrics::StringSource src(reply, chunk);
  Recorder sink(/*countsOnly=*/true);
  const auto st = source(bounded).collectFromReader(src, sink);
  Outcome out{std::move(sink.samples), st.ok() ? "" : st.error().Text()};
  if (!st.ok()) FUZZ_CHECK(!out.error.empty(), "an error without a text");
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t chunk = kChunks[data[0] & 0xF];
  const bool bounded = (data[0] & 0x10) != 0;
  const std::string reply(mailgauge::fuzz::Text(data + 1, size - 1));

  const Outcome whole = parse(reply, bounded, reply.size() + 1);
  if (bounded) FUZZ_CHECK(whole.samples.size() <= 5, "{} series past the bound of 5", whole.samples.size());
  if (whole.error.empty()) {
    FUZZ_CHECK(reply.starts_with("VERSION\tstats-reader-server\t2\t"), "success without a greeting");
    FUZZ_CHECK(reply.find("\n\n") != std::string::npos || reply.find("\n\r\n") != std::string::npos,
               "success without an empty line");
  }
  if (chunk != 0) {
    const Outcome pieces = parse(reply, bounded, chunk);
    FUZZ_CHECK(pieces.samples == whole.samples && pieces.error == whole.error,
               "reads of {} bytes: {} metrics and error {}; one read: {} metrics and error {}", chunk,
               pieces.samples.size(), Quote(pieces.error), whole.samples.size(), Quote(whole.error));
  }
  return 0;
}
