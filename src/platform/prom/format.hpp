#pragma once
// Number and string forms shared by the encoders and the gather error texts.
// Everything here is locale-independent and appends to a caller's buffer.

#include <string>
#include <string_view>

#include "platform/prom/metric.hpp"

namespace mailgauge::prom::detail {

// The shortest decimal that reads back to v, in the 'g' style: plain while the
// decimal exponent is in [-4, 6), else d.ddde±XX with at least two exponent digits;
// NaN, +Inf, -Inf.
void AppendShortestFloat(std::string& out, double v);

// A sample value of the text exposition: as above, but -0 is written "0".
void AppendSampleValue(std::string& out, double v);

// The longest text AppendShortestFloat and AppendSampleValue write.
inline constexpr size_t kMaxFloatText = 32;
// AppendShortestFloat and AppendSampleValue into a buffer of kMaxFloatText bytes;
// return the end of what they wrote.
char* WriteShortestFloat(char* p, double v);
char* WriteSampleValue(char* p, double v);
// WriteShortestFloat for finite non-zero v through the general conversion only,
// without the short path for whole numbers; for tests.
char* WriteShortestFloatGeneral(char* p, double v);

// A value in the protobuf text form: as AppendShortestFloat, but nan, inf, -inf.
void AppendProtoTextFloat(std::string& out, double v);

// HELP text of the text exposition: \ and line feed escaped.
void AppendEscapedHelp(std::string& out, std::string_view s);

// A label value of the text exposition: \, " and line feed escaped.
void AppendEscapedLabelValue(std::string& out, std::string_view s);

// A double-quoted string of the protobuf text form (bytes that are not UTF-8 and
// control characters as \xNN, C1 controls as \u00NN).
void AppendProtoTextString(std::string& out, std::string_view s);

// A descriptor as registration and gather errors show it:
// Desc{fqName: "x", help: "y", constLabels: {}, variableLabels: {a,b}}
std::string DescString(const Desc& d);

// "COUNTER", "GAUGE" or "UNTYPED".
std::string_view ProtoTypeName(ValueType t);
// "counter", "gauge" or "untyped".
std::string_view TextTypeName(ValueType t);

}  // namespace mailgauge::prom::detail
