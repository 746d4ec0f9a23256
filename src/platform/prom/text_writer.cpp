/*
 * Renders metric samples in the text exposition format, one line each. Write puts the HELP and
 * TYPE lines before a family's first sample, then copies name, labels and value straight into the
 * encoder's buffer.
 */
#include "platform/prom/text_writer.hpp"

#include <cstring>

#include "platform/prom/encode.hpp"
#include "platform/prom/format.hpp"

namespace mailgauge::prom::detail {
namespace {

class Text final : public FormatWriter {
 public:
  void RenderLabels(std::string& b, const LabelsView& l) const override {
    if (l.size() == 0) return;
    b += '{';
    for (size_t k = 0; k < l.size(); ++k) {
      if (k) b += ',';
      b += l.Name(k);
      b += "=\"";
      AppendEscapedLabelValue(b, l.Value(k));
      b += '"';
    }
    b += '}';
  }

  bool Write(Encoder& out, const Gathered& g, size_t f, size_t begin, size_t end) const override {
    const std::string_view name = g.Name(f);
    // A family may come in several ranges, and only the one that starts at sample 0 carries the
    // header lines; a later range such as 500 to 900 writes samples alone.
    if (begin == 0) {
      std::string& h = out.Scratch();
      h.clear();
      h += "# HELP ";
      h += name;
      h += ' ';
      AppendEscapedHelp(h, g.Help(f));
      h += "\n# TYPE ";
      h += name;
      h += ' ';
      h += TextTypeName(g.Type(f));
      h += '\n';
      out.Append(h);
    }
    for (size_t i = begin; i < end; ++i) {
      const std::string_view l = out.LabelPart(g.LabelSetOf(f, i));
      // Room is asked for the whole line at once because the copies below check no bounds; the 2
      // is the space and the newline.
      char* p = out.Room(name.size() + l.size() + kMaxFloatText + 2);
      std::memcpy(p, name.data(), name.size());
      p += name.size();
      std::memcpy(p, l.data(), l.size());
      p += l.size();
      *p++ = ' ';
      p = WriteSampleValue(p, g.Value(f, i));
      *p++ = '\n';
      out.Commit(p);
      if (!out.Spill()) return false;
    }
    return out.Spill();
  }
};

}  // namespace

const FormatWriter& TextWriter() {
  static const Text kWriter;
  return kWriter;
}

}  // namespace mailgauge::prom::detail
