// Statistics replies of both layouts through the real line reader and parser.
//
// Input: one control byte (bit 0: the "global" scope, else "user"; bits 1-4: the
// size of each read from a table, 0 meaning all at once), then the reply. In the reply a byte
// 0xFE followed by a byte n stands for (n + 1) * 512 letters "x", so lines around
// the 64 KiB limit are within reach of small inputs.
//
// Checks: the reader splits lines as an independent splitter does; every read size
// gives the same metrics and outcome as one whole read; every metric sent is valid;
// a successful parse sends one metric per value.

#include <algorithm>
#include <vector>

#include "fuzz_check.hpp"
#include "metric_recorder.hpp"
#include "internal/metrics/old_stats.hpp"
#include "internal/metrics/line_reader.hpp"
#include "pkg/utils/quote.hpp"

namespace {

namespace metrics = mailgauge::metrics;
namespace prom = mailgauge::prom;
using mailgauge::utils::Quote;

constexpr size_t kMaxLine = 65535;
// Read sizes around the reader's buffer sizes (4 KiB growing to 64 KiB).
constexpr size_t kChunks[16] = {0, 1, 2, 3, 7, 64, 511, 4095, 4096, 4097, 8191, 32768, 65535, 65536, 65537, 100000};

using mailgauge::fuzz::Recorder;
using mailgauge::fuzz::Sample;

const metrics::OldStatsSource& collector() {
  static const auto* c = new metrics::OldStatsSource(mailgauge::config::DovecotConfig{});
  return *c;
}

// Replies past twice the line limit show nothing new and only slow the search.
constexpr size_t kMaxReply = 2 * (kMaxLine + 1) + 4096;

std::string expand(std::string_view in) {
  std::string out;
  for (size_t i = 0; i < in.size() && out.size() < kMaxReply; ++i) {
    if (static_cast<unsigned char>(in[i]) == 0xFE && i + 1 < in.size()) {
      out.append((static_cast<unsigned char>(in[i + 1]) + size_t{1}) * 512, 'x');
      ++i;
    } else {
      out += in[i];
    }
  }
  return out;
}

// Lines as the reply format defines them; tooLong when one passes the limit.
struct Lines {
  std::vector<std::string_view> lines;
  bool tooLong = false;
};

Lines referenceLines(std::string_view reply) {
  Lines out;
  while (!reply.empty()) {
    const size_t lf = reply.find('\n');
    std::string_view line = reply.substr(0, lf);
    if (line.size() > kMaxLine) {
      out.tooLong = true;
      return out;
    }
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.lines.push_back(line);
    if (lf == std::string_view::npos) break;
    reply.remove_prefix(lf + 1);
  }
  return out;
}

void checkLineReader(const std::string& reply, size_t chunk) {
  const Lines want = referenceLines(reply);
  metrics::StringSource src(reply, chunk);
  metrics::LineReader reader(src);
  size_t n = 0;
  while (auto line = reader.Next()) {
    FUZZ_CHECK(n < want.lines.size() && *line == want.lines[n], "line {} read as {}, expected {}", n,
               Quote(line->substr(0, 80)), n < want.lines.size() ? Quote(want.lines[n].substr(0, 80)) : "none");
    ++n;
  }
  FUZZ_CHECK(n == want.lines.size(), "{} lines read, {} expected", n, want.lines.size());
  FUZZ_CHECK(want.tooLong == reader.Err().has_value(), "reader error {}, expected {}",
             reader.Err() ? reader.Err()->Text() : "none", want.tooLong ? "a line too long" : "none");
  if (want.tooLong) FUZZ_CHECK(reader.Err()->Text().ends_with("token too long"), "{}", reader.Err()->Text());
}

struct Outcome {
  std::vector<Sample> samples;
  std::string error;  // empty on success
};

Outcome parse(const std::string& reply, std::string_view scope, size_t chunk) {
  metrics::StringSource src(reply, chunk);
  Recorder sink;
  const auto st = collector().collectFromReader(src, scope, sink);
  Outcome out{std::move(sink.samples), st.ok() ? "" : st.error().Text()};
  if (!st.ok()) FUZZ_CHECK(!out.error.empty(), "an error without a text");
  return out;
}

size_t countTabFields(std::string_view line) {
  return 1 + static_cast<size_t>(std::count(line.begin(), line.end(), '\t'));
}

// On success every value of the reply became one metric.
void checkCount(const Outcome& got, const std::string& reply, bool global) {
  if (!got.error.empty()) return;
  const Lines lines = referenceLines(reply);
  size_t values = 0;
  if (global) {
    std::vector<std::string_view> fields;
    if (lines.lines.size() >= 2 && !lines.lines[0].empty()) {
      metrics::SplitSpaceFields(lines.lines[1], fields);
      values = fields.size();
    }
  } else if (!lines.lines.empty() && !lines.lines[0].empty()) {
    const size_t columns = countTabFields(lines.lines[0]) - 1;
    for (size_t i = 1; i < lines.lines.size() && !metrics::IsBlankLine(lines.lines[i]); ++i) values += columns;
  }
  FUZZ_CHECK(got.samples.size() == values, "{} metrics sent for {} values", got.samples.size(), values);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool global = (data[0] & 1) != 0;
  const size_t chunk = kChunks[(data[0] >> 1) & 0xF];
  const std::string reply = expand(mailgauge::fuzz::Text(data + 1, size - 1));
  const std::string_view scope = global ? "global" : "user";

  checkLineReader(reply, chunk == 0 ? reply.size() + 1 : chunk);
  const Outcome whole = parse(reply, scope, reply.size() + 1);
  checkCount(whole, reply, global);
  if (chunk != 0) {
    const Outcome pieces = parse(reply, scope, chunk);
    FUZZ_CHECK(pieces.samples == whole.samples && pieces.error == whole.error,
               "reads of {} bytes: {} metrics and error {}; one read: {} metrics and error {}", chunk,
               pieces.samples.size(), Quote(pieces.error), whole.samples.size(), Quote(whole.error));
  }
  return 0;
}
