/*
 * Reads a reply's rows one by one and sends each as series once its place under the current metric
 * is known. A top row selects the metric and its total; the sub-metric rows after it are checked
 * against that total. With one group_by level they go out at once, apart from the summed
 * empty-user rows, while deeper levels wait in frames_ until a later row shows whether they have
 * children. Waiting rows are sent using current_, so they must be flushed before another metric's
 * top row replaces it, and again at the reply's empty line.
 */
#include "internal/metrics/dump_tree.hpp"

#include <fmt/format.h>

#include <array>

#include "pkg/utils/ascii.hpp"
#include "pkg/utils/quote.hpp"

namespace mailgauge::metrics {
namespace {

constexpr std::string_view kEmptyUser = "empty_user";

}  // namespace

utils::Status DumpTree::ReadRows(LineReader& lines) {
  while (auto line = lines.Next()) {
    if (line->empty()) {
      // An empty line cut off by the end of the stream does not count as the reply's end.
      if (lines.Unterminated()) break;
      return Flush();
    }
    // A row cut off by the end of the stream may end in a cut number.
    if (lines.Unterminated()) break;
    if (auto st = ParseDumpRow(*line, row_); !st.ok()) return st;
    if (auto st = OnRow(row_); !st.ok()) return st;
  }
  // The reader's own error says more than the general message below, so it goes first.
  if (lines.Err()) return *lines.Err();
  return utils::Error("the reply ended before its empty line");
}

utils::Status DumpTree::OnRow(const DumpRow& r) {
  if (current_ != nullptr && r.Name.size() > top_.size() && r.Name.starts_with(top_) && r.Name[top_.size()] == '_') {
    if (current_->Depth == 0) {
      return utils::Error(
          fmt::format("row {}: metric {} is read without group_by, yet Dovecot sent sub-metric rows; "
                      "set its group_by in dovecot.metrics",
                      ShownRowName(r.Name), utils::Quote(top_)));
    }
    const std::string_view value = r.Name.substr(top_.size() + 1);
    if (current_->Depth == 1) {
      // With a top row of 10 events and 7 already counted under it, a row of 4 is refused, as only
      // 3 are left. Empty-user rows pass this check too, before they are summed.
      if (!underTop(r)) return notUnderTop(r);
      // Dovecot's empty name and the name "empty_user" are one series: their
      // counts are added here, exactly, and sent once the metric's rows end.
      if (empty_user_ && (value.empty() || value == kEmptyUser)) {
        empty_user_row_.Add(r);
        return utils::Ok();
      }
      std::array<std::string_view, 1> labels{value};
      // The value is a piece of the name, so an ASCII name proves it ASCII; otherwise emit scans
      // the value itself.
      if (r.NameIsAscii) return emit(*current_, labels, r.Count, r.Sum, r.Fields, true);
      return emit(*current_, labels, r.Count, r.Sum, r.Fields);
    }
    return nested(r, value);
  }
  if (auto st = Flush(); !st.ok()) return st;
  if (const StatsMetric* m = catalogue_.Find(r.Name); m != nullptr) {
    current_ = m;
    // Taken from the catalogue's entry and not from r.Name, which is a view into a line that later
    // reads move past.
    top_ = current_->Name;
    top_count_ = r.Count;
    under_top_ = 0;
    empty_user_ = std::any_of(current_->Outputs.begin(), current_->Outputs.end(),
                              [](const StatsOutput& o) { return o.EmptyAsEmptyUser; });
    // Without group_by the top row is itself the series; with it, the row only sets the bound for
    // the rows below.
    if (current_->Depth == 0) return emit(*current_, {}, r.Count, r.Sum, r.Fields);
    return utils::Ok();
  }
  current_ = nullptr;
  // The row is refused either way; this loop only picks the clearer message. For "a_b_c" it looks
  // up "a", then "a_b".
  for (size_t at = r.Name.find('_'); at != std::string_view::npos; at = r.Name.find('_', at + 1)) {
    if (catalogue_.Find(r.Name.substr(0, at)) != nullptr) {
      return utils::Error(fmt::format("row {} came before the row of its metric {}", ShownRowName(r.Name),
                                      utils::Quote(r.Name.substr(0, at))));
    }
  }
  return utils::Error(
      fmt::format("row {}: no metric of the shipped configuration or of dovecot.metrics explains "
                  "this name; name its metric in dovecot.metrics",
                  ShownRowName(r.Name)));
}

utils::Status DumpTree::Flush() {
  while (!frames_.empty()) {
    if (auto st = popFrame(); !st.ok()) return st;
  }
  if (empty_user_row_.Rows > 0) {
    const std::array<std::string_view, 1> labels{kEmptyUser};
    std::vector<std::pair<std::string_view, uint64_t>> fields;
    for (const auto& [name, sum] : empty_user_row_.Fields) fields.emplace_back(name, sum);
    auto st = emit(*current_, labels, empty_user_row_.Count, empty_user_row_.Sum, fields, true);
    // Cleared only after the send, because fields holds views into this row's strings.
    empty_user_row_ = {};
    return st;
  }
  return utils::Ok();
}

utils::Error DumpTree::notUnderTop(const DumpRow& r) const {
  return utils::Error(
      fmt::format("row {} does not belong to metric {}: with it the rows under the metric count more events than its "
                  "{}; it is likely a Dovecot metric missing from dovecot.metrics, or a group_by in dovecot.metrics "
                  "with fewer fields than Dovecot's",
                  ShownRowName(r.Name), utils::Quote(top_), top_count_));
}

// Example with two levels: top row m has 10 events, then come m_a with 6 and m_a_x with 6. m_a
// waits as a frame, and m_a_x goes out with labels "a" and "x". A following m_a_z with 1 event
// finds m_a full, so it is read as value "a_z" directly under m.
utils::Status DumpTree::nested(const DumpRow& r, std::string_view top_value) {
  const size_t depth = current_->Depth;
  size_t parent = frames_.size();  // frames_.size(): the top row
  std::string_view value = top_value;
  for (size_t i = frames_.size(); i-- > 0;) {
    const Frame& f = frames_[i];
    if (i + 1 >= depth) continue;  // at the deepest level: no children
    if (r.Name.size() <= f.Name.size() || !r.Name.starts_with(f.Name) || r.Name[f.Name.size()] != '_') continue;
    // A waiting row with a count of 0 is never taken as full.
    if (f.Count > 0 && f.ChildCount >= f.Count) continue;
    const std::string_view v = r.Name.substr(f.Name.size() + 1);
    if (std::find(f.ChildValues.begin(), f.ChildValues.end(), v) != f.ChildValues.end()) continue;
    parent = i;
    value = v;
    break;
  }
  // The number of waiting rows that stay: the parent and those above it, or none under the top
  // row.
  const size_t keep = parent == frames_.size() ? 0 : parent + 1;
  if (keep == 0) {
    if (!underTop(r)) return notUnderTop(r);
  }
  // Rows come depth first, so whatever lies below the new row's parent can get no more children.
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
  // Copies the name, value and field names, since r's views last no longer than its line while the
  // frame outlives it.
  Frame f{std::string(r.Name), std::string(value), r.Count, r.Sum, {}, 0, {}};
  for (const auto& [name, sum] : r.Fields) f.Fields.emplace_back(std::string(name), sum);
  frames_.push_back(std::move(f));
  return utils::Ok();
}

utils::Status DumpTree::popFrame() {
  const Frame& f = frames_.back();
  utils::Status st;
  if (f.ChildValues.empty()) {
    std::vector<std::string_view> labels;
    for (const auto& g : frames_) labels.push_back(g.Value);
    // frames_ stays shorter than Depth, so this only pads: with three levels, a childless "a", "b"
    // is sent as "a", "b", "".
    labels.resize(current_->Depth, std::string_view());
    std::vector<std::pair<std::string_view, uint64_t>> fields;
    for (const auto& [name, sum] : f.Fields) fields.emplace_back(name, sum);
    st = emit(*current_, labels, f.Count, f.Sum, fields);
  }
  // Popped last, as f and the labels refer to the frame's strings; it goes even when the send
  // failed, so Flush's loop moves on.
  frames_.pop_back();
  return st;
}

utils::Status DumpTree::emit(const StatsMetric& m, std::span<const std::string_view> labels, uint64_t count,
                             uint64_t sum, const std::vector<std::pair<std::string_view, uint64_t>>& fields) {
  return emit(m, labels, count, sum, fields, std::all_of(labels.begin(), labels.end(), utils::AllAscii));
}

utils::Status DumpTree::emit(const StatsMetric& m, std::span<const std::string_view> labels, uint64_t count,
                             uint64_t sum, const std::vector<std::pair<std::string_view, uint64_t>>& fields,
                             bool ascii) {
  SeriesWriter::Row row(out_, ascii);
  std::array<std::string_view, 1> renamed;
  for (const StatsOutput& o : m.Outputs) {
    double v = 0;
    switch (o.Value) {
      case StatsValue::kCount:
        // Exact up to 2^53; larger counts round to the nearest double.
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
    if (auto st = row.Send(o.Desc, o.Type, v, values); !st.ok()) return st;
  }
  return utils::Ok();
}

}  // namespace mailgauge::metrics
