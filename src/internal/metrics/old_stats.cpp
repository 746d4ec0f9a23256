#include "internal/metrics/old_stats.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "internal/metrics/digits.hpp"
#include "internal/metrics/exchange.hpp"
#include "internal/metrics/value_parser.hpp"

namespace mailgauge::metrics {
namespace {

utils::Status cutLine() { return utils::Error("unexpected EOF"); }

constexpr std::string_view kNamespace = "dovecot";
constexpr std::string_view kEmptyUser = "empty_user";
// Below 2^53, so such a digit string converts to a double exactly.
constexpr size_t kMaxPlainDigits = 15;

utils::Status failedToParse(const utils::Error& cause) { return utils::Error::Wrap("failed to parse value: ", cause); }

utils::Result<double> parseColumnValue(std::string_view value, bool seconds_micros) {
  return seconds_micros ? ParseSecondsMicros(value) : ParseValue(value);
}

// Dovecot's statistics service greets before it reads and closes on "EXPORT": an
// easy mistake on a 2.4 host, which must not pass for an empty reply.
std::optional<utils::Error> otherProtocol(std::string_view first_line) {
  if (!first_line.starts_with("VERSION\tstats-reader-server\t")) return std::nullopt;
  return utils::Error(
      "the socket greets as Dovecot's statistics service (stats-reader), not old stats; set dovecot.service: stats");
}

}  // namespace

std::string OldStatsRequest(std::string_view scope, const std::vector<std::string>& filter) {
  std::string request;
  request.reserve(scope.size() + 8);
  request.append("EXPORT\t").append(scope);
  // Dovecot ignores filters for "global" but closes on a malformed one: not sent.
  if (scope != "global") {
    for (const auto& f : filter) request.append("\t").append(f);
  }
  request.append("\n");
  return request;
}

OldStatsSource::OldStatsSource(config::DovecotConfig config, std::shared_ptr<const utils::StopToken> stop)
    : config_(std::move(config)), stop_(std::move(stop)) {
  std::sort(config_.Columns.begin(), config_.Columns.end());
  for (const auto& scope : config_.Scopes) exchanges_.push_back({scope});
}

bool OldStatsSource::wanted(std::string_view column) const {
  return config_.Columns.empty() || std::binary_search(config_.Columns.begin(), config_.Columns.end(), column);
}

utils::Status OldStatsSource::Collect(size_t exchange, prom::MetricSink& sink) const {
  return collectFromSocket(exchanges_.at(exchange).front(), sink);
}

utils::Status OldStatsSource::collectFromSocket(std::string_view scope, prom::MetricSink& sink) const {
  return ExchangeOnSocket(config_.Socket, OldStatsRequest(scope, config_.Filter),
                          ExchangeLimits{config_.Timeout, sink.Deadline(), stop_.get()},
                          [&](ByteSource& reply) { return collectFromReader(reply, scope, sink); });
}

utils::Status OldStatsSource::collectFromReader(ByteSource& reader, std::string_view scope,
                                                prom::MetricSink& sink) const {
  LineReader lines(reader);
  SeriesWriter out(sink, config_.MaxSeries);
  if (scope == "global") return collectGlobalMetrics(lines, scope, out);
  return collectDetailMetrics(lines, out);
}

utils::Status OldStatsSource::collectGlobalMetrics(LineReader& reader, std::string_view scope,
                                                   SeriesWriter& out) const {
  auto first = reader.Next();
  if (!first) return utils::Error("failed to extract columns from input");
  if (auto e = otherProtocol(*first)) return *e;
  // Treated like the detail layout: an empty first line is an empty reply.
  if (first->empty()) return utils::Ok();

  std::vector<std::string_view> fields;
  SplitSpaceFields(*first, fields);
  if (fields.empty()) return utils::Error("input does not provide any columns");

  // The descriptors own copies of the names: the line's view dies with the next read.
  std::vector<prom::Desc> descs;
  std::vector<bool> seconds_micros;
  std::vector<bool> keep;
  descs.reserve(fields.size());
  seconds_micros.reserve(fields.size());
  for (const auto column : fields) {
    descs.emplace_back(prom::BuildFQName(kNamespace, scope, column), std::string(kStatsHelp),
                       std::vector<std::string>{});
    seconds_micros.push_back(IsSecondsMicrosColumn(column));
    keep.push_back(wanted(column));
  }

  auto second = reader.Next();
  if (!second) {
    if (reader.Err()) return *reader.Err();
    return utils::Ok();
  }
  SplitSpaceFields(*second, fields);
  if (fields.size() != descs.size()) return utils::Error("value count does not match column count");
  // A value line cut off by the end of the stream may hold a cut number.
  if (reader.Unterminated()) return cutLine();
  for (size_t i = 0; i < fields.size(); ++i) {
    if (!keep[i]) continue;
    auto v = parseColumnValue(fields[i], seconds_micros[i]);
    if (!v.ok()) return failedToParse(v.error());
    if (auto st = out.Send(descs[i], prom::ValueType::kUntyped, *v); !st.ok()) return st;
  }
  if (reader.Err()) return *reader.Err();
  return utils::Ok();
}

utils::Status OldStatsSource::collectDetailMetrics(LineReader& reader, SeriesWriter& out) const {
  auto header = reader.Next();
  if (!header) return utils::Error("failed to extract columns from input");
  if (auto e = otherProtocol(*header)) return *e;
  // An idle Dovecot (no entries in the scope yet) answers a lone empty line.
  if (header->empty()) return utils::Ok();

  const size_t nfields = 1 + static_cast<size_t>(std::count(header->begin(), header->end(), '\t'));
  if (nfields < 2) return utils::Error("input does not provide any columns");

  std::vector<prom::Desc> descs;
  std::vector<bool> seconds_micros;
  std::vector<bool> keep;
  descs.reserve(nfields - 1);
  seconds_micros.reserve(nfields - 1);
  keep.reserve(nfields - 1);
  const size_t first_tab = header->find('\t');
  const std::string label_name(header->substr(0, first_tab));
  for (size_t pos = first_tab + 1;;) {
    const size_t tab = header->find('\t', pos);
    const std::string_view column = header->substr(pos, tab == std::string_view::npos ? tab : tab - pos);
    descs.emplace_back(prom::BuildFQName(kNamespace, label_name, column), std::string(kStatsHelp),
                       std::vector<std::string>{label_name});
    seconds_micros.push_back(IsSecondsMicrosColumn(column));
    keep.push_back(wanted(column));
    if (tab == std::string_view::npos) break;
    pos = tab + 1;
  }

  std::vector<std::string_view> fields(nfields);
  // Plain digit strings of up to 15 digits, the bulk of every reply, are read while
  // the row is split; their value is exact, as every reading of them gives.
  std::vector<uint64_t> digits(nfields);
  std::vector<char> plain(nfields);
  while (auto line = reader.Next()) {
    if (IsBlankLine(*line)) break;  // the end of the reply; Dovecot keeps the connection open

    size_t count = 0;
    const char* p = line->data();
    const char* const end = p + line->size();
    for (;;) {
      if (count == nfields) {
        ++count;  // one field too many is enough to know
        break;
      }
      const char* const start = p;
      uint64_t w = 0;
      ReadDigits(p, end, w);
      const bool all_digits = p == end || *p == '\t';
      while (p != end && *p != '\t') ++p;
      const auto len = static_cast<size_t>(p - start);
      fields[count] = std::string_view(start, len);
      digits[count] = w;
      plain[count] = all_digits && len > 0 && len <= kMaxPlainDigits;
      ++count;
      if (p == end) break;
      ++p;  // the tab
    }
    if (count != nfields) return utils::Error("value count does not match column count");
    // A row cut off by the end of the stream may end in a cut number: expose none of it.
    if (reader.Unterminated()) return cutLine();

    const std::string_view label = fields[0].empty() ? kEmptyUser : fields[0];
    // The label value is the same across the row: once it was accepted, later values
    // only need their own descriptor checked, which saves a UTF-8 scan per value.
    SeriesWriter::Row row(out);
    for (size_t i = 1; i < nfields; ++i) {
      if (!keep[i - 1]) continue;  // left out by dovecot.columns: not even parsed
      double value;
      if (plain[i]) {
        value = static_cast<double>(digits[i]);
      } else {
        auto v = parseColumnValue(fields[i], seconds_micros[i - 1]);
        if (!v.ok()) return failedToParse(v.error());
        value = *v;
      }
      if (auto st = row.Send(descs[i - 1], prom::ValueType::kUntyped, value, {&label, 1}); !st.ok()) return st;
    }
  }
  if (reader.Err()) return *reader.Err();
  return utils::Ok();
}

}  // namespace mailgauge::metrics
