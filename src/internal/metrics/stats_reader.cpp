#include "internal/metrics/stats_reader.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <unordered_map>
#include <utility>

#include "internal/metrics/exchange.hpp"
#include "pkg/utils/quote.hpp"

namespace mailgauge::metrics {
namespace {

constexpr std::string_view kGreeting = "VERSION\tstats-reader-server\t";
constexpr std::string_view kEmptyUser = "empty_user";
// Row names in messages are cut here: a user name can be long.
constexpr size_t kShownName = 200;

// The shipped configuration files' metrics (examples/dovecot/), by name without
// the scope's prefix, and the old-stats columns their values equal.
struct Shipped {
  std::string_view Metric;
  StatsValue Value;
  std::string_view Field;  // kFieldSum
  std::string_view Column;
  bool Ticks = false;  // a CPU time in clock ticks
};

constexpr Shipped kShipped[] = {
    {"logins", StatsValue::kCount, "", "num_logins"},
    {"logins", StatsValue::kCount, "", "auth_successes"},
    {"master_logins", StatsValue::kCount, "", "auth_master_successes"},
    {"auth_failures", StatsValue::kCount, "", "auth_failures"},
    {"auth_tempfails", StatsValue::kCount, "", "auth_db_tempfails"},
    {"auth_cache_hits", StatsValue::kCount, "", "auth_cache_hits"},
    {"auth_cache_misses", StatsValue::kCount, "", "auth_cache_misses"},
    {"commands", StatsValue::kCount, "", "num_cmds"},
    {"sessions", StatsValue::kFieldSum, "utime", "user_cpu", true},
    {"sessions", StatsValue::kFieldSum, "stime", "sys_cpu", true},
    {"sessions", StatsValue::kFieldSum, "minor_faults", "min_faults"},
    {"sessions", StatsValue::kFieldSum, "major_faults", "maj_faults"},
};

// Each scope's metric names: its prefix, and its group_by depth (user and domain
// group by user, the domain through Dovecot 2.4's discrete modifier).
struct ShippedScope {
  std::string_view Scope;
  std::string_view Prefix;
  size_t Depth;
};
constexpr ShippedScope kShippedScopes[] = {
    {"user", "mailgauge_", 1},
    {"domain", "mailgauge_domain_", 1},
    {"global", "mailgauge_global_", 0},
};

std::string shown(std::string_view name) {
  if (name.size() <= kShownName) return utils::Quote(name);
  return utils::Quote(name.substr(0, kShownName)) + "...";
}

// An unsigned decimal that fits 64 bits: digits only, at most 20 of them.
bool parseCount(std::string_view s, uint64_t& out) {
  if (s.empty() || s.size() > 20) return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// True when no byte has its high bit set, eight at a time.
bool asciiOnly(std::string_view s) {
  uint64_t high = 0;
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, s.data() + i, sizeof word);
    high |= word;
  }
  if (i < s.size() && s.size() >= 8) {
    // The last eight bytes, overlapping some already seen, instead of a byte loop.
    uint64_t word;
    std::memcpy(&word, s.data() + s.size() - 8, sizeof word);
    high |= word;
    i = s.size();
  }
  for (; i < s.size(); ++i) high |= static_cast<unsigned char>(s[i]);
  return (high & 0x8080808080808080ULL) == 0;
}

// Turns the rows of one reply into series. A metric's top row is its total; its
// sub-metric rows ("<parent>_<value>") follow it depth first. Only rows without
// children become series, so nesting levels never count an event twice: for
// group_by user that is every user's row; with deeper levels a row whose nesting
// stopped early (2.3 stops at a field the event lacks) keeps "" for the missing
// labels. Names are split by known metric names, never at "_" alone: user names
// hold "_" too. Every event of a row is in its parent too, so the rows directly
// under a metric never count more events than its top row: one that would is not
// of this metric (an unlisted metric whose name begins with this one's, or a
// group_by deeper in Dovecot than in dovecot.metrics), and the reply is refused
// rather than read as users. Owned by one exchange; not thread-safe.
class DumpParser {
 public:
  DumpParser(const std::vector<StatsMetric>& metrics, const std::unordered_map<std::string_view, size_t>& index,
             SeriesWriter& out)
      : metrics_(metrics), index_(index), out_(out) {}

  // Reads one row and turns it into series. Rows as Dovecot writes them (the bulk
  // of a reply) take the tight pass, every other row the general one.
  utils::Status OnLine(std::string_view line) {
    bool ascii_name = false;
    if (!detail::ParseDumpRowFast(line, row_, ascii_name)) {
      if (auto st = detail::ParseDumpRow(line, row_); !st.ok()) return st;
    }
    return OnRow(row_, ascii_name);
  }

  // asciiName: r's name is known to be ASCII, so a label value cut from it needs no
  // UTF-8 scan.
  utils::Status OnRow(const detail::DumpRow& r, bool ascii_name) {
    if (current_ != nullptr && r.Name.size() > top_.size() && r.Name.starts_with(top_) && r.Name[top_.size()] == '_') {
      if (current_->Depth == 0) {
        return utils::Error(
            fmt::format("row {}: metric {} is read without group_by, yet Dovecot sent sub-metric rows; "
                        "set its group_by in dovecot.metrics",
                        shown(r.Name), utils::Quote(top_)));
      }
      const std::string_view value = r.Name.substr(top_.size() + 1);
      if (current_->Depth == 1) {
        if (auto st = underTop(r); !st.ok()) return st;
        // Dovecot's empty name and the name "empty_user" are one series: their
        // counts are added here, exactly, and sent once the metric's rows end.
        if (empty_user_ && (value.empty() || value == kEmptyUser)) {
          empty_user_row_.Add(r);
          return utils::Ok();
        }
        std::array<std::string_view, 1> labels{value};
        if (ascii_name) return emit(*current_, labels, r.Count, r.Sum, r.Fields, true);
        return emit(*current_, labels, r.Count, r.Sum, r.Fields);
      }
      return nested(r, value);
    }
    if (auto st = Flush(); !st.ok()) return st;
    if (const auto it = index_.find(r.Name); it != index_.end()) {
      current_ = &metrics_[it->second];
      top_ = current_->Name;
      top_count_ = r.Count;
      under_top_ = 0;
      empty_user_ = std::any_of(current_->Outputs.begin(), current_->Outputs.end(),
                                [](const StatsOutput& o) { return o.EmptyAsEmptyUser; });
      if (current_->Depth == 0) return emit(*current_, {}, r.Count, r.Sum, r.Fields);
      return utils::Ok();
    }
    current_ = nullptr;
    for (size_t at = r.Name.find('_'); at != std::string_view::npos; at = r.Name.find('_', at + 1)) {
      if (index_.contains(r.Name.substr(0, at))) {
        return utils::Error(fmt::format("row {} came before the row of its metric {}", shown(r.Name),
                                        utils::Quote(r.Name.substr(0, at))));
      }
    }
    return utils::Error(
        fmt::format("row {}: no metric of the shipped configuration or of dovecot.metrics explains "
                    "this name; name its metric in dovecot.metrics",
                    shown(r.Name)));
  }

  // Sends the rows still waiting to learn whether they have children.
  utils::Status Flush() {
    while (!frames_.empty()) {
      if (auto st = popFrame(); !st.ok()) return st;
    }
    if (empty_user_row_.Rows > 0) {
      const std::array<std::string_view, 1> labels{kEmptyUser};
      std::vector<std::pair<std::string_view, uint64_t>> fields;
      for (const auto& [name, sum] : empty_user_row_.Fields) fields.emplace_back(name, sum);
      auto st = emit(*current_, labels, empty_user_row_.Count, empty_user_row_.Sum, fields, true);
      empty_user_row_ = {};
      return st;
    }
    return utils::Ok();
  }

 private:
  // The rows of one series made of several of Dovecot's, their values added.
  struct SummedRow {
    size_t Rows = 0;
    uint64_t Count = 0;
    uint64_t Sum = 0;
    std::vector<std::pair<std::string, uint64_t>> Fields;

    void Add(const detail::DumpRow& r) {
      ++Rows;
      Count += r.Count;
      Sum += r.Sum;
      for (const auto& [name, sum] : r.Fields) {
        const auto it = std::find_if(Fields.begin(), Fields.end(), [&](const auto& f) { return f.first == name; });
        if (it == Fields.end()) {
          Fields.emplace_back(std::string(name), sum);
        } else {
          it->second += sum;
        }
      }
    }
  };

  // Counts r among the rows directly under the metric's top row; fails once they
  // would hold more events than the top row does.
  utils::Status underTop(const detail::DumpRow& r) {
    if (r.Count <= top_count_ - under_top_) {
      under_top_ += r.Count;
      return utils::Ok();
    }
    return utils::Error(
        fmt::format("row {} does not belong to metric {}: with it the rows under the metric count more events than its "
                    "{}; it is likely a Dovecot metric missing from dovecot.metrics, or a group_by in dovecot.metrics "
                    "with fewer fields than Dovecot's",
                    shown(r.Name), utils::Quote(top_), top_count_));
  }
  // A row of a metric nested deeper than one level, kept until the next row tells
  // whether it has children.
  struct Frame {
    std::string Name;
    std::string Value;
    uint64_t Count = 0;
    uint64_t Sum = 0;
    std::vector<std::pair<std::string, uint64_t>> Fields;
    uint64_t ChildCount = 0;
    std::vector<std::string> ChildValues;
  };

  // The parent of r is the deepest waiting row whose name and a "_" begin r's name,
  // that is not yet full (2.4 puts every event of a row into one child at each
  // level: children whose counts reach the parent's are all there is), and that
  // has no child of that value yet; else the metric's top row.
  utils::Status nested(const detail::DumpRow& r, std::string_view top_value) {
    const size_t depth = current_->Depth;
    size_t parent = frames_.size();  // frames_.size(): the top row
    std::string_view value = top_value;
    for (size_t i = frames_.size(); i-- > 0;) {
      const Frame& f = frames_[i];
      if (i + 1 >= depth) continue;  // at the deepest level: no children
      if (r.Name.size() <= f.Name.size() || !r.Name.starts_with(f.Name) || r.Name[f.Name.size()] != '_') continue;
      if (f.Count > 0 && f.ChildCount >= f.Count) continue;
      const std::string_view v = r.Name.substr(f.Name.size() + 1);
      if (std::find(f.ChildValues.begin(), f.ChildValues.end(), v) != f.ChildValues.end()) continue;
      parent = i;
      value = v;
      break;
    }
    const size_t keep = parent == frames_.size() ? 0 : parent + 1;
    if (keep == 0) {
      if (auto st = underTop(r); !st.ok()) return st;
    }
    while (frames_.size() > keep) {
      if (auto st = popFrame(); !st.ok()) return st;
    }
    if (keep > 0) {
      Frame& p = frames_.back();
      p.ChildCount += r.Count;
      p.ChildValues.emplace_back(value);
    }
    if (keep + 1 == depth) {  // the deepest level: a series now
      std::vector<std::string_view> labels;
      for (const auto& f : frames_) labels.push_back(f.Value);
      labels.push_back(value);
      return emit(*current_, labels, r.Count, r.Sum, r.Fields);
    }
    Frame f{std::string(r.Name), std::string(value), r.Count, r.Sum, {}, 0, {}};
    for (const auto& [name, sum] : r.Fields) f.Fields.emplace_back(std::string(name), sum);
    frames_.push_back(std::move(f));
    return utils::Ok();
  }

  // Drops the deepest waiting row, sending it when it had no children.
  utils::Status popFrame() {
    const Frame& f = frames_.back();
    utils::Status st;
    if (f.ChildValues.empty()) {
      std::vector<std::string_view> labels;
      for (const auto& g : frames_) labels.push_back(g.Value);
      labels.resize(current_->Depth, std::string_view());
      std::vector<std::pair<std::string_view, uint64_t>> fields;
      for (const auto& [name, sum] : f.Fields) fields.emplace_back(name, sum);
      st = emit(*current_, labels, f.Count, f.Sum, fields);
    }
    frames_.pop_back();
    return st;
  }

  utils::Status emit(const StatsMetric& m, std::span<const std::string_view> labels, uint64_t count, uint64_t sum,
                     const std::vector<std::pair<std::string_view, uint64_t>>& fields) {
    return emit(m, labels, count, sum, fields, std::all_of(labels.begin(), labels.end(), asciiOnly));
  }

  // ascii: every label value is known to be ASCII. Every output's descriptor has
  // one label per group_by level, as StatsMetricsFor builds them, so such values
  // need no UTF-8 scan in NewConstMetric.
  utils::Status emit(const StatsMetric& m, std::span<const std::string_view> labels, uint64_t count, uint64_t sum,
                     const std::vector<std::pair<std::string_view, uint64_t>>& fields, bool ascii) {
    bool checked = ascii;
    std::array<std::string_view, 1> renamed;
    for (const StatsOutput& o : m.Outputs) {
      double v = 0;
      switch (o.Value) {
        case StatsValue::kCount:
          v = static_cast<double>(count);
          break;
        case StatsValue::kDurationSeconds:
          // One correctly rounded division of the exact integer: below 2^53 us
          // (285 years) no other step rounds.
          v = static_cast<double>(sum) / 1e6;
          break;
        case StatsValue::kFieldSum: {
          const auto it = std::find_if(fields.begin(), fields.end(), [&](const auto& f) { return f.first == o.Field; });
          if (it == fields.end()) continue;  // not a field of this metric in Dovecot's configuration
          v = static_cast<double>(it->second) / o.Divisor;
          break;
        }
      }
      std::span<const std::string_view> values = labels;
      if (o.EmptyAsEmptyUser && labels.size() == 1 && labels[0].empty()) {
        renamed[0] = kEmptyUser;
        values = renamed;
      }
      if (auto st = out_.Send(o.Desc, o.Type, v, values, &checked); !st.ok()) return st;
    }
    return utils::Ok();
  }

  const std::vector<StatsMetric>& metrics_;
  const std::unordered_map<std::string_view, size_t>& index_;
  SeriesWriter& out_;
  const StatsMetric* current_ = nullptr;
  std::string_view top_;     // the current metric's name
  uint64_t top_count_ = 0;   // its events
  uint64_t under_top_ = 0;   // the events of the rows directly under it so far
  bool empty_user_ = false;  // its empty label value reads "empty_user"
  SummedRow empty_user_row_;
  std::vector<Frame> frames_;
  detail::DumpRow row_;  // the row being read, kept for its fields' room
};

}  // namespace

namespace detail {

// One pass over the line. The name, the longest part, ends at the first TAB
// (memchr); the counts are read digit by digit up to their TAB, and the parts
// that are not read (field names, field counts) are only skipped.
utils::Status ParseDumpRow(std::string_view line, DumpRow& row) {
  std::array<std::string_view, 3> head;
  std::array<uint64_t, 3> head_value{};
  std::array<bool, 3> head_count{};
  row.Fields.clear();
  std::string_view field_name;
  const char* p = line.data();
  const char* const end = p + line.size();
  const auto* tab = static_cast<const char*>(std::memchr(p, '\t', line.size()));
  head[0] = std::string_view(p, static_cast<size_t>((tab == nullptr ? end : tab) - p));
  size_t n = 1;
  size_t slot = 2;  // of a field's name, count and sum (0, 1, 2); the event count and sum read as sums
  while (tab != nullptr) {
    p = tab + 1;
    const char* const start = p;
    uint64_t v = 0;
    bool digits = true;
    if (slot == 2) {
      for (; p != end; ++p) {
        const unsigned d = static_cast<unsigned char>(*p) - unsigned{'0'};
        if (d > 9) break;
        v = v * 10 + d;
      }
      digits = p == end || *p == '\t';
    }
    while (p != end && *p != '\t') ++p;
    const std::string_view part(start, static_cast<size_t>(p - start));
    tab = p == end ? nullptr : p;
    // Up to 19 digits cannot overflow; 20 are read again, checked.
    auto is_count = [&] { return digits && (part.size() - 1 < 19 || parseCount(part, v)); };
    if (n < 3) {
      head[n] = part;
      head_count[n] = is_count();
      head_value[n] = v;
      if (n == 2) slot = 0;
    } else if (slot == 0) {
      field_name = part;
      slot = 1;
    } else if (slot == 1) {  // the field's count: not the event count (Dovecot leaves zero values out)
      slot = 2;
    } else {
      if (!is_count()) {
        return utils::Error(fmt::format("row {}: field {}: sum {} is not a count", shown(head[0]),
                                        utils::Quote(field_name), utils::Quote(part)));
      }
      row.Fields.emplace_back(field_name, v);
      slot = 0;
    }
    ++n;
  }
  if (n < 3 || (n - 3) % 3 != 0) {
    return utils::Error(
        fmt::format("row {} does not parse: {} TAB-separated values, not a name, count and sum "
                    "followed by name, count and sum per field",
                    shown(head[0]), n));
  }
  row.Name = head[0];
  if (row.Name.empty()) return utils::Error("row with an empty metric name");
  row.Count = head_value[1];
  row.Sum = head_value[2];
  if (!head_count[1] || !head_count[2]) {
    return utils::Error(fmt::format("row {}: count {} and sum {} are not counts", shown(row.Name),
                                    utils::Quote(head[1]), utils::Quote(head[2])));
  }
  return utils::Ok();
}

namespace {

// The digits at p up to a TAB or the end of the line, 1 to 19 of them (no
// overflow to check); p is left on the byte after them.
bool digitsTo(const char*& p, const char* end, uint64_t& out) {
  const char* const start = p;
  uint64_t v = 0;
  for (; p != end; ++p) {
    const unsigned d = static_cast<unsigned char>(*p) - unsigned{'0'};
    if (d > 9) break;
    v = v * 10 + d;
  }
  const auto n = p - start;
  if (n == 0 || n > 19 || (p != end && *p != '\t')) return false;
  out = v;
  return true;
}

}  // namespace

bool ParseDumpRowFast(std::string_view line, DumpRow& row, bool& ascii_name) {
  const char* p = line.data();
  const char* const end = p + line.size();
  const auto* tab = static_cast<const char*>(std::memchr(p, '\t', line.size()));
  if (tab == nullptr || tab == p) return false;
  row.Name = std::string_view(p, static_cast<size_t>(tab - p));
  p = tab + 1;
  if (!digitsTo(p, end, row.Count) || p == end) return false;
  ++p;
  if (!digitsTo(p, end, row.Sum)) return false;
  row.Fields.clear();
  while (p != end) {  // on the TAB before a field's name
    const char* const name = ++p;
    while (p != end && *p != '\t') ++p;
    if (p == end) return false;
    const std::string_view field(name, static_cast<size_t>(p - name));
    ++p;
    while (p != end && *p != '\t') ++p;  // the field's count, not read
    if (p == end) return false;
    ++p;
    uint64_t sum = 0;
    if (!digitsTo(p, end, sum)) return false;
    row.Fields.emplace_back(field, sum);
  }
  ascii_name = asciiOnly(row.Name);
  return true;
}

}  // namespace detail

std::vector<StatsMetric> StatsMetricsFor(const config::DovecotConfig& config, long ticks_per_second) {
  std::vector<StatsMetric> out;
  auto wanted = [&](std::string_view column) {
    return config.Columns.empty() ||
           std::find(config.Columns.begin(), config.Columns.end(), column) != config.Columns.end();
  };
  for (const auto& scope : kShippedScopes) {
    const bool exported = std::find(config.Scopes.begin(), config.Scopes.end(), scope.Scope) != config.Scopes.end();
    for (const Shipped& s : kShipped) {
      const std::string name = std::string(scope.Prefix) + std::string(s.Metric);
      if (out.empty() || out.back().Name != name) out.push_back({name, scope.Depth, {}});
      if (!exported || !wanted(s.Column)) continue;
      std::vector<std::string> labels;
      if (scope.Depth > 0) labels.emplace_back(scope.Scope);
      out.back().Outputs.push_back({s.Value, std::string(s.Field),
                                    s.Ticks ? static_cast<double>(ticks_per_second) : 1.0,
                                    prom::Desc(prom::BuildFQName("dovecot", scope.Scope, s.Column),
                                               std::string(kStatsHelp), std::move(labels), prom::Repeats::kAdded),
                                    prom::ValueType::kUntyped, scope.Depth > 0});
    }
  }
  for (const auto& m : config.Metrics) {
    StatsMetric metric{m.Name, m.GroupBy.size(), {}};
    const std::string base = "dovecot_" + m.Name;
    metric.Outputs.push_back({StatsValue::kCount, "", 1,
                              prom::Desc(base + "_total", fmt::format("Events of Dovecot's metric {}.", m.Name),
                                         m.GroupBy, prom::Repeats::kAdded),
                              prom::ValueType::kCounter});
    metric.Outputs.push_back(
        {StatsValue::kDurationSeconds, "", 1,
         prom::Desc(base + "_duration_seconds_total",
                    fmt::format("Summed duration of the events of Dovecot's metric {} in seconds.", m.Name), m.GroupBy,
                    prom::Repeats::kAdded),
         prom::ValueType::kCounter});
    for (const auto& f : m.Fields) {
      metric.Outputs.push_back(
          {StatsValue::kFieldSum, f, 1,
           prom::Desc(base + "_" + f + "_total",
                      fmt::format("Sum of the field {} of the events of Dovecot's metric {}.", f, m.Name), m.GroupBy,
                      prom::Repeats::kAdded),
           prom::ValueType::kCounter});
    }
    out.push_back(std::move(metric));
  }
  return out;
}

StatsSource::StatsSource(config::DovecotConfig config, long ticks_per_second,
                         std::shared_ptr<const utils::StopToken> stop)
    : config_(std::move(config)),
      metrics_(StatsMetricsFor(config_, ticks_per_second > 0 ? ticks_per_second : ::sysconf(_SC_CLK_TCK))),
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
                    shown(*greeting)));
  }
  const std::string_view version = greeting->substr(kGreeting.size());
  if (!version.starts_with("2\t")) {
    return utils::Error(
        fmt::format("stats-reader version {} is not 2, the one this exporter speaks", utils::Quote(version)));
  }

  std::unordered_map<std::string_view, size_t> index;
  for (size_t i = 0; i < metrics_.size(); ++i) index.emplace(metrics_[i].Name, i);
  SeriesWriter out(sink, config_.MaxSeries);
  DumpParser parser(metrics_, index, out);
  while (auto line = lines.Next()) {
    if (line->empty()) {
      if (lines.Unterminated()) break;
      return parser.Flush();
    }
    // A row cut off by the end of the stream may end in a cut number.
    if (lines.Unterminated()) break;
    if (auto st = parser.OnLine(*line); !st.ok()) return st;
  }
  if (lines.Err()) return *lines.Err();
  return utils::Error("the reply ended before its empty line");
}

}  // namespace mailgauge::metrics
