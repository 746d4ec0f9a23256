#pragma once
// A synthetic reply of Dovecot's user statistics, for the statistics peer and the benchmarks.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mailgauge::bench {

// Dovecot 2.3's user columns after the label column, in reply order.
extern const std::vector<std::string_view> kUserColumns;

// The whole reply to "EXPORT\tuser\n": a header, one row per user in no particular
// order, and the closing empty line. Values mix small integers, "%lu.%u" CPU times,
// fixed-point timestamps, large byte counts and exponent forms, as a busy host
// shows them. Deterministic for a given seed. columns is at most kUserColumns.size().
std::string MakeUserReply(size_t users, size_t columns, uint64_t seed = 1);

// The old-stats columns that Dovecot's newer statistics (with the shipped metric
// file) also give, in reply order: the same series from both sources.
extern const std::vector<std::string_view> kMatchedColumns;

// The same reply with exactly these columns (each one of kUserColumns).
std::string MakeUserReplyOf(size_t users, const std::vector<std::string_view>& columns, uint64_t seed = 1);

// The reply of Dovecot's stats-reader to "DUMP" with the given value fields (for
// example {"count", "sum"}), after its VERSION line: each shipped user metric
// (examples/dovecot/mailgauge-stats-2.4-user-failures.conf, scope user: the
// default file's and the failures) as its metric-wide row and one row per user, every user in every metric, so that it gives the series
// of kMatchedColumns for the same users as MakeUserReplyOf. Ends with the empty line.
std::string MakeStatsDump(size_t users, const std::vector<std::string>& fields, uint64_t seed = 1);

// The value fields of such a reply (every field but the label), in order.
std::vector<std::string> ReplyValues(std::string_view reply);

}  // namespace mailgauge::bench
