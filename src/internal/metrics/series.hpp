#pragma once
// The last step of every statistics source: values become series on the gather's
// sink, within the bound of series one exchange may send.

#include <cstdint>
#include <span>
#include <string_view>

#include "platform/prom/metric.hpp"
#include "pkg/utils/error.hpp"

namespace mailgauge::metrics {

// Help text of every statistics metric; Dovecot does not describe its columns.
inline constexpr std::string_view kStatsHelp = "Help text not provided by this exporter.";

// Sends series of one exchange to a sink and counts them. Owned by one exchange;
// not thread-safe. What was sent before an error stays sent.
class SeriesWriter {
 public:
  SeriesWriter(prom::MetricSink& sink, int64_t max_series)
      : sink_(sink), max_(max_series < 1 ? 1 : static_cast<uint64_t>(max_series)) {}

  // Sends one series; fails with "reply exceeds max_series: more than N series"
  // past the bound, or with the exposition's reason for a bad name or label value.
  utils::Status Send(const prom::Desc& desc, prom::ValueType type, double value,
                     std::span<const std::string_view> labels = {}) {
    bool checked = false;
    return send(desc, type, value, labels, checked);
  }

  // The series of one row of a reply, which all carry the row's label values (an
  // empty one may be sent under a name of its own): once one of them was accepted,
  // or the values are known to be ASCII, the others need no second UTF-8 scan of
  // their labels. Lives within the row; not thread-safe.
  class Row {
   public:
    explicit Row(SeriesWriter& out, bool labels_ascii = false) : out_(out), checked_(labels_ascii) {}
    utils::Status Send(const prom::Desc& desc, prom::ValueType type, double value,
                       std::span<const std::string_view> labels) {
      return out_.send(desc, type, value, labels, checked_);
    }

   private:
    SeriesWriter& out_;
    bool checked_;
  };

  uint64_t Sent() const { return sent_; }

 private:
  utils::Status send(const prom::Desc& desc, prom::ValueType type, double value,
                     std::span<const std::string_view> labels, bool& labels_checked);

  prom::MetricSink& sink_;
  uint64_t max_;
  uint64_t sent_ = 0;
};

}  // namespace mailgauge::metrics
