#include "internal/metrics/dump_row.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>

#include "internal/metrics/digits.hpp"
#include "pkg/utils/quote.hpp"

namespace mailgauge::metrics {
namespace {

constexpr size_t kShownName = 200;

// An unsigned decimal that fits 64 bits: digits only, at most 20 of them.
bool parseCount(std::string_view s, uint64_t& out) {
  if (s.empty() || s.size() > 20) return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

std::string ShownRowName(std::string_view name) {
  if (name.size() <= kShownName) return utils::Quote(name);
  return utils::Quote(name.substr(0, kShownName)) + "...";
}

namespace detail {

// One pass over the line. The name, the longest part, ends at the first TAB
// (memchr); the counts are read digit by digit up to their TAB, and the parts
// that are not read (field names, field counts) are only skipped.
utils::Status ParseDumpRowGeneral(std::string_view line, DumpRow& row) {
  std::array<std::string_view, 3> head;
  std::array<uint64_t, 3> head_value{};
  std::array<bool, 3> head_count{};
  row.Fields.clear();
  row.NameIsAscii = false;
  std::string_view field_name;
  const char* p = line.data();
  const char* const end = p + line.size();
  const auto* tab = static_cast<const char*>(std::memchr(p, '\t', line.size()));
  head[0] = std::string_view(p, static_cast<size_t>((tab == nullptr ? end : tab) - p));
  size_t n = 1;
  size_t slot = 2;  // of a field's name, count and sum (0, 1, 2); the event count and sum read as sums
  while (tab != nullptr) {
    p = tab + 1;
    const char* const start = p;
    uint64_t v = 0;
    bool digits = true;
    if (slot == 2) {
      ReadDigits(p, end, v);
      digits = p == end || *p == '\t';
    }
    while (p != end && *p != '\t') ++p;
    const std::string_view part(start, static_cast<size_t>(p - start));
    tab = p == end ? nullptr : p;
    // Up to 19 digits cannot overflow; 20 are read again, checked.
    auto is_count = [&] { return digits && (part.size() - 1 < 19 || parseCount(part, v)); };
    if (n < 3) {
      head[n] = part;
      head_count[n] = is_count();
      head_value[n] = v;
      if (n == 2) slot = 0;
    } else if (slot == 0) {
      field_name = part;
      slot = 1;
    } else if (slot == 1) {  // the field's count: not the event count (Dovecot leaves zero values out)
      slot = 2;
    } else {
      if (!is_count()) {
        return utils::Error(fmt::format("row {}: field {}: sum {} is not a count", ShownRowName(head[0]),
                                        utils::Quote(field_name), utils::Quote(part)));
      }
      row.Fields.emplace_back(field_name, v);
      slot = 0;
    }
    ++n;
  }
  if (n < 3 || (n - 3) % 3 != 0) {
    return utils::Error(
        fmt::format("row {} does not parse: {} TAB-separated values, not a name, count and sum "
                    "followed by name, count and sum per field",
                    ShownRowName(head[0]), n));
  }
  row.Name = head[0];
  if (row.Name.empty()) return utils::Error("row with an empty metric name");
  row.Count = head_value[1];
  row.Sum = head_value[2];
  if (!head_count[1] || !head_count[2]) {
    return utils::Error(fmt::format("row {}: count {} and sum {} are not counts", ShownRowName(row.Name),
                                    utils::Quote(head[1]), utils::Quote(head[2])));
  }
  return utils::Ok();
}

}  // namespace detail
}  // namespace mailgauge::metrics
