#pragma once
// One row of the statistics service's DUMP of count and sum: a metric's name, its
// events' count and duration sum, then each field's name, count and sum.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/metrics/digits.hpp"
#include "pkg/utils/ascii.hpp"
#include "pkg/utils/error.hpp"

namespace mailgauge::metrics {

// Views into the line it was read from; a field's count is not kept.
struct DumpRow {
  std::string_view Name;
  uint64_t Count = 0;
  uint64_t Sum = 0;
  std::vector<std::pair<std::string_view, uint64_t>> Fields;
  bool NameIsAscii = false;  // known to have no byte with its high bit set (false: not known)
};

// A row's name as messages show it: quoted, cut after 200 bytes (a user name can
// be long).
std::string ShownRowName(std::string_view name);

namespace detail {

// The general reading: any row, and what is wrong with one that does not parse.
utils::Status ParseDumpRowGeneral(std::string_view line, DumpRow& row);

// The digits at p up to a TAB or the end of the line, 1 to 19 of them (no
// overflow to check); p is left on the byte after them.
inline bool DigitsTo(const char*& p, const char* end, uint64_t& out) {
  const size_t n = ReadDigits(p, end, out);
  return n > 0 && n <= 19 && (p == end || *p == '\t');
}

// The tight pass: a row laid out as Dovecot writes it, else false. Inline, as it
// reads the bulk of every reply.
inline bool ParseDumpRowFast(std::string_view line, DumpRow& row) {
  const char* p = line.data();
  const char* const end = p + line.size();
  const auto* tab = static_cast<const char*>(std::memchr(p, '\t', line.size()));
  if (tab == nullptr || tab == p) return false;
  row.Name = std::string_view(p, static_cast<size_t>(tab - p));
  p = tab + 1;
  if (!DigitsTo(p, end, row.Count) || p == end) return false;
  ++p;
  if (!DigitsTo(p, end, row.Sum)) return false;
  row.Fields.clear();
  while (p != end) {  // on the TAB before a field's name
    const char* const name = ++p;
    while (p != end && *p != '\t') ++p;
    if (p == end) return false;
    const std::string_view field(name, static_cast<size_t>(p - name));
    ++p;
    while (p != end && *p != '\t') ++p;  // the field's count, not read
    if (p == end) return false;
    ++p;
    uint64_t sum = 0;
    if (!DigitsTo(p, end, sum)) return false;
    row.Fields.emplace_back(field, sum);
  }
  row.NameIsAscii = utils::AllAscii(row.Name);
  return true;
}

}  // namespace detail

// Reads a row, in one tight pass when it is laid out as Dovecot writes it (every
// value a decimal of 1 to 19 digits), else by the general reading. Both read a
// row alike.
inline utils::Status ParseDumpRow(std::string_view line, DumpRow& row) {
  if (detail::ParseDumpRowFast(line, row)) return utils::Ok();
  return detail::ParseDumpRowGeneral(line, row);
}

}  // namespace mailgauge::metrics
