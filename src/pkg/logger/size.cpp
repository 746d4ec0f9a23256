/*
 * Turns a human-written byte count into an integer. ParseSize splits the text into a leading run
 * of digits, points and commas and a trailing unit, has parseNumber convert the first part to a
 * double, then looks the lower-cased unit up in kUnits and multiplies. The number is checked
 * before the unit, so when both are bad the number's error is returned.
 */
#include "pkg/logger/size.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <string>
#include <utility>

#include "pkg/utils/ascii.hpp"
#include "pkg/utils/quote.hpp"

namespace mailgauge::logger {
namespace {

// The argument counts factors of 1000, not of 10: kPow10(2) is 1e6.
constexpr double kPow10(int n) {
  double v = 1;
  for (int i = 0; i < n; ++i) v *= 1000;
  return v;
}

// clang-format off
constexpr std::array<std::pair<std::string_view, double>, 26> kUnits{{
    {"", 1},           {"b", 1},
    {"k", kPow10(1)},  {"kb", kPow10(1)},  {"ki", 0x1p10},  {"kib", 0x1p10},
    {"m", kPow10(2)},  {"mb", kPow10(2)},  {"mi", 0x1p20},  {"mib", 0x1p20},
    {"g", kPow10(3)},  {"gb", kPow10(3)},  {"gi", 0x1p30},  {"gib", 0x1p30},
    {"t", kPow10(4)},  {"tb", kPow10(4)},  {"ti", 0x1p40},  {"tib", 0x1p40},
    {"p", kPow10(5)},  {"pb", kPow10(5)},  {"pi", 0x1p50},  {"pib", 0x1p50},
    {"e", kPow10(6)},  {"eb", kPow10(6)},  {"ei", 0x1p60},  {"eib", 0x1p60},
}};
// clang-format on

utils::Error numberError(std::string_view num, std::string_view why) {
  return utils::Error(fmt::format("strconv.ParseFloat: parsing {}: {}", utils::Quote(num), why));
}

// Decimal digits with at most one point and at least one digit, as the number part allows.
utils::Result<double> parseNumber(const std::string& num) {
  // Counts every byte that is not a point as a digit, which holds because ParseSize passes on
  // nothing else. Empty text and a lone "." have no digits and fail here.
  size_t digits = 0, points = 0;
  for (char c : num) (c == '.' ? points : digits)++;
  if (digits == 0 || points > 1) return numberError(num, "invalid syntax");
  double v = 0;
  const auto res = std::from_chars(num.data(), num.data() + num.size(), v);
  if (res.ec == std::errc::result_out_of_range) {
    // Digits only: an integer part that is not all zeros overflows, anything else underflows to 0.
    const auto point = num.find('.');
    // Without a point, find gives npos and substr keeps the whole text.
    if (num.substr(0, point).find_first_not_of('0') != std::string::npos) {
      return numberError(num, "value out of range");
    }
    return 0.0;
  }
  if (res.ec != std::errc() || res.ptr != num.data() + num.size()) return numberError(num, "invalid syntax");
  return v;
}

}  // namespace

utils::Result<uint64_t> ParseSize(std::string_view text) {
  size_t end = 0;
  while (end < text.size() && (utils::IsDigit(text[end]) || text[end] == '.' || text[end] == ',')) ++end;
  std::string num;
  for (char c : text.substr(0, end)) {
    if (c != ',') num += c;
  }
  auto value = parseNumber(num);
  if (!value) return value.error();

  std::string_view rest = text.substr(end);
  while (!rest.empty() && utils::IsSpace(rest.front())) rest.remove_prefix(1);
  while (!rest.empty() && utils::IsSpace(rest.back())) rest.remove_suffix(1);
  std::string unit(rest);
  for (char& c : unit) c = utils::ToLower(c);
  for (const auto& [name, mult] : kUnits) {
    if (name != unit) continue;
    const double bytes = *value * mult;
    // Must come before the cast, which is undefined for a double of 2^64 or more: "16eib" is
    // exactly 2^64 and is refused. Below that the cast drops any fraction of a byte, so "1.5b"
    // gives 1.
    if (bytes >= 0x1p64) return utils::Error(fmt::format("too large: {}", text));
    return static_cast<uint64_t>(bytes);
  }
  return utils::Error(fmt::format("unhandled size name: {}", unit));
}

}  // namespace mailgauge::logger
