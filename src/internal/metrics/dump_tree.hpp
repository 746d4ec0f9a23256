#pragma once
// The rows of one DUMP reply, nested by metric and group_by level, turned into
// series.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/metrics/dump_row.hpp"
#include "internal/metrics/line_reader.hpp"
#include "internal/metrics/series.hpp"
#include "internal/metrics/stats_catalogue.hpp"
#include "pkg/utils/error.hpp"

namespace mailgauge::metrics {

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
class DumpTree {
 public:
  DumpTree(const StatsCatalogue& catalogue, SeriesWriter& out) : catalogue_(catalogue), out_(out) {}

  // Reads the rows that follow the greeting up to the reply's empty line, and
  // turns them into series; fails on the first row that does not fit.
  utils::Status ReadRows(LineReader& lines);

  // r's name known to be ASCII spares a label value cut from it the UTF-8 scan.
  utils::Status OnRow(const DumpRow& r);

  // Sends the rows still waiting to learn whether they have children.
  utils::Status Flush();

 private:
  // The rows of one series made of several of Dovecot's, their values added.
  struct SummedRow {
    size_t Rows = 0;
    uint64_t Count = 0;
    uint64_t Sum = 0;
    std::vector<std::pair<std::string, uint64_t>> Fields;

    void Add(const DumpRow& r) {
      ++Rows;
      Count += r.Count;
      Sum += r.Sum;
      for (const auto& field : r.Fields) {
        const auto it =
            std::find_if(Fields.begin(), Fields.end(), [&](const auto& f) { return f.first == field.first; });
        if (it == Fields.end()) {
          Fields.emplace_back(std::string(field.first), field.second);
        } else {
          it->second += field.second;
        }
      }
    }
  };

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

  // Counts r among the rows directly under the metric's top row; false once they
  // would hold more events than the top row does.
  bool underTop(const DumpRow& r) {
    if (r.Count > top_count_ - under_top_) return false;
    under_top_ += r.Count;
    return true;
  }
  utils::Error notUnderTop(const DumpRow& r) const;

  // The parent of r is the deepest waiting row whose name and a "_" begin r's name,
  // that is not yet full (2.4 puts every event of a row into one child at each
  // level: children whose counts reach the parent's are all there is), and that
  // has no child of that value yet; else the metric's top row.
  utils::Status nested(const DumpRow& r, std::string_view top_value);

  // Drops the deepest waiting row, sending it when it had no children.
  utils::Status popFrame();

  utils::Status emit(const StatsMetric& m, std::span<const std::string_view> labels, uint64_t count, uint64_t sum,
                     const std::vector<std::pair<std::string_view, uint64_t>>& fields);

  // ascii: every label value is known to be ASCII. Every output's descriptor has
  // one label per group_by level, as StatsMetricsFor builds them, so such values
  // need no UTF-8 scan in NewConstMetric.
  utils::Status emit(const StatsMetric& m, std::span<const std::string_view> labels, uint64_t count, uint64_t sum,
                     const std::vector<std::pair<std::string_view, uint64_t>>& fields, bool ascii);

  const StatsCatalogue& catalogue_;
  SeriesWriter& out_;
  const StatsMetric* current_ = nullptr;
  std::string_view top_;     // the current metric's name
  uint64_t top_count_ = 0;   // its events
  uint64_t under_top_ = 0;   // the events of the rows directly under it so far
  bool empty_user_ = false;  // its empty label value reads "empty_user"
  SummedRow empty_user_row_;
  std::vector<Frame> frames_;
  DumpRow row_;  // the row being read, kept for its fields' room
};

}  // namespace mailgauge::metrics
