#include "internal/metrics/stats_reader.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <utility>

#include "internal/metrics/dump_tree.hpp"
#include "internal/metrics/exchange.hpp"
#include "pkg/utils/quote.hpp"

namespace mailgauge::metrics {
namespace {

constexpr std::string_view kGreeting = "VERSION\tstats-reader-server\t";

}  // namespace

StatsSource::StatsSource(config::DovecotConfig config, long ticks_per_second,
                         std::shared_ptr<const utils::StopToken> stop)
    : config_(std::move(config)),
      catalogue_(config_, ticks_per_second > 0 ? ticks_per_second : ::sysconf(_SC_CLK_TCK)),
      exchanges_{config_.Scopes},
      stop_(std::move(stop)) {}

utils::Status StatsSource::Collect(size_t /*exchange*/, prom::MetricSink& sink) const {
  // A DUMP is one snapshot of every metric: a part of it would name an arbitrary
  // few users, or rows read wrongly before the fault showed. A failed exchange
  // keeps none of its series, so rendering them cannot outlast its deadline either.
  const uint64_t mark = sink.Mark();
  auto st = ExchangeOnSocket(config_.Socket, kStatsReaderRequest,
                             ExchangeLimits{config_.Timeout, sink.Deadline(), stop_.get()},
                             [&](ByteSource& reply) { return collectFromReader(reply, sink); });
  if (!st.ok()) sink.DiscardSince(mark);
  return st;
}

utils::Status StatsSource::collectFromReader(ByteSource& reader, prom::MetricSink& sink) const {
  LineReader lines(reader);
  auto greeting = lines.Next();
  if (!greeting) {
    // Old stats close at once on a request they do not know, which may also reset
    // the connection under the unread rest of the request.
    std::string text =
        "no VERSION line: the socket closed without the statistics service's greeting; for Dovecot's old "
        "statistics socket set dovecot.service: old_stats";
    if (lines.Err()) {
      if (lines.Err()->Is(utils::ErrorCode::kTimeout)) return *lines.Err();
      text += " (" + lines.Err()->Text() + ")";
    }
    return utils::Error(std::move(text));
  }
  if (!greeting->starts_with(kGreeting)) {
    return utils::Error(
        fmt::format("no VERSION line: the reply began with {} instead of the statistics service's "
                    "greeting; for Dovecot's old statistics socket set dovecot.service: old_stats",
                    ShownRowName(*greeting)));
  }
  const std::string_view version = greeting->substr(kGreeting.size());
  if (!version.starts_with("2\t")) {
    return utils::Error(
        fmt::format("stats-reader version {} is not 2, the one this exporter speaks", utils::Quote(version)));
  }

  SeriesWriter out(sink, config_.MaxSeries);
  return DumpTree(catalogue_, out).ReadRows(lines);
}

}  // namespace mailgauge::metrics
