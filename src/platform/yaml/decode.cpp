// Nodes decoded into settings, with YAML 1.1 scalar resolution (plain yes, 0x1F or
// ~ are a bool, an integer, a null), so a file means what YAML 1.1 says it means.

#include <locale.h>
#include <stdlib.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <optional>
#include <type_traits>
#include <variant>

#include "pkg/utils/ascii.hpp"
#include "pkg/utils/base64.hpp"
#include "pkg/utils/quote.hpp"
#include "platform/yaml/yaml.hpp"

namespace mailgauge::yaml {
namespace detail {
namespace {

constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";
const std::string kStrTag = "tag:yaml.org,2002:str";
const std::string kIntTag = "tag:yaml.org,2002:int";
const std::string kFloatTag = "tag:yaml.org,2002:float";
const std::string kBoolTag = "tag:yaml.org,2002:bool";
const std::string kNullTag = "tag:yaml.org,2002:null";
const std::string kTimestampTag = "tag:yaml.org,2002:timestamp";
const std::string kBinaryTag = "tag:yaml.org,2002:binary";
const std::string kSeqTag = "tag:yaml.org,2002:seq";
const std::string kMapTag = "tag:yaml.org,2002:map";
const std::string kMergeTag = "tag:yaml.org,2002:merge";

// Beyond this nesting of aliases and merges decoding stops rather than risk the stack.
constexpr int kMaxDepth = 1000;

std::string shortTag(std::string_view tag) {
  if (tag.starts_with(kTagPrefix)) return "!!" + std::string(tag.substr(kTagPrefix.size()));
  return std::string(tag);
}

struct Null {};
struct Timestamp {};
// A scalar's value once its type is known; std::string for texts (and undecodable tags).
using Value = std::variant<Null, std::string, bool, int64_t, uint64_t, double, Timestamp>;

struct Resolved {
  std::string Tag;
  detail::Value Value;
};

// Integers with the base taken from the prefix: optional sign, then 0x, 0o, 0b or a
// leading 0 (octal) prefix, or decimal digits.
std::optional<Value> parseInteger(std::string_view s) {
  bool neg = false;
  bool sign = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    sign = true;
    s.remove_prefix(1);
  }
  unsigned base = 10;
  if (s.size() > 1 && s[0] == '0') {
    const char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x' || p == 'o' || p == 'b') {
      base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (const char c : s) {
    unsigned d;
    if (utils::IsDigit(c)) {
      d = static_cast<unsigned>(c - '0');
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
      d = static_cast<unsigned>((c | 0x20) - 'a' + 10);
    } else {
      return std::nullopt;
    }
    if (d >= base) return std::nullopt;
    if (v > (std::numeric_limits<uint64_t>::max() - d) / base) return std::nullopt;
    v = v * base + d;
  }
  constexpr uint64_t kMaxInt = std::numeric_limits<int64_t>::max();
  if (neg) {
    if (v > kMaxInt + 1) return std::nullopt;
    return Value(static_cast<int64_t>(0 - v));
  }
  if (v <= kMaxInt) return Value(static_cast<int64_t>(v));
  if (sign) return std::nullopt;  // an unsigned number takes no sign
  return Value(v);
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool yamlStyleFloat(std::string_view s) {
  size_t i = 0;
  auto digits = [&] {
    const size_t from = i;
    while (i < s.size() && utils::IsDigit(s[i])) ++i;
    return i - from;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  } else {
    if (digits() == 0) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      digits();
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

// A number in yamlStyleFloat form; none when it overflows a double.
std::optional<double> parseFloat(const std::string& s) {
  // Read in the C locale: a decimal comma must not change what a file means.
  static const locale_t kCLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  errno = 0;
  const double v = strtod_l(s.c_str(), nullptr, kCLocale);
  if (errno == ERANGE && std::isinf(v)) return std::nullopt;
  return v;
}

// YAML timestamps: YYYY-M-D alone; YYYY-M-DTh:m:s[.fraction] with a zone, Z or
// +hh:mm / -hh:mm ("t" also separates); or YYYY-M-D h:m:s[.fraction] without one.
// Month, day and clock fields take one or two digits and must be in range.
bool isTimestamp(std::string_view s) {
  size_t i = 0;
  // One or two digits, within [lo, hi].
  auto num = [&](int lo, int hi, int& out) {
    if (i >= s.size() || !utils::IsDigit(s[i])) return false;
    out = s[i++] - '0';
    if (i < s.size() && utils::IsDigit(s[i])) out = out * 10 + (s[i++] - '0');
    return out >= lo && out <= hi;
  };
  auto lit = [&](char c) { return i < s.size() && s[i] == c && (++i, true); };
  if (s.size() < 5) return false;
  for (; i < 4; ++i) {
    if (!utils::IsDigit(s[i])) return false;
  }
  const int year = (s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0');
  int month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!lit('-') || !num(1, 12, month) || !lit('-') || !num(1, 31, day)) return false;
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  if (day > kDays[month - 1] || (month == 2 && day == 29 && !leap)) return false;
  if (i == s.size()) return true;
  const char sep = s[i++];
  if (sep != 'T' && sep != 't' && sep != ' ') return false;
  if (!num(0, 23, hour) || !lit(':') || !num(0, 59, minute) || !lit(':') || !num(0, 59, second)) {
    return false;
  }
  if (i + 1 < s.size() && (s[i] == '.' || s[i] == ',') && utils::IsDigit(s[i + 1])) {
    ++i;
    while (i < s.size() && utils::IsDigit(s[i])) ++i;
  }
  if (sep == ' ') return i == s.size();
  // The "T" forms need a zone: Z or an offset +hh:mm.
  if (lit('Z')) return i == s.size();
  if (!lit('+') && !lit('-')) return false;
  const std::string_view off = s.substr(i);
  return off.size() == 5 && utils::IsDigit(off[0]) && utils::IsDigit(off[1]) && off[2] == ':' &&
         utils::IsDigit(off[3]) && utils::IsDigit(off[4]);
}

// Base64 with padding, line breaks ignored.
std::optional<std::string> decodeBase64(std::string_view in) {
  std::string s;
  for (const char c : in) {
    if (c != '\n' && c != '\r') s += c;
  }
  return utils::DecodeBase64(s);
}

bool resolvableTag(const std::string& tag) {
  return tag.empty() || tag == kStrTag || tag == kBoolTag || tag == kIntTag || tag == kFloatTag || tag == kTimestampTag;
}

std::optional<Resolved> lookupWord(std::string_view in) {
  struct Word {
    std::string_view Text;
    const std::string* Tag;
    detail::Value Value;
  };
  static const Word kWords[] = {
      {"y", &kBoolTag, true},
      {"Y", &kBoolTag, true},
      {"yes", &kBoolTag, true},
      {"Yes", &kBoolTag, true},
      {"YES", &kBoolTag, true},
      {"true", &kBoolTag, true},
      {"True", &kBoolTag, true},
      {"TRUE", &kBoolTag, true},
      {"on", &kBoolTag, true},
      {"On", &kBoolTag, true},
      {"ON", &kBoolTag, true},
      {"n", &kBoolTag, false},
      {"N", &kBoolTag, false},
      {"no", &kBoolTag, false},
      {"No", &kBoolTag, false},
      {"NO", &kBoolTag, false},
      {"false", &kBoolTag, false},
      {"False", &kBoolTag, false},
      {"FALSE", &kBoolTag, false},
      {"off", &kBoolTag, false},
      {"Off", &kBoolTag, false},
      {"OFF", &kBoolTag, false},
      {"", &kNullTag, Null{}},
      {"~", &kNullTag, Null{}},
      {"null", &kNullTag, Null{}},
      {"Null", &kNullTag, Null{}},
      {"NULL", &kNullTag, Null{}},
      {".nan", &kFloatTag, std::nan("")},
      {".NaN", &kFloatTag, std::nan("")},
      {".NAN", &kFloatTag, std::nan("")},
  };
  for (const auto& w : kWords) {
    if (w.Text == in) return Resolved{*w.Tag, w.Value};
  }
  for (const char* sign : {"", "+", "-"}) {
    for (const char* inf : {".inf", ".Inf", ".INF"}) {
      if (in == std::string(sign) + inf) {
        const double v = std::numeric_limits<double>::infinity();
        return Resolved{kFloatTag, *sign == '-' ? -v : v};
      }
    }
  }
  return std::nullopt;
}

// The type and value of a scalar written with tag (empty for a plain one).
// Fails when an explicit tag contradicts the text.
utils::Result<Resolved> resolve(const std::string& tag, const std::string& in) {
  if (!resolvableTag(tag)) return Resolved{tag, in};
  Resolved r{kStrTag, in};
  // Only a few first characters can start anything but a text.
  const char first = in.empty() ? 'N' : in[0];
  const bool digit_or_sign = utils::IsDigit(first) || first == '+' || first == '-';
  const bool word = std::string_view("yYnNtTfFoO~").find(first) != std::string_view::npos;
  if ((digit_or_sign || word || first == '.' || in.empty()) && tag != kStrTag) {
    if (auto w = lookupWord(in)) {
      r = *w;
    } else if (first == '.') {
      if (yamlStyleFloat(in)) {
        if (auto f = parseFloat(in)) r = {kFloatTag, *f};
      }
    } else if (digit_or_sign) {
      std::string plain;
      for (const char c : in) {
        if (c != '_') plain += c;
      }
      if ((tag.empty() || tag == kTimestampTag) && isTimestamp(in)) {
        r = {kTimestampTag, Timestamp{}};
      } else if (auto i = parseInteger(plain)) {
        r = {kIntTag, *i};
      } else if (yamlStyleFloat(plain)) {
        if (auto f = parseFloat(plain)) r = {kFloatTag, *f};
      }
    }
  }
  if (tag.empty() || tag == r.Tag || tag == kStrTag) return r;
  if (tag == kFloatTag && r.Tag == kIntTag) {
    if (const auto* i = std::get_if<int64_t>(&r.Value)) return Resolved{kFloatTag, static_cast<double>(*i)};
  }
  return utils::Error("yaml: cannot decode " + shortTag(r.Tag) + " `" + in + "` as a " + shortTag(tag));
}

// The budget for values reached through aliases: generous for small documents,
// tight for huge ones, so a few lines cannot expand into billions of decodes.
double allowedAliasRatio(int64_t decode_count) {
  constexpr double kLow = 400000;
  constexpr double kHigh = 4000000;
  const auto n = static_cast<double>(decode_count);
  if (n <= kLow) return 0.99;
  if (n >= kHigh) return 0.10;
  return 0.99 - 0.89 * ((n - kLow) / (kHigh - kLow));
}

std::string_view typeName(const std::string&) { return "string"; }
std::string_view typeName(const int64_t&) { return "int64"; }
std::string_view typeName(const utils::Duration&) { return "time.Duration"; }
std::string_view typeName(const bool&) { return "bool"; }
std::string_view typeName(const std::vector<std::string>&) { return "[]string"; }
std::string_view typeName(const Record& r) { return r.TypeName(); }
std::string_view typeName(const RecordList& r) { return r.TypeName(); }

// Whether a float has an integer part that an int64 holds.
bool fitsInt64(double f) { return f >= -9223372036854775808.0 && f < 9223372036854775808.0; }

// Stores a resolved scalar into each kind of setting; false when it does not fit.
bool store(const Value& v, const Node& n, std::string& out) {
  if (const auto* s = std::get_if<std::string>(&v)) {
    out = *s;
  } else {
    out = n.Value;  // numbers, booleans and dates are texts as written
  }
  return true;
}

bool store(const Value& v, const Node&, int64_t& out) {
  if (const auto* i = std::get_if<int64_t>(&v)) {
    out = *i;
    return true;
  }
  if (const auto* u = std::get_if<uint64_t>(&v)) {
    if (*u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    out = static_cast<int64_t>(*u);
    return true;
  }
  if (const auto* f = std::get_if<double>(&v)) {
    if (!fitsInt64(*f)) return false;
    out = static_cast<int64_t>(*f);
    return true;
  }
  return false;
}

bool store(const Value& v, const Node& n, utils::Duration& out) {
  if (const auto* s = std::get_if<std::string>(&v)) {
    auto d = utils::ParseDuration(*s);
    if (!d.ok()) return false;
    out = *d;
    return true;
  }
  // A plain number counts nanoseconds.
  int64_t ns = 0;
  if (!store(v, n, ns)) return false;
  out = utils::Duration(ns);
  return true;
}

bool store(const Value& v, const Node&, bool& out) {
  if (const auto* b = std::get_if<bool>(&v)) {
    out = *b;
    return true;
  }
  return false;
}

bool store(const Value&, const Node&, Record&) { return false; }
// A lone scalar is not a list of one: the file says something else than it means.
bool store(const Value&, const Node&, std::vector<std::string>&) { return false; }
bool store(const Value&, const Node&, RecordList&) { return false; }

void reset(std::string& out) { out.clear(); }
void reset(int64_t& out) { out = 0; }
void reset(utils::Duration& out) { out = utils::Duration(0); }
void reset(bool& out) { out = false; }
void reset(Record& out) { out.Reset(); }
void reset(std::vector<std::string>& out) { out.clear(); }
void reset(RecordList& out) { out.Clear(); }

}  // namespace

void Decoder::fail(std::string text) {
  if (failed_) return;
  failed_ = true;
  fatal_ = "yaml: " + std::move(text);
}

void Decoder::terror(const Node& n, std::string_view tag, std::string_view type_name) {
  const std::string_view t = n.Tag.empty() ? tag : std::string_view(n.Tag);
  std::string value;
  if (t != kSeqTag && t != kMapTag) {
    if (utils::CountCodePoints(n.Value) > 10) {
      value = " `" + std::string(utils::PrefixCodePoints(n.Value, 7)) + "...`";
    } else {
      value = " `" + n.Value + "`";
    }
  }
  problems_.push_back({.Key = key_,
                       .Text = fmt::format("line {}: cannot unmarshal {}{}", n.Line, shortTag(t), value),
                       .Into = std::string(type_name)});
}

template <class Out>
bool Decoder::unmarshal(const Node& n, Out& out) {
  if (failed_) return false;
  ++decode_count_;
  if (alias_depth_ > 0) ++alias_count_;
  // Checked only while an alias is expanded: once one setting has spent the
  // budget, plain values of the settings after it still decode.
  if (alias_depth_ > 0 && alias_count_ > 100 && decode_count_ > 1000 &&
      static_cast<double>(alias_count_) / static_cast<double>(decode_count_) > allowedAliasRatio(decode_count_)) {
    fail("document contains excessive aliasing");
    return false;
  }
  if (depth_ >= kMaxDepth) {
    fail(fmt::format("exceeded max depth of {}", kMaxDepth));
    return false;
  }
  ++depth_;
  bool good = false;
  switch (n.Kind) {
    case Node::Kind::kAlias:
      good = alias(n, out);
      break;
    case Node::Kind::kScalar:
      good = scalar(n, out);
      break;
    case Node::Kind::kMapping:
      if constexpr (std::is_same_v<Out, Record>) {
        good = mappingStruct(n, out);
      } else {
        terror(n, kMapTag, typeName(out));
      }
      break;
    case Node::Kind::kSequence:
      if constexpr (std::is_same_v<Out, std::vector<std::string>> || std::is_same_v<Out, RecordList>) {
        good = sequence(n, out);
      } else {
        terror(n, kSeqTag, typeName(out));
      }
      break;
  }
  --depth_;
  return good;
}

template <class Out>
bool Decoder::alias(const Node& n, Out& out) {
  for (const Node* a : aliases_) {
    if (a == &n) {
      fail("anchor '" + n.Value + "' value contains itself");
      return false;
    }
  }
  aliases_.push_back(&n);
  ++alias_depth_;
  const bool good = unmarshal(doc_.At(n.Target), out);
  --alias_depth_;
  aliases_.pop_back();
  return good;
}

template <class Out>
bool Decoder::scalar(const Node& n, Out& out) {
  Resolved r;
  if (n.Tag.empty() && !n.Implicit) {
    r = {kStrTag, n.Value};  // quoted: always a text
  } else {
    auto res = resolve(n.Tag, n.Value);
    if (!res.ok()) {
      failed_ = true;
      fatal_ = res.error().Text();
      return false;
    }
    r = std::move(*res);
    if (r.Tag == kBinaryTag) {
      auto data = decodeBase64(std::get<std::string>(r.Value));
      if (!data) {
        fail("!!binary value contains invalid base64 data");
        return false;
      }
      r.Value = std::move(*data);
    }
  }
  if (std::holds_alternative<Null>(r.Value)) {
    reset(out);
    return true;
  }
  if (store(r.Value, n, out)) return true;
  terror(n, r.Tag, typeName(out));
  return false;
}

bool Decoder::sequence(const Node& n, std::vector<std::string>& out) {
  // The sequence replaces what was there; an item that cannot be a text is noted
  // and left empty, and the others still count.
  out.clear();
  out.reserve(n.Children.size());
  for (const size_t child : n.Children) {
    if (failed_) return false;
    unmarshal(doc_.At(child), out.emplace_back());
  }
  return true;
}

bool Decoder::sequence(const Node& n, RecordList& out) {
  out.Clear();
  for (const size_t child : n.Children) {
    if (failed_) return false;
    unmarshal(doc_.At(child), out.Append());
  }
  return true;
}

bool Decoder::mappingStruct(const Node& n, Record& out) {
  for (size_t i = 0; i + 1 < n.Children.size() && !failed_; i += 2) {
    const Node& key = doc_.At(n.Children[i]);
    const Node& value = doc_.At(n.Children[i + 1]);
    if (key.Kind == Node::Kind::kScalar && key.Value == "<<" && (key.Implicit || key.Tag == kMergeTag)) {
      merge(value, out);
      continue;
    }
    std::string name;
    if (!unmarshal(key, name)) continue;
    field(out, name, value);
  }
  return true;
}

void Decoder::field(Record& out, const std::string& name, const Node& value) {
  const size_t outer = key_.size();
  if (!key_.empty()) key_ += '.';
  key_ += name;
  out.Set(*this, name, value);  // keys of no setting are ignored
  // What stopped this setting stops no other: the decode goes on with the next key.
  if (failed_) {
    problems_.push_back({.Key = key_, .Text = std::move(fatal_), .Stopped = true});
    fatal_.clear();
    failed_ = false;
  }
  key_.resize(outer);
}

void Decoder::merge(const Node& n, Record& out) {
  auto is_map = [this](const Node& m) {
    return m.Kind == Node::Kind::kMapping ||
           (m.Kind == Node::Kind::kAlias && doc_.At(m.Target).Kind == Node::Kind::kMapping);
  };
  const char* const k_want_map = "map merge requires map or sequence of maps as the value";
  if (n.Kind == Node::Kind::kSequence) {
    // Earlier maps take precedence, so they are applied last.
    for (size_t i = n.Children.size(); i-- > 0 && !failed_;) {
      const Node& item = doc_.At(n.Children[i]);
      if (!is_map(item)) {
        fail(k_want_map);
        return;
      }
      unmarshal(item, out);
    }
    return;
  }
  if (!is_map(n)) {
    fail(k_want_map);
    return;
  }
  unmarshal(n, out);
}

bool Decoder::Decode(const Node& n, std::string& out) { return unmarshal(n, out); }
bool Decoder::Decode(const Node& n, int64_t& out) { return unmarshal(n, out); }
bool Decoder::Decode(const Node& n, utils::Duration& out) { return unmarshal(n, out); }
bool Decoder::Decode(const Node& n, bool& out) { return unmarshal(n, out); }
bool Decoder::Decode(const Node& n, std::vector<std::string>& out) { return unmarshal(n, out); }
bool Decoder::Decode(const Node& n, Record& out) { return unmarshal(n, out); }
bool Decoder::Decode(const Node& n, RecordList& out) { return unmarshal(n, out); }

std::vector<Problem> Decoder::Problems() const {
  std::vector<Problem> out = problems_;
  if (failed_) out.push_back({.Key = key_, .Text = fatal_, .Stopped = true});
  return out;
}

utils::Status Decoder::Finish() const { return Message(Problems()); }

}  // namespace detail

std::string Problem::Line() const {
  if (Into.empty()) return Text;
  return fmt::format("{} into {}", Text, Into);
}

utils::Status Message(const std::vector<Problem>& problems) {
  for (const Problem& p : problems) {
    if (p.Stopped) return utils::Error(p.Text);
  }
  if (problems.empty()) return utils::Ok();
  std::string text = "yaml: unmarshal errors:";
  for (const Problem& p : problems) {
    text += "\n  ";
    text += p.Line();
  }
  return utils::Error(std::move(text));
}

std::string OneLine(std::string_view decode_error) {
  std::string out;
  out.reserve(decode_error.size());
  for (size_t i = 0; i < decode_error.size();) {
    if (decode_error.substr(i, 3) == "\n  ") {
      out += ' ';
      i += 3;
    } else {
      out += decode_error[i++];
    }
  }
  return out;
}

}  // namespace mailgauge::yaml
