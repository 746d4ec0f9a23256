#pragma once
// The protobuf format: io.prometheus.client.MetricFamily messages, each after
// its length as a varint.

#include "platform/prom/format_writer.hpp"

namespace mailgauge::prom::detail {

const FormatWriter& DelimitedWriter();

}  // namespace mailgauge::prom::detail
