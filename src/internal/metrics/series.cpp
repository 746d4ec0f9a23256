/*
 * Counts each series against the exchange's bound and hands it to the sink, with full validation
 * until the row's labels have been accepted.
 */
#include "internal/metrics/series.hpp"

#include <fmt/format.h>

namespace mailgauge::metrics {

utils::Status SeriesWriter::send(const prom::Desc& desc, prom::ValueType type, double value,
                                 std::span<const std::string_view> labels, bool& labels_checked) {
  // Counted before validation, so a rejected series uses up a place too.
  if (++sent_ > max_) return utils::Error(fmt::format("reply exceeds max_series: more than {} series", max_));
  if (labels_checked && !desc.Err()) {
    sink_.Send(prom::ConstMetric{&desc, type, value, labels});
    return utils::Ok();
  }
  auto m = prom::NewConstMetric(desc, type, value, labels);
  if (!m.ok()) return m.error();
  labels_checked = true;
  sink_.Send(*m);
  return utils::Ok();
}

}  // namespace mailgauge::metrics
