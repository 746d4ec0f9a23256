#pragma once
// The protobuf text forms of io.prometheus.client.MetricFamily: one field a
// line, indented, or the compact form on one line a family.

#include "platform/prom/format_writer.hpp"

namespace mailgauge::prom::detail {

const FormatWriter& ProtoTextWriter();
const FormatWriter& CompactTextWriter();

}  // namespace mailgauge::prom::detail
