#include "platform/prom/encode.hpp"

#include <bit>
#include <cstring>

#include "platform/prom/format.hpp"

namespace mailgauge::prom::detail {
namespace {

// Wire types and field numbers of io.prometheus.client.
constexpr char kFamilyName = (1 << 3) | 2;
constexpr char kFamilyHelp = (2 << 3) | 2;
constexpr char kFamilyType = (3 << 3) | 0;
constexpr char kFamilyMetric = (4 << 3) | 2;
constexpr char kMetricLabel = (1 << 3) | 2;
constexpr char kPairName = (1 << 3) | 2;
constexpr char kPairValue = (2 << 3) | 2;
constexpr char kValueDouble = (1 << 3) | 1;
constexpr size_t kValueMessageSize = 1 + 8;  // tag and fixed64

char valueTag(ValueType t) {
  switch (t) {
    case ValueType::kCounter: return (3 << 3) | 2;
    case ValueType::kGauge: return (2 << 3) | 2;
    case ValueType::kUntyped: break;
  }
  return (5 << 3) | 2;
}

uint64_t protoType(ValueType t) {
  switch (t) {
    case ValueType::kCounter: return 0;
    case ValueType::kGauge: return 1;
    case ValueType::kUntyped: break;
  }
  return 3;
}

size_t varintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

void appendVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

size_t fieldSize(size_t len) { return 1 + varintSize(len) + len; }

void appendBytesField(std::string& out, char tag, std::string_view s) {
  out += tag;
  appendVarint(out, s.size());
  out.append(s);
}

size_t labelPairSize(const LabelsView& l, size_t k) {
  return fieldSize(l.Name(k).size()) + fieldSize(l.Value(k).size());
}

size_t metricSize(const LabelsView& l) {
  size_t n = fieldSize(kValueMessageSize);
  for (size_t k = 0; k < l.size(); ++k) n += fieldSize(labelPairSize(l, k));
  return n;
}

void appendFixedDouble(std::string& out, double v) {
  uint64_t bits = std::bit_cast<uint64_t>(v);
  char b[8];
  for (char& c : b) {
    c = static_cast<char>(bits & 0xFF);
    bits >>= 8;
  }
  out.append(b, 8);
}

bool encodeDelimited(const Gathered& g, size_t f, ChunkBuffer& out) {
  const size_t n = g.SampleCount(f);
  // The length prefix comes first, so the family's size is worked out before
  // any of it is written.
  size_t size = fieldSize(g.Name(f).size()) + fieldSize(g.Help(f).size()) + 1 + varintSize(protoType(g.Type(f)));
  for (size_t i = 0; i < n; ++i) size += fieldSize(metricSize(g.Labels(f, i)));
  std::string& b = out.Buf();
  appendVarint(b, size);
  appendBytesField(b, kFamilyName, g.Name(f));
  appendBytesField(b, kFamilyHelp, g.Help(f));
  b += kFamilyType;
  appendVarint(b, protoType(g.Type(f)));
  const char tag = valueTag(g.Type(f));
  for (size_t i = 0; i < n; ++i) {
    const LabelsView l = g.Labels(f, i);
    b += kFamilyMetric;
    appendVarint(b, metricSize(l));
    for (size_t k = 0; k < l.size(); ++k) {
      b += kMetricLabel;
      appendVarint(b, labelPairSize(l, k));
      appendBytesField(b, kPairName, l.Name(k));
      appendBytesField(b, kPairValue, l.Value(k));
    }
    b += tag;
    b += static_cast<char>(kValueMessageSize);
    b += kValueDouble;
    appendFixedDouble(b, g.Value(f, i));
    if (!out.Spill()) return false;
  }
  return out.Spill();
}

bool encodeText(const Gathered& g, size_t f, ChunkBuffer& out) {
  std::string& b = out.Buf();
  const std::string_view name = g.Name(f);
  b += "# HELP ";
  b += name;
  b += ' ';
  AppendEscapedHelp(b, g.Help(f));
  b += "\n# TYPE ";
  b += name;
  b += ' ';
  b += TextTypeName(g.Type(f));
  b += '\n';
  const size_t n = g.SampleCount(f);
  for (size_t i = 0; i < n; ++i) {
    b += name;
    const LabelsView l = g.Labels(f, i);
    if (l.size() > 0) {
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
    b += ' ';
    AppendSampleValue(b, g.Value(f, i));
    b += '\n';
    if (!out.Spill()) return false;
  }
  return out.Spill();
}

std::string_view valueField(ValueType t) {
  switch (t) {
    case ValueType::kCounter: return "counter";
    case ValueType::kGauge: return "gauge";
    case ValueType::kUntyped: break;
  }
  return "untyped";
}

bool encodeProtoText(const Gathered& g, size_t f, ChunkBuffer& out, bool compact) {
  std::string& b = out.Buf();
  // One layout for both forms: only separators and indentation differ.
  const std::string_view sep = compact ? " " : "\n";
  const std::string_view colon = compact ? ":" : ": ";
  const auto indent = [&](int level) {
    if (!compact) b.append(static_cast<size_t>(level) * 2, ' ');
  };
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
  const std::string_view field = valueField(g.Type(f));
  const size_t n = g.SampleCount(f);
  for (size_t i = 0; i < n; ++i) {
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
    if (!out.Spill()) return false;
  }
  b += compact ? "\n" : "\n\n";
  return out.Spill();
}

class StringSink final : public ByteSink {
 public:
  explicit StringSink(std::string& s) : s_(s) {}
  bool Write(std::string_view data) override {
    s_.append(data);
    return true;
  }
  bool Close() override { return true; }

 private:
  std::string& s_;
};

}  // namespace

bool EncodeFamily(Format format, const Gathered& g, size_t f, ChunkBuffer& out) {
  switch (format) {
    case Format::kProtoDelimited: return encodeDelimited(g, f, out);
    case Format::kProtoText: return encodeProtoText(g, f, out, false);
    case Format::kProtoCompact: return encodeProtoText(g, f, out, true);
    case Format::kText: break;
  }
  return encodeText(g, f, out);
}

std::string EncodeAll(Format format, const Gathered& g) {
  std::string s;
  StringSink sink(s);
  ChunkBuffer out(sink);
  for (size_t f = 0; f < g.FamilyCount(); ++f) EncodeFamily(format, g, f, out);
  out.Flush();
  return s;
}

}  // namespace mailgauge::prom::detail
