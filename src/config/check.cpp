// The `dovecot:` block checked as a whole for what Dovecot or the exposition would
// refuse only later, at every scrape.

#include <arpa/inet.h>
#include <sys/un.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>

#include "config/decode.hpp"
#include "pkg/utils/ascii.hpp"
#include "pkg/utils/quote.hpp"

namespace mailgauge::config {
namespace {

// The common form of a refusal: the full key, the offending value in quotes, then the reason, for
// example invalid dovecot.scopes "foo": not a scope.
utils::Error invalid(std::string_view name, std::string_view value, std::string_view why) {
  return utils::Error(fmt::format("invalid {} {}: {}", name, utils::Quote(value), why));
}

// Guards the from_chars calls below, which stop at the first non-digit and still report success:
// "12ab" would read as 12. An empty string is refused too.
bool digitsOnly(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), utils::IsDigit); }

// <address>[/bits], IPv4 or IPv6, as Dovecot reads an ip= filter.
bool validRange(std::string_view s) {
  // Without a slash, find gives npos and substr(0, npos) takes the whole string as the address.
  const size_t slash = s.find('/');
  // Copied into a std::string because inet_pton needs a terminated C string, which a view into the
  // filter does not give.
  const std::string addr(s.substr(0, slash));
  // Sixteen bytes hold the larger IPv6 form. Only whether the parse succeeds matters; the bytes
  // are not read.
  std::array<unsigned char, 16> buf{};
  unsigned max_bits;
  if (inet_pton(AF_INET, addr.c_str(), buf.data()) == 1) {
    max_bits = 32;
  } else if (inet_pton(AF_INET6, addr.c_str(), buf.data()) == 1) {
    max_bits = 128;
  } else {
    return false;
  }
  if (slash == std::string_view::npos) return true;
  const std::string_view bits = s.substr(slash + 1);
  unsigned n = 0;
  if (!digitsOnly(bits) || bits.size() > 3) return false;
  std::from_chars(bits.data(), bits.data() + bits.size(), n);
  return n <= max_bits;
}

// Why Dovecot would not take this filter, or nothing when it would.
std::optional<std::string> filterProblem(std::string_view f) {
  // Comes before the kinds are told apart, because user= and domain= values are accepted below
  // with no other check.
  if (f.find_first_of("\t\r\n") != std::string_view::npos) {
    return "a TAB, CR or LF would break the request line";
  }
  if (f == "connected" || f.starts_with("user=") || f.starts_with("domain=")) return std::nullopt;
  if (f.starts_with("ip=")) {
    if (validRange(f.substr(3))) return std::nullopt;
    return "not an IPv4 or IPv6 address with an optional /bits";
  }
  if (f.starts_with("since=")) {
    const std::string_view t = f.substr(6);
    uint64_t v = 0;
    // The error code catches digits too large for 64 bits: 18446744073709551615 passes, one more
    // is out of range.
    if (digitsOnly(t) && std::from_chars(t.data(), t.data() + t.size(), v).ec == std::errc()) return std::nullopt;
    return "not a Unix time in whole seconds";
  }
  return "not a filter; use connected, user=<wildcard>, domain=<wildcard>, ip=<address>[/bits] or "
         "since=<unix time>";
}

// Returns the reason a scope is refused, or nothing when it is usable. session and command get
// reasons of their own, so that the operator learns why they cannot be exported. ip passes here
// and is refused later, by checkStats, for the statistics service.
std::optional<std::string> scopeProblem(std::string_view s) {
  if (s == "user" || s == "domain" || s == "ip" || s == "global") return std::nullopt;
  if (s == "session") return "its rows carry text columns (user, ip, service) that cannot be metric values";
  if (s == "command") return "its rows carry text columns (command name and arguments) that cannot be metric values";
  return "not a scope; use user, domain, ip or global";
}

bool validColumn(std::string_view c) {
  return !c.empty() && std::all_of(c.begin(), c.end(), [](char ch) {
    return utils::IsLetter(ch) || utils::IsDigit(ch) || ch == '_' || ch == ':';
  });
}

// A name Dovecot and the exposition both take: letters, digits and _.
bool validStatsName(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(),
                                   [](char ch) { return utils::IsLetter(ch) || utils::IsDigit(ch) || ch == '_'; });
}

// validStatsName comes first and refuses an empty string, so front() has a character to read.
// Prometheus reserves label names starting with __ for internal use.
bool validLabelName(std::string_view s) {
  return validStatsName(s) && !utils::IsDigit(s.front()) && !s.starts_with("__");
}

std::optional<utils::Error> duplicateIn(std::string_view key, const std::vector<std::string>& items) {
  for (size_t i = 0; i < items.size(); ++i) {
    // Searches only the items before i, so the first occurrence passes and the repeat is reported:
    // in a, b, a the error comes at i = 2.
    if (std::find(items.begin(), items.begin() + static_cast<long>(i), items[i]) !=
        items.begin() + static_cast<long>(i)) {
      return invalid(key, items[i], "listed twice");
    }
  }
  return std::nullopt;
}

// The statistics service's own rules: its scopes, no EXPORT filters, and metric
// names that leave every sub-metric row ("<name>_<value>") one owner.
utils::Status checkStats(const DovecotConfig& d) {
  // CheckDovecot has already refused unknown and repeated scopes, so ip is the only one left to
  // turn away.
  for (const auto& scope : d.Scopes) {
    if (scope == "ip") {
      return invalid("dovecot.scopes", scope,
                     "the statistics service has no per-IP metrics; use user, domain or global");
    }
  }
  if (!d.Filter.empty()) {
    return invalid("dovecot.filter", d.Filter.front(), "EXPORT filters apply to dovecot.service: old_stats only");
  }
  for (size_t i = 0; i < d.Metrics.size(); ++i) {
    const StatsMetricConfig& m = d.Metrics[i];
    if (!validStatsName(m.Name)) {
      return invalid("dovecot.metrics.name", m.Name, "a metric name holds only letters, digits and _");
    }
    // The bare name is refused as well, since its sub-metric rows would begin with mailgauge_.
    if (m.Name == "mailgauge" || m.Name.starts_with("mailgauge_")) {
      return invalid("dovecot.metrics.name", m.Name, "names starting with mailgauge_ are the shipped metrics' own");
    }
    // Compares with the whole list, not just the earlier items, because the shorter name may come
    // before or after the longer one. With imap_cmd and imap, i = 1 finds that imap_cmd starts
    // with "imap_" and refuses imap. Equal names are reported only from the later one.
    for (size_t k = 0; k < d.Metrics.size(); ++k) {
      const std::string& other = d.Metrics[k].Name;
      if (k < i && other == m.Name) return invalid("dovecot.metrics.name", m.Name, "listed twice");
      if (k != i && other.starts_with(m.Name + "_")) {
        return invalid("dovecot.metrics.name", m.Name,
                       fmt::format("a prefix of {} before a _: the rows of the two could not be told apart", other));
      }
    }
    for (const auto& g : m.GroupBy) {
      if (!validLabelName(g)) {
        return invalid("dovecot.metrics.group_by", g,
                       "a label name holds only letters, digits and _, starts with no digit and not with __");
      }
    }
    if (auto e = duplicateIn("dovecot.metrics.group_by", m.GroupBy)) return *e;
    for (const auto& f : m.Fields) {
      if (!validStatsName(f)) {
        return invalid("dovecot.metrics.fields", f, "a field name holds only letters, digits and _");
      }
    }
    if (auto e = duplicateIn("dovecot.metrics.fields", m.Fields)) return *e;
  }
  return utils::Ok();
}

}  // namespace

// Stops at the first problem, so the order here decides which error the operator sees. The service
// is settled first because the metrics rule and the final checks depend on it.
utils::Status CheckDovecot(const DovecotConfig& d) {
  if (d.Service != "old_stats" && d.Service != "stats") {
    return invalid("dovecot.service", d.Service,
                   "use old_stats (Dovecot 2.3's old statistics) or stats (the statistics service of 2.3 and 2.4)");
  }
  if (d.Service == "old_stats" && !d.Metrics.empty()) {
    return utils::Error(
        fmt::format("invalid dovecot.metrics [{}]: applies to dovecot.service: stats only", d.Metrics.front().Name));
  }
  if (d.Socket.empty()) return invalid("dovecot.socket", d.Socket, "the path must not be empty");
  // The limit includes room for the terminating null: where sun_path has 108 bytes, as on Linux,
  // 107 pass and 108 are refused.
  if (d.Socket.size() >= sizeof(sockaddr_un{}.sun_path)) {
    return invalid(
        "dovecot.socket", d.Socket,
        fmt::format("longer than {} bytes, the most a Unix socket path holds", sizeof(sockaddr_un{}.sun_path) - 1));
  }
  if (d.Scopes.empty()) return utils::Error("invalid dovecot.scopes []: name at least one of user, domain, ip, global");
  // Each scope is checked for its name and then for a repeat before the next one is looked at, so
  // the earliest bad item in the list is the one reported.
  for (size_t i = 0; i < d.Scopes.size(); ++i) {
    if (auto why = scopeProblem(d.Scopes[i])) return invalid("dovecot.scopes", d.Scopes[i], *why);
    if (std::find(d.Scopes.begin(), d.Scopes.begin() + static_cast<long>(i), d.Scopes[i]) !=
        d.Scopes.begin() + static_cast<long>(i)) {
      return invalid("dovecot.scopes", d.Scopes[i], "listed twice");
    }
  }
  for (const auto& f : d.Filter) {
    if (auto why = filterProblem(f)) return invalid("dovecot.filter", f, *why);
  }
  for (const auto& col : d.Columns) {
    if (!validColumn(col)) {
      return invalid("dovecot.columns", col, "a metric name holds only letters, digits, _ and :");
    }
  }
  if (d.Timeout <= utils::Duration::zero()) {
    return invalid("dovecot.timeout", utils::FormatDuration(d.Timeout), "must be more than zero");
  }
  // Zero does not mean "no limit" here, unlike max_concurrent_scrapes and max_scrape_memory in the
  // http block.
  if (d.MaxSeries < 1) return invalid("dovecot.max_series", std::to_string(d.MaxSeries), "must be at least 1");
  // Runs last, so checkStats can rely on the rules above and adds only what the statistics service
  // restricts further.
  if (d.Service == "stats") return checkStats(d);
  return utils::Ok();
}

}  // namespace mailgauge::config
