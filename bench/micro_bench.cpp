// Micro-benchmarks of the scrape path's parts on a synthetic user reply:
// the reply parser, the value parser, gathering, and the text and protobuf encoders.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/metrics/line_reader.hpp"
#include "internal/metrics/old_stats.hpp"
#include "internal/metrics/stats_reader.hpp"
#include "internal/metrics/value_parser.hpp"
#include "platform/prom/byte_sink.hpp"
#include "platform/prom/delimited_writer.hpp"
#include "platform/prom/encode.hpp"
#include "platform/prom/format.hpp"
#include "platform/prom/gather.hpp"
#include "platform/prom/text_writer.hpp"
#include "reply_gen.hpp"

namespace {

namespace prom = mailgauge::prom;
namespace metrics = mailgauge::metrics;

constexpr size_t kColumns = 23;

const std::string& reply(size_t users) {
  static std::map<size_t, std::string> cache;
  auto [it, added] = cache.try_emplace(users);
  if (added) it->second = mailgauge::bench::MakeUserReply(users, kColumns);
  return it->second;
}

class CountingSink final : public prom::MetricSink {
 public:
  void Send(const prom::ConstMetric& m) override {
    ++count;
    sum += m.Value;
  }
  size_t count = 0;
  double sum = 0;
};

class DiscardSink final : public prom::detail::ByteSink {
 public:
  bool Write(std::string_view data) override {
    bytes += data.size();
    return true;
  }
  bool Close() override { return true; }
  size_t bytes = 0;
};

const metrics::OldStatsSource& collector() {
  static const metrics::OldStatsSource c(mailgauge::config::DovecotConfig{});
  return c;
}

std::unique_ptr<prom::Gathered> gather(size_t users) {
  prom::GatherSink sink;
  metrics::StringSource src(reply(users), 64 * 1024);
  (void)collector().collectFromReader(src, "user", sink);
  return sink.Finish();
}

void BM_ReplyParse(benchmark::State& state) {
  const std::string& r = reply(static_cast<size_t>(state.range(0)));
  size_t samples = 0;
  for (auto _ : state) {
    CountingSink sink;
    metrics::StringSource src(r, 64 * 1024);
    auto st = collector().collectFromReader(src, "user", sink);
    if (!st.ok()) state.SkipWithError(st.error().Text().c_str());
    benchmark::DoNotOptimize(sink.sum);
    samples = sink.count;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * samples));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * r.size()));
}
BENCHMARK(BM_ReplyParse)->Arg(10000)->Unit(benchmark::kMillisecond);

// The same series for the same users from both sources: old stats' matched columns
// against the stats-reader's DUMP of the shipped user metrics. Items are samples,
// so the two compare per sample.
const std::string& matchedReply(size_t users, bool statsReader) {
  static std::map<std::pair<size_t, bool>, std::string> cache;
  auto [it, added] = cache.try_emplace({users, statsReader});
  if (added) {
    it->second = statsReader
                     ? "VERSION\tstats-reader-server\t2\t0\n" + mailgauge::bench::MakeStatsDump(users, {"count", "sum"})
                     : mailgauge::bench::MakeUserReplyOf(users, mailgauge::bench::kMatchedColumns);
  }
  return it->second;
}

// gathered: through the gather that sorts and checks the series, as a scrape
// runs it; else only counted.
void matchedParse(benchmark::State& state, bool statsReader, bool gathered) {
  mailgauge::config::DovecotConfig config;
  const metrics::OldStatsSource old(config);
  config.Service = "stats";
  const metrics::StatsSource stats(config, 100);
  const std::string& r = matchedReply(static_cast<size_t>(state.range(0)), statsReader);
  size_t samples = 0;
  for (auto _ : state) {
    CountingSink counting;
    prom::GatherSink gathering;
    prom::MetricSink& sink = gathered ? static_cast<prom::MetricSink&>(gathering) : counting;
    metrics::StringSource src(r, 64 * 1024);
    auto st = statsReader ? stats.collectFromReader(src, sink) : old.collectFromReader(src, "user", sink);
    if (!st.ok()) state.SkipWithError(st.error().Text().c_str());
    if (gathered) {
      const auto g = gathering.Finish();
      samples = g->FamilyCount() * g->SampleCount(0);
    } else {
      benchmark::DoNotOptimize(counting.sum);
      samples = counting.count;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * samples));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * r.size()));
}

void BM_MatchedOldStatsParse(benchmark::State& state) { matchedParse(state, false, false); }
BENCHMARK(BM_MatchedOldStatsParse)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

void BM_MatchedStatsReaderParse(benchmark::State& state) { matchedParse(state, true, false); }
BENCHMARK(BM_MatchedStatsReaderParse)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

void BM_MatchedOldStatsGather(benchmark::State& state) { matchedParse(state, false, true); }
BENCHMARK(BM_MatchedOldStatsGather)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

void BM_MatchedStatsReaderGather(benchmark::State& state) { matchedParse(state, true, true); }
BENCHMARK(BM_MatchedStatsReaderGather)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

void BM_ValueParse(benchmark::State& state) {
  static const std::vector<std::string> values = mailgauge::bench::ReplyValues(reply(10000));
  for (auto _ : state) {
    double sum = 0;
    for (const auto& v : values) sum += *metrics::ParseValue(v);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * values.size()));
}
BENCHMARK(BM_ValueParse);

void BM_ReplyGather(benchmark::State& state) {
  const auto users = static_cast<size_t>(state.range(0));
  size_t samples = 0;
  for (auto _ : state) {
    auto g = gather(users);
    samples = g->FamilyCount() * g->SampleCount(0);
    benchmark::DoNotOptimize(g);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * samples));
}
BENCHMARK(BM_ReplyGather)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

void BM_FormatValue(benchmark::State& state) {
  std::vector<double> values;
  for (const auto& v : mailgauge::bench::ReplyValues(reply(10000))) values.push_back(*metrics::ParseValue(v));
  std::string out;
  for (auto _ : state) {
    out.clear();
    for (const double v : values) prom::detail::AppendSampleValue(out, v);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * values.size()));
}
BENCHMARK(BM_FormatValue);

void encodeBench(benchmark::State& state, const prom::detail::FormatWriter& format) {
  const auto g = gather(static_cast<size_t>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    DiscardSink sink;
    prom::detail::Encoder out(format, *g, sink);
    for (size_t f = 0; f < g->FamilyCount(); ++f) out.Family(f);
    out.Flush();
    bytes = sink.bytes;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * g->FamilyCount() * g->SampleCount(0)));
}

void BM_TextEncode(benchmark::State& state) { encodeBench(state, prom::detail::TextWriter()); }
BENCHMARK(BM_TextEncode)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_ProtoEncode(benchmark::State& state) { encodeBench(state, prom::detail::DelimitedWriter()); }
BENCHMARK(BM_ProtoEncode)->Arg(10000)->Unit(benchmark::kMillisecond);

// Encoding a large scrape with helpers beside the serving thread: one or two.
void BM_TextEncodeBeside(benchmark::State& state) {
  const auto g = gather(50000);
  for (auto _ : state) {
    DiscardSink sink;
    prom::detail::EncodeParallel(prom::detail::TextWriter(), *g, sink, static_cast<unsigned>(state.range(0)));
    benchmark::DoNotOptimize(sink.bytes);
  }
}
BENCHMARK(BM_TextEncodeBeside)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

// A whole identity text scrape without the sockets: reply parsing, gathering and
// encoding as the handler runs them (the profile target of the plain path).
// Like the handler, it hands free memory back after the gather and after the
// reply, so that every scrape meets fresh pages as the daemon's do.
void BM_ScrapeText(benchmark::State& state) {
  // The daemon's allocator thresholds (main.cpp): large blocks in mappings of
  // their own. Set here, last, so that the benchmarks before keep glibc's own.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  mallopt(M_TRIM_THRESHOLD, 128 << 10);
  const auto users = static_cast<size_t>(state.range(0));
  reply(users);
  size_t bytes = 0;
  for (auto _ : state) {
    {
      auto g = gather(users);
      malloc_trim(0);
      DiscardSink sink;
      if (g->SampleCount(0) * g->FamilyCount() >= 100000) {
        prom::detail::EncodeParallel(prom::detail::TextWriter(), *g, sink);
      } else {
        prom::detail::EncodeTo(prom::detail::TextWriter(), *g, sink);
      }
      bytes = sink.bytes;
    }
    malloc_trim(0);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ScrapeText)->Arg(50000)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
