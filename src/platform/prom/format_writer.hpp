#pragma once
// What the writer of one exposition format does. Each format has a file of its
// own (text_writer, delimited_writer, proto_text_writer) and a row in the
// negotiation table that names it; the encoder around it does the buffering and
// cuts families into ranges.

#include <cstddef>
#include <string>

#include "platform/prom/gather.hpp"

namespace mailgauge::prom::detail {

class Encoder;

// Writes one format. Holds no state, so one instance serves every reply and
// thread at once.
class FormatWriter {
 public:
  virtual ~FormatWriter() = default;
  // Appends to out the part that stands for labels in every sample carrying
  // them: the encoder renders it once per label set and hands it back through
  // Encoder::LabelPart. A format that writes its samples whole appends nothing.
  virtual void RenderLabels(std::string& out, const LabelsView& labels) const = 0;
  // Writes samples [begin, end) of family f to out, with what precedes the
  // family's first sample when begin is 0 and what follows its last when end is
  // its sample count, so that consecutive ranges give the whole family. False
  // once the sink stopped taking bytes.
  virtual bool Write(Encoder& out, const Gathered& g, size_t f, size_t begin, size_t end) const = 0;
};

}  // namespace mailgauge::prom::detail
