#pragma once
// The text exposition format, version 0.0.4.

#include "platform/prom/format_writer.hpp"

namespace mailgauge::prom::detail {

const FormatWriter& TextWriter();

}  // namespace mailgauge::prom::detail
