// Durations both ways: every nanosecond count prints to a text that reads back to
// the same count, and every text is read as an exact 128-bit reference reads it.

#include <cstring>
#include <optional>

#include "fuzz_check.hpp"
#include "pkg/utils/duration.hpp"
#include "pkg/utils/quote.hpp"

namespace {

using mailgauge::utils::Duration;
using mailgauge::utils::FormatDuration;
using mailgauge::utils::ParseDuration;
using u128 = unsigned __int128;

constexpr u128 kLimit = u128{1} << 63;

// kEdge: within rounding of the range limit, where either answer is right.
enum class Verdict { kOk, kInvalid, kMissingUnit, kUnknownUnit, kEdge };

struct Reference {
  Verdict verdict = Verdict::kOk;
  bool neg = false;
  u128 total = 0;  // nanoseconds, each fraction truncated on its own
  u128 slack = 0;  // the parser may round each fraction one either way
};

u128 unitOf(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return u128{60} * 1000000000;
  if (u == "h") return u128{3600} * 1000000000;
  return 0;
}

bool digit(char c) { return c >= '0' && c <= '9'; }

Reference reference(std::string_view s) {
  Reference r;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    r.neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return r;
  if (s.empty()) return {Verdict::kInvalid};
  while (!s.empty()) {
    if (!(s[0] == '.' || digit(s[0]))) return {Verdict::kInvalid};
    u128 whole = 0;
    bool big = false;
    size_t i = 0;
    for (; i < s.size() && digit(s[i]); ++i) {
      whole = whole * 10 + static_cast<unsigned>(s[i] - '0');
      if (whole > kLimit) {
        big = true;
        break;
      }
    }
    if (big) return {Verdict::kInvalid};
    const bool pre = i > 0;
    s.remove_prefix(i);
    // At most 24 fraction digits count: the rest is below a nanosecond of an hour.
    u128 frac = 0, scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      for (; j < s.size() && digit(s[j]); ++j) {
        if (j < 24) frac = frac * 10 + static_cast<unsigned>(s[j] - '0'), scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return {Verdict::kInvalid};
    size_t k = 0;
    while (k < s.size() && !(s[k] == '.' || digit(s[k]))) ++k;
    if (k == 0) return {Verdict::kMissingUnit};
    const u128 unit = unitOf(s.substr(0, k));
    s.remove_prefix(k);
    if (unit == 0) return {Verdict::kUnknownUnit};
    // Each part and the running sum must stay within 2^63, checked part by part.
    if (frac != 0) r.slack += 1;
    r.total += whole * unit + frac * unit / scale;
    if (r.total > kLimit + r.slack) return {Verdict::kInvalid};
    if (r.total + r.slack > kLimit) return {Verdict::kEdge};
  }
  return r;
}

void checkText(std::string_view text) {
  const auto got = ParseDuration(text);
  const Reference want = reference(text);
  const std::string q = mailgauge::utils::Quote(text);
  if (want.verdict == Verdict::kEdge) return;
  if (want.verdict != Verdict::kOk) {
    FUZZ_CHECK(!got.ok(), "{} read as {}ns, the reference refuses it", q, got.ok() ? got->count() : 0);
    const std::string& msg = got.error().Text();
    const char* prefix = want.verdict == Verdict::kMissingUnit   ? "time: missing unit in duration "
                         : want.verdict == Verdict::kUnknownUnit ? "time: unknown unit "
                                                                 : "time: invalid duration ";
    FUZZ_CHECK(msg.rfind(prefix, 0) == 0, "{}: error {}, expected it to begin with {}", q, msg, prefix);
    return;
  }
  const u128 limit = want.neg ? kLimit : kLimit - 1;
  if (want.total > limit + want.slack) {
    FUZZ_CHECK(!got.ok(), "{} is out of range but read as {}ns", q, got.ok() ? got->count() : 0);
    return;
  }
  if (want.total + want.slack > limit) return;  // too close to the edge to judge
  FUZZ_CHECK(got.ok(), "{} refused: {}", q, got.ok() ? "" : got.error().Text());
  // In 128 bits: the magnitude may be 2^63, and the slack may reach past the range.
  using i128 = __int128;
  const i128 expect = want.neg ? -static_cast<i128>(want.total) : static_cast<i128>(want.total);
  const i128 slack = static_cast<i128>(want.slack);
  FUZZ_CHECK(got->count() >= expect - slack && got->count() <= expect + slack, "{} read as {}ns, expected {}ns", q,
             got->count(), static_cast<double>(expect));

  // What was read prints to a text that reads back to it exactly.
  const std::string printed = FormatDuration(*got);
  const auto again = ParseDuration(printed);
  FUZZ_CHECK(again.ok() && *again == *got, "{}ns prints as {}, which does not read back", got->count(), printed);
}

void checkCount(int64_t n) {
  const std::string printed = FormatDuration(Duration(n));
  const auto back = ParseDuration(printed);
  FUZZ_CHECK(back.ok() && back->count() == n, "{}ns prints as {}, which reads back as {}", n, printed,
             back.ok() ? std::to_string(back->count()) : back.error().Text());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  checkText(mailgauge::fuzz::Text(data, size));
  if (size >= sizeof(int64_t)) {
    int64_t n = 0;
    std::memcpy(&n, data, sizeof n);
    checkCount(n);
  }
  return 0;
}
