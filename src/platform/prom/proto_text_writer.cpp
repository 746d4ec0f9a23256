/*
 * Writes a metric family as protobuf text, either indented or on one line. One call covers the
 * samples from begin up to end, so a family may be spread over several calls: the one with begin 0
 * writes name, help and type, and the one that reaches the sample count writes the line end. Text
 * is built in the encoder's scratch string, one sample at a time, and a false from Spill ends the
 * call.
 */
#include "platform/prom/proto_text_writer.hpp"

#include "platform/prom/encode.hpp"
#include "platform/prom/format.hpp"

namespace mailgauge::prom::detail {
namespace {

// One layout for both forms: only separators and indentation differ. These
// forms are for people reading along, so each sample is written whole, labels
// included, rather than from label parts rendered once.
class ProtoText final : public FormatWriter {
 public:
  explicit ProtoText(bool compact) : compact_(compact) {}

  // Renders nothing, since Write reads the labels of each sample itself.
  void RenderLabels(std::string&, const LabelsView&) const override {}

  bool Write(Encoder& out, const Gathered& g, size_t f, size_t begin, size_t end) const override {
    const bool compact = compact_;
    std::string& b = out.Scratch();
    const std::string_view sep = compact ? " " : "\n";
    const std::string_view colon = compact ? ":" : ": ";
    const auto indent = [&](int level) {
      if (!compact) b.append(static_cast<size_t>(level) * 2, ' ');
    };
    if (begin == 0) {
      b.clear();
      b += "name";
      b += colon;
      AppendProtoTextString(b, g.Name(f));
      b += sep;
      b += "help";
      b += colon;
      AppendProtoTextString(b, g.Help(f));
      b += sep;
      b += "type";
      b += colon;
      b += ProtoTypeName(g.Type(f));
      out.Append(b);
    }
    // The message field that holds the value is named as the text format names the type.
    const std::string_view field = TextTypeName(g.Type(f));
    for (size_t i = begin; i < end; ++i) {
      b.clear();
      // The separator goes before each metric, so neither the header nor a metric ends with one
      // and the pieces join the same way across calls.
      b += sep;
      b += "metric";
      b += colon;
      b += '{';
      const LabelsView l = g.Labels(f, i);
      for (size_t k = 0; k < l.size(); ++k) {
        if (!compact) b += '\n';
        indent(1);
        b += "label";
        b += colon;
        b += '{';
        if (!compact) b += '\n';
        indent(2);
        b += "name";
        b += colon;
        AppendProtoTextString(b, l.Name(k));
        b += sep;
        indent(2);
        b += "value";
        b += colon;
        AppendProtoTextString(b, l.Value(k));
        if (!compact) b += '\n';
        indent(1);
        b += '}';
        // Compact labels need this space before the next item, as in label:{...} label:{...}; the
        // indented form gets its break from the newline that opens the next item.
        if (compact) b += ' ';
      }
      if (!compact) b += '\n';
      indent(1);
      b += field;
      b += colon;
      b += '{';
      if (!compact) b += '\n';
      indent(2);
      b += "value";
      b += colon;
      AppendProtoTextFloat(b, g.Value(f, i));
      if (!compact) b += '\n';
      indent(1);
      b += '}';
      if (!compact) b += '\n';
      b += '}';
      out.Append(b);
      if (!out.Spill()) return false;
    }
    // A family without samples gets its ending too, as begin and end are then both 0. The second
    // newline of the indented form leaves a blank line between families.
    if (end == g.SampleCount(f)) out.Append(compact ? "\n" : "\n\n");
    return out.Spill();
  }

 private:
  const bool compact_;
};

}  // namespace

const FormatWriter& ProtoTextWriter() {
  // Initialised once even when threads race here, and the reference stays valid for later calls;
  // the writer's only state is a constant flag, so sharing it needs no lock.
  static const ProtoText kWriter(false);
  return kWriter;
}

const FormatWriter& CompactTextWriter() {
  static const ProtoText kWriter(true);
  return kWriter;
}

}  // namespace mailgauge::prom::detail
