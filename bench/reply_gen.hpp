#pragma once
// A synthetic reply of Dovecot's user statistics, for the benchmarks.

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

// The value fields of such a reply (every field but the label), in order.
std::vector<std::string> ReplyValues(std::string_view reply);

}  // namespace mailgauge::bench
