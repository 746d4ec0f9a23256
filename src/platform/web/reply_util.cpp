/*
 * Stateless helpers for building and checking HTTP/1.x messages: the date and reason text a reply
 * sends, and tests on field names, token lists, status codes and request lines. The text tests
 * work on the views they are given.
 */
#include "platform/web/reply_util.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/status.hpp>
#include <algorithm>
#include <cstdio>
#include <ctime>

#include "pkg/utils/ascii.hpp"

namespace mailgauge::web::detail {

namespace bhttp = boost::beast::http;

std::string HttpDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  // Fixed names: a process locale must not change the wire format.
  char buf[64];
  // tm_year counts from 1900 and tm_wday from Sunday as 0, hence the shifted year and a kDays that
  // starts with Sun.
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string ReasonPhrase(int status) {
  auto s = bhttp::int_to_status(static_cast<unsigned>(status));
  if (s == bhttp::status::unknown) return "status code " + std::to_string(status);
  return std::string(bhttp::obsolete_reason(s));
}

// all_of holds for an empty range, so the empty name needs its own check.
bool ValidFieldName(std::string_view n) { return !n.empty() && std::all_of(n.begin(), n.end(), utils::IsTokenChar); }

bool HasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && utils::IsBlank(item.front())) item.remove_prefix(1);
    while (!item.empty() && utils::IsBlank(item.back())) item.remove_suffix(1);
    if (boost::beast::iequals(item, token)) return true;
    // Stop at the last item: npos + 1 wraps to 0, so the list would never shrink.
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

bool BodyAllowed(int status) { return !((status >= 100 && status < 200) || status == 204 || status == 304); }

bool OtherMajorVersion(std::string_view data) {
  std::string_view line = data.substr(0, data.find("\r\n"));
  if (line.size() < 8) return false;
  // For GET / HTTP/2.0 the last eight bytes are the version, and its 2 gives true; HTTP/1.1 and
  // HTTP/x.1 give false.
  std::string_view v = line.substr(line.size() - 8);
  return v.starts_with("HTTP/") && utils::IsDigit(v[5]) && v[6] == '.' && utils::IsDigit(v[7]) && v[5] != '1';
}

}  // namespace mailgauge::web::detail
