// The statistics value parser against glibc's strtod, which rounds correctly: on
// the accepted syntax (checked by a recognizer written from the grammar) both give
// the same double, bit for bit; everything else is refused with the expected text.
// Dovecot's seconds.microseconds columns are checked against exact arithmetic.

#include <locale.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "fuzz_check.hpp"
#include "internal/metrics/value_parser.hpp"
#include "pkg/utils/quote.hpp"

namespace {

using mailgauge::metrics::ParseSecondsMicros;
using mailgauge::metrics::ParseValue;
using mailgauge::utils::Quote;

bool digitOf(char c, bool hex) {
  return (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
}

// One or more digits with single underscores between them; after a base prefix an
// underscore may also come first.
bool digitRun(std::string_view s, size_t& i, bool hex, bool afterPrefix) {
  // The scan runs on a copy, and i moves only once a run is accepted. recognize relies on that:
  // for ".5" the integer run fails, i still points at the dot, and the fraction branch takes over.
  size_t j = i;
  if (afterPrefix && j < s.size() && s[j] == '_') ++j;
  if (j >= s.size() || !digitOf(s[j], hex)) return false;
  ++j;
  while (j < s.size()) {
    if (digitOf(s[j], hex)) {
      // An underscore is taken only together with the digit after it. "1_000" is consumed whole,
      // while "1__0" and "1_" stop at the first underscore; the unread rest then makes recognize
      // answer kBad.
      ++j;
    } else if (s[j] == '_' && j + 1 < s.size() && digitOf(s[j + 1], hex)) {
      j += 2;
    } else {
      break;
    }
  }
  i = j;
  return true;
}

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

enum class Form { kBad, kNumber, kInf, kNaN };

Form recognize(std::string_view s) {
  // NaN is compared before the sign is stripped, so "nan" in any case matches but "+nan" does not
  // and ends as kBad. Infinity is compared after stripping and may carry a sign.
  if (equalFold(s, "nan")) return Form::kNaN;
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  if (equalFold(body, "inf") || equalFold(body, "infinity")) return Form::kInf;

  size_t i = s.size() - body.size();
  // The prefix counts only when something follows it. A bare "0x" is read as the decimal 0 with an
  // "x" left over, which is kBad.
  const bool hex = i + 2 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X');
  if (hex) i += 2;
  if (digitRun(s, i, hex, hex)) {
    if (i < s.size() && s[i] == '.') {
      ++i;
      // The result is ignored on purpose: with integer digits present the fraction may be empty,
      // as in "5.". Without them the branch below insists on fraction digits, so "." alone is
      // refused.
      digitRun(s, i, hex, false);
    }
  } else if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digitRun(s, i, hex, false)) return Form::kBad;
  } else {
    return Form::kBad;
  }
  const char expLower = hex ? 'p' : 'e';
  // Setting bit 0x20 turns "E" into "e" and "P" into "p", so one comparison covers both cases.
  // Exponent digits are decimal even for a hex number, whose exponent is mandatory: "0x1.8p1" is
  // 3, "0x1.8" is kBad.
  if (i < s.size() && (s[i] | 0x20) == expLower) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digitRun(s, i, false, false)) return Form::kBad;
  } else if (hex) {
    return Form::kBad;
  }
  return i == s.size() ? Form::kNumber : Form::kBad;
}

double strtodC(const std::string& s, bool& overflow) {
  static const locale_t c = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  // strtod sets errno on failure but does not clear it on success, so an old ERANGE would
  // otherwise be taken for this call's.
  errno = 0;
  char* end = nullptr;
  const double v = ::strtod_l(s.c_str(), &end, c);
  if (*end != '\0') mailgauge::fuzz::Fail(__FILE__, __LINE__, "strtod reads the whole number", Quote(s));
  // ERANGE is also reported for underflow. Requiring an infinity keeps "1e-400" a number to be
  // compared, while "1e999" counts as out of range.
  overflow = errno == ERANGE && std::isinf(v);
  return v;
}

// Comparing bytes tells -0.0 from 0.0, which == would not.
bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void checkValue(std::string_view text) {
  const auto got = ParseValue(text);
  const std::string q = Quote(text);
  const std::string prefix = "strconv.ParseFloat: parsing " + q + ": ";
  switch (recognize(text)) {
    case Form::kBad:
      FUZZ_CHECK(!got.ok() && got.error().Text() == prefix + "invalid syntax", "{}: {}", q,
                 got.ok() ? fmt::format("read as {}", *got) : got.error().Text());
      return;
    case Form::kNaN:
      FUZZ_CHECK(got.ok() && std::isnan(*got), "{} is not NaN", q);
      return;
    case Form::kInf:
      FUZZ_CHECK(got.ok() && std::isinf(*got) && std::signbit(*got) == text.starts_with('-'), "{}: wrong infinity", q);
      return;
    case Form::kNumber:
      break;
  }
  // strtod stops at an underscore, so "1_000" is handed over as "1000". recognize has already
  // checked where the underscores stand.
  std::string clean;
  for (char c : text) {
    if (c != '_') clean += c;
  }
  bool overflow = false;
  const double want = strtodC(clean, overflow);
  if (overflow) {
    FUZZ_CHECK(!got.ok() && got.error().Text() == prefix + "value out of range", "{}: expected out of range, got {}", q,
               got.ok() ? fmt::format("{}", *got) : got.error().Text());
    return;
  }
  FUZZ_CHECK(got.ok() && sameBits(*got, want), "{}: expected {:a}, got {}", q, want,
             got.ok() ? fmt::format("{:a}", *got) : got.error().Text());
}

// "digits.digits" is seconds and unpadded microseconds; anything else reads as a value.
void checkSecondsMicros(std::string_view text) {
  const auto got = ParseSecondsMicros(text);
  const size_t dot = text.find('.');
  const auto allDigits = [](std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
  };
  // Both sides of the dot must be non-empty plain digits. "1.5" is then 1 second and 5
  // microseconds, 1.000005, whereas "12.", "-1.5" and "1_0.5" must give exactly what ParseValue
  // gives, error text included.
  if (dot == std::string_view::npos || !allDigits(text.substr(0, dot)) || !allDigits(text.substr(dot + 1))) {
    const auto plain = ParseValue(text);
    FUZZ_CHECK(
        got.ok() == plain.ok() && (got.ok() ? sameBits(*got, *plain) : got.error().Text() == plain.error().Text()),
        "{}: not read as a plain value", Quote(text));
    return;
  }
  bool secsOver = false, microsOver = false;
  const double secs = strtodC(std::string(text.substr(0, dot)), secsOver);
  const double micros = strtodC(std::string(text.substr(dot + 1)), microsOver);
  if (secsOver || microsOver) {
    FUZZ_CHECK(!got.ok(), "{}: out of range but read as {}", Quote(text), got.ok() ? *got : 0.0);
    return;
  }
  const long double want = static_cast<long double>(secs) + static_cast<long double>(micros) / 1e6L;
  FUZZ_CHECK(got.ok(), "{}: refused: {}", Quote(text), got.ok() ? "" : got.error().Text());
  const long double diff = std::fabs(static_cast<long double>(*got) - want);
  // The tolerance is relative, 2^-50 of the expected value or about 8.9e-16 for 1 second, because
  // the parser may round when it joins the parts. For an expected 0 it shrinks to nothing and the
  // result must be exactly 0.
  FUZZ_CHECK(diff <= std::fabs(want) * 0x1p-50L, "{}: expected {}, got {}", Quote(text), static_cast<double>(want),
             *got);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = mailgauge::fuzz::Text(data, size);
  checkValue(text);
  checkSecondsMicros(text);
  return 0;
}
