/*
 * Writes metric families as length-prefixed protobuf messages, by hand and without a protobuf
 * library. RenderLabels produces the label bytes of one set, which the Encoder keeps and Write
 * copies into each sample that carries the set. Protobuf puts a length before its content, so
 * sizes are computed first, and the size arithmetic must match the bytes written exactly. A
 * mismatch would make a reader lose its place in the stream.
 */
#include "platform/prom/delimited_writer.hpp"

#include <bit>
#include <cstdint>
#include <cstring>

#include "platform/prom/encode.hpp"

namespace mailgauge::prom::detail {
namespace {

// Wire types and field numbers of io.prometheus.client.
constexpr char kFamilyName = (1 << 3) | 2;
// A tag is the field number shifted left by three, plus the wire type: 0 for a varint, 1 for eight
// fixed bytes, 2 for length-prefixed bytes. Field numbers below 16 keep the tag to one byte, which
// fieldSize counts on.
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
    case ValueType::kCounter:
      return (3 << 3) | 2;
    case ValueType::kGauge:
      return (2 << 3) | 2;
    case ValueType::kUntyped:
      break;
  }
  return (5 << 3) | 2;
}

uint64_t protoType(ValueType t) {
  switch (t) {
    case ValueType::kCounter:
      return 0;
    case ValueType::kGauge:
      return 1;
    case ValueType::kUntyped:
      break;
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

// Seven bits per byte, lowest first, with the top bit set on all but the last: 300 becomes AC 02.
// varintSize must agree with this, and zero still takes one byte.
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

char* writeVarint(char* p, uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<char>(v);
  return p;
}

// Shifting gives the little-endian order protobuf wants whatever the host's own order: 1.0 ends in
// F0 3F.
char* writeFixedDouble(char* p, double v) {
  uint64_t bits = std::bit_cast<uint64_t>(v);
  for (int i = 0; i < 8; ++i) {
    *p++ = static_cast<char>(bits & 0xFF);
    bits >>= 8;
  }
  return p;
}

class Delimited final : public FormatWriter {
 public:
  void RenderLabels(std::string& b, const LabelsView& l) const override {
    for (size_t k = 0; k < l.size(); ++k) {
      b += kMetricLabel;
      // For a="b" both inner fields take 3 bytes, so the length is 6 and the whole label 8 bytes.
      appendVarint(b, fieldSize(l.Name(k).size()) + fieldSize(l.Value(k).size()));
      appendBytesField(b, kPairName, l.Name(k));
      appendBytesField(b, kPairValue, l.Value(k));
    }
  }

  bool Write(Encoder& out, const Gathered& g, size_t f, size_t begin, size_t end) const override {
    if (begin == 0) {
      // The length prefix comes first, so the family's size is worked out before
      // any of it is written.
      const size_t n = g.SampleCount(f);
      size_t size = fieldSize(g.Name(f).size()) + fieldSize(g.Help(f).size()) + 1 + varintSize(protoType(g.Type(f)));
      for (size_t i = 0; i < n; ++i) {
        // Counts all samples of the family, not just those up to end, since the prefix covers the
        // later ranges too. With 8 label bytes a metric is 8 + 11 = 19 bytes, and 21 with its own
        // tag and length.
        size += fieldSize(out.LabelPart(g.LabelSetOf(f, i)).size() + fieldSize(kValueMessageSize));
      }
      std::string& h = out.Scratch();
      h.clear();
      appendVarint(h, size);
      appendBytesField(h, kFamilyName, g.Name(f));
      appendBytesField(h, kFamilyHelp, g.Help(f));
      h += kFamilyType;
      appendVarint(h, protoType(g.Type(f)));
      out.Append(h);
    }
    const char tag = valueTag(g.Type(f));
    for (size_t i = begin; i < end; ++i) {
      const std::string_view l = out.LabelPart(g.LabelSetOf(f, i));
      const size_t metric_size = l.size() + fieldSize(kValueMessageSize);
      // An upper bound: one tag byte, at most 10 for a 64-bit varint, then the metric. Commit
      // takes the end really reached. The view l is used up before the next LabelPart, which may
      // render more sets and move the bytes.
      char* p = out.Room(1 + 10 + metric_size);
      *p++ = kFamilyMetric;
      p = writeVarint(p, metric_size);
      std::memcpy(p, l.data(), l.size());
      p += l.size();
      *p++ = tag;
      *p++ = static_cast<char>(kValueMessageSize);
      *p++ = kValueDouble;
      p = writeFixedDouble(p, g.Value(f, i));
      out.Commit(p);
      if (!out.Spill()) return false;
    }
    return out.Spill();
  }
};

}  // namespace

const FormatWriter& DelimitedWriter() {
  static const Delimited kWriter;
  return kWriter;
}

}  // namespace mailgauge::prom::detail
