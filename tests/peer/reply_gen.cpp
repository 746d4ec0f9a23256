/*
 * Builds tab-separated statistics replies from a seed, in two shapes, and pulls the values back
 * out of a reply. The user reply is a header followed by one row per user, each value drawn in a
 * form that appendValue picks by column name. The dump has no header: each metric gives a row of
 * its own and then one row per user, with the counts adding up. Both draw from a seeded Rng in a
 * fixed sequence of rows, so an added or removed draw changes the values after it.
 */
#include "reply_gen.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

namespace mailgauge::bench {

// The order matters beyond the header line, since MakeUserReply takes the first columns of this
// list: 23 columns end at auth_successes.
const std::vector<std::string_view> kUserColumns = {"reset_timestamp",  "last_update",       "num_logins",
                                                    "num_cmds",         "user_cpu",          "sys_cpu",
                                                    "clock_time",       "min_faults",        "maj_faults",
                                                    "vol_cs",           "invol_cs",          "disk_input",
                                                    "disk_output",      "read_count",        "read_bytes",
                                                    "write_count",      "write_bytes",       "mail_lookup_path",
                                                    "mail_lookup_attr", "mail_read_count",   "mail_read_bytes",
                                                    "mail_cache_hits",  "auth_successes",    "auth_master_successes",
                                                    "auth_failures",    "auth_db_tempfails", "auth_cache_hits",
                                                    "auth_cache_misses"};

const std::vector<std::string_view> kMatchedColumns = {
    "num_logins",    "num_cmds",          "user_cpu",        "sys_cpu",
    "min_faults",    "maj_faults",        "auth_successes",  "auth_master_successes",
    "auth_failures", "auth_db_tempfails", "auth_cache_hits", "auth_cache_misses"};

namespace {

// Holds nothing but a 64-bit state, so the sequence depends on the seed alone; the unsigned
// arithmetic is meant to wrap.
class Rng {
 public:
  explicit Rng(uint64_t seed) : s_(seed) {}
  uint64_t Next() {  // splitmix64
    uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Gives 0 to n - 1; n must not be 0, as it is the divisor.
  unsigned long long Below(unsigned long long n) { return Next() % n; }

 private:
  uint64_t s_;
};

constexpr std::array<std::string_view, 16> kFirst = {"anna",  "ben",  "clara", "david", "emma",  "felix",
                                                     "greta", "hans", "ida",   "jonas", "karin", "lukas",
                                                     "maria", "noah", "olga",  "paul"};
constexpr std::array<std::string_view, 4> kDomains = {"example.com", "example.org", "mail.test", "uni.test"};

void appendValue(std::string& out, std::string_view column, Rng& r) {
  char buf[64];
  int n = 0;
  if (column == "reset_timestamp") {
    // At most 1700086399, one second below the smallest last_update, so a row's reset always comes
    // before its update.
    n = std::snprintf(buf, sizeof buf, "%llu", 1700000000ull + r.Below(86400));
  } else if (column == "last_update") {
    // The fraction is padded to six digits: a draw of 250 prints as .000250, not .250.
    n = std::snprintf(buf, sizeof buf, "%llu.%06llu", 1700086400ull + r.Below(86400), r.Below(1000000));
  } else if (column == "user_cpu" || column == "sys_cpu" || column == "clock_time") {
    // Dovecot's "%lu.%u": unpadded microseconds.
    n = std::snprintf(buf, sizeof buf, "%llu.%llu", r.Below(4000), r.Below(1000000));
  } else if (column.ends_with("_bytes")) {
    n = std::snprintf(buf, sizeof buf, "%llu", r.Below(50'000'000'000ull));
  } else if (column.starts_with("disk_")) {
    // Exponent forms, as a statistics back end may print large counters.
    n = std::snprintf(buf, sizeof buf, "%.4ge+%02llu", 1.0 + static_cast<double>(r.Below(9000)) / 1000.0,
                      6 + r.Below(5));
  } else if (column.starts_with("auth_") && column != "auth_successes") {
    // Three draws in four give 0 and the rest 0 to 19, so these columns are mostly zero. The
    // second draw happens only in the nonzero case.
    n = std::snprintf(buf, sizeof buf, "%llu", r.Below(4) == 0 ? r.Below(20) : 0ull);
  } else if (column == "num_logins" || column == "auth_successes") {
    n = std::snprintf(buf, sizeof buf, "%llu", 1 + r.Below(500));
  } else {
    n = std::snprintf(buf, sizeof buf, "%llu", r.Below(2'000'000));
  }
  out.append(buf, static_cast<size_t>(n));
}

}  // namespace

std::string MakeUserReply(size_t users, size_t columns, uint64_t seed) {
  // Keeps the end iterator below inside the list: asking for 40 columns gives all 28.
  columns = std::min(columns, kUserColumns.size());
  return MakeUserReplyOf(users, {kUserColumns.begin(), kUserColumns.begin() + static_cast<std::ptrdiff_t>(columns)},
                         seed);
}

std::string MakeUserReplyOf(size_t users, const std::vector<std::string_view>& columns, uint64_t seed) {
  Rng r(seed);
  std::string out = "user";
  for (const auto column : columns) {
    out += '\t';
    out += column;
  }
  out += '\n';
  // Only an estimate, 40 bytes for the label and line end and 9 per column; a longer reply still
  // grows as needed.
  out.reserve(users * (40 + columns.size() * 9));
  for (size_t u = 0; u < users; ++u) {
    // Unique, and not in sorted order, as Dovecot's rows are not.
    out += kFirst[r.Below(kFirst.size())];
    // The row index makes the label unique even when first name and domain repeat, since no first
    // name contains a digit.
    out += std::to_string(u);
    out += '@';
    out += kDomains[r.Below(kDomains.size())];
    for (const auto column : columns) {
      out += '\t';
      appendValue(out, column, r);
    }
    out += '\n';
  }
  out += '\n';
  return out;
}

std::string MakeStatsDump(size_t users, const std::vector<std::string>& fields, uint64_t seed) {
  struct Metric {
    std::string_view name;
    std::vector<std::string_view> extra;  // the metric's own fields after duration
  };
  static const std::array<Metric, 8> kMetrics = {{
      {"mailgauge_logins", {}},
      {"mailgauge_master_logins", {}},
      {"mailgauge_auth_failures", {}},
      {"mailgauge_auth_tempfails", {}},
      {"mailgauge_auth_cache_hits", {}},
      {"mailgauge_auth_cache_misses", {}},
      {"mailgauge_commands", {}},
      {"mailgauge_sessions", {"utime", "stime", "minor_faults", "major_faults"}},
  }};
  // Distinct names of the shape MakeUserReplyOf gives.
  std::vector<std::string> names;
  names.reserve(users);
  // Names have a generator apart from the values, so a seed and user count give the same names
  // whatever fields are asked for.
  Rng pick(seed);
  for (size_t u = 0; u < users; ++u) {
    std::string n(kFirst[pick.Below(kFirst.size())]);
    n += std::to_string(u);
    n += '@';
    n += kDomains[pick.Below(kDomains.size())];
    names.push_back(std::move(n));
  }
  Rng r(seed + 1);
  char buf[32];
  // count: the value of a "count" field when given (a top row's, which counts
  // every event of the rows under it); *counted adds the one written.
  auto values = [&](std::string& out, const uint64_t* count, uint64_t* counted) {
    for (const auto& f : fields) {
      out += '\t';
      // Drawn even when *count replaces it on the next line. Other fields of a metric's own row
      // are independent draws, not sums of its users' rows.
      unsigned long long v = f == "count" ? 1 + r.Below(500) : r.Below(2'000'000);
      if (f == "count" && count != nullptr) v = *count;
      if (f == "count" && counted != nullptr) *counted += v;
      // snprintf runs while append's arguments are evaluated, so buf holds the digits before
      // append reads them; 32 bytes fit any 64-bit value.
      out.append(buf, static_cast<size_t>(std::snprintf(buf, sizeof buf, "%llu", v)));
    }
  };
  auto row = [&](std::string& out, const Metric& m, std::string_view user, const uint64_t* count, uint64_t* counted) {
    out += m.name;
    if (!user.empty()) {
      out += '_';
      out += user;
    }
    values(out, count, counted);
    // Each extra field repeats the whole set of requested values after its name. With {"count",
    // "sum"} a sessions row has 3 + 4 * 3 = 15 fields. The null pointers keep these counts out of
    // the metric's total.
    for (const auto extra : m.extra) {
      out += '\t';
      out += extra;
      values(out, nullptr, nullptr);
    }
    out += '\n';
  };
  std::string out;
  out.reserve(users * kMetrics.size() * (40 + fields.size() * 8));
  std::string users_rows;
  for (const auto& m : kMetrics) {
    users_rows.clear();
    uint64_t events = 0;
    for (const auto& n : names) row(users_rows, m, n, nullptr, &events);
    // The metric's row comes first in the output but needs the finished total, so the user rows
    // are made beforehand in users_rows. Users counting 3 and 5 give a metric row with count 8.
    row(out, m, {}, &events, nullptr);
    out += users_rows;
  }
  out += '\n';
  return out;
}

// Expects a header line and a newline at the end of every line, as MakeUserReplyOf writes them.
// The strings are copies and may outlive reply.
std::vector<std::string> ReplyValues(std::string_view reply) {
  std::vector<std::string> values;
  size_t pos = reply.find('\n') + 1;  // skip the header
  while (pos < reply.size()) {
    const size_t end = reply.find('\n', pos);
    const std::string_view line = reply.substr(pos, end - pos);
    pos = end + 1;
    if (line.empty()) break;
    size_t at = line.find('\t');
    while (at != std::string_view::npos) {
      const size_t next = line.find('\t', at + 1);
      // The last field has no tab after it, so npos goes in as the length and takes the rest of
      // the line. Two tabs in a row give an empty value, which keeps positions aligned.
      values.emplace_back(line.substr(at + 1, next == std::string_view::npos ? next : next - at - 1));
      at = next;
    }
  }
  return values;
}

}  // namespace mailgauge::bench
