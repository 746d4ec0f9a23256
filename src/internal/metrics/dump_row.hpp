#pragma once
// One row of the statistics service's DUMP of count and sum: a metric's name, its
// events' count and duration sum, then each field's name, count and sum.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// Reads a row, in one tight pass when it is laid out as Dovecot writes it (every
// value a decimal of 1 to 19 digits), else by a general reading that says what is
// wrong with a row that does not parse. Both read a row alike.
utils::Status ParseDumpRow(std::string_view line, DumpRow& row);

// A row's name as messages show it: quoted, cut after 200 bytes (a user name can
// be long).
std::string ShownRowName(std::string_view name);

namespace detail {
// The two readings, for the test that holds them alike.
utils::Status ParseDumpRowGeneral(std::string_view line, DumpRow& row);
bool ParseDumpRowFast(std::string_view line, DumpRow& row);
}  // namespace detail

}  // namespace mailgauge::metrics
