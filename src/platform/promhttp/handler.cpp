#include "platform/promhttp/handler.hpp"

#include <locale.h>
#include <malloc.h>
#include <stdlib.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "pkg/utils/ascii.hpp"
#include "platform/prom/encode.hpp"
#include "platform/prom/gather.hpp"
#include "platform/promhttp/compress.hpp"
#include "platform/promhttp/negotiate.hpp"

namespace mailgauge::promhttp {

namespace {

// A large gather leaves tens of megabytes free in the allocator arena of the
// thread that served it, and every worker thread has an arena of its own. Handing
// them back after the reply keeps an idle exporter small.
class TrimAfterLargeScrape {
 public:
  ~TrimAfterLargeScrape() { Trim(); }
  // Also once the gather is done: a client that reads slowly keeps its reply for
  // up to the write deadline, and should not keep the gather's scratch with it.
  void Trim() const {
    if (Samples >= kLarge) malloc_trim(0);
  }
  size_t Samples = 0;

 private:
  static constexpr size_t kLarge = 10000;
};

// From this many samples on, encoding runs on two more threads beside the
// compression and the socket writes; below it threads cost more than they save.
constexpr size_t kOverlapped = 100000;

// How long a scrape waits for a gather slot at most.
constexpr std::chrono::seconds kGatherSlotWait{5};
// How long one without a scrape timeout of its scraper waits for room in the
// memory bound at most: the room comes as replies finish, and a waiting scrape
// holds no memory.
constexpr std::chrono::seconds kMemoryWait{30};

// A plain-text error reply of the handler's own.
void writeError(web::ResponseWriter& writer, int status, std::string_view text) {
  writer.Header().Set("Content-Type", "text/plain; charset=utf-8");
  writer.Header().Set("X-Content-Type-Options", "nosniff");
  writer.WriteHeader(status);
  (void)writer.Write(text);
}

std::string refusal(const GatherSlots& slots, GatherSlots::Admission why) {
  if (why == GatherSlots::Admission::kTooManyGathering) {
    return fmt::format("Limit of concurrent scrapes reached ({}), try again later.\n", slots.Limit());
  }
  constexpr uint64_t kMiB = 1 << 20;
  const uint64_t b = slots.ByteLimit();
  return fmt::format("Limit of memory for scrapes in flight reached ({}), try again later.\n",
                     b % kMiB == 0 ? fmt::format("{}MiB", b / kMiB) : fmt::format("{} bytes", b));
}

// Beyond a day a scrape timeout means nothing here, and the arithmetic stays far
// from overflowing.
constexpr double kLongestTimeout = 86400;
constexpr double kMaxMargin = 0.5;

}  // namespace

std::optional<std::chrono::steady_clock::time_point> ScrapeDeadline(std::string_view header,
                                                                    std::chrono::steady_clock::time_point now) {
  while (!header.empty() && utils::IsBlank(header.front())) header.remove_prefix(1);
  while (!header.empty() && utils::IsBlank(header.back())) header.remove_suffix(1);
  if (header.empty() || header.size() > 32) return std::nullopt;
  // Prometheus writes plain decimals ("10", "2.5"); read them in the C locale.
  static const locale_t kCLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  const std::string text(header);
  char* end = nullptr;
  const double seconds = strtod_l(text.c_str(), &end, kCLocale);
  if (end != text.c_str() + text.size() || !std::isfinite(seconds) || seconds <= 0) return std::nullopt;
  const double usable = std::min(seconds, kLongestTimeout) - std::min(kMaxMargin, seconds / 10);
  return now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(usable));
}

void ServeMetrics(const prom::Registry& registry, const ScrapeRequest& request, web::ResponseWriter& writer,
                  GatherSlots* slots, prom::EncodeHelpers* helpers) {
  const auto now = request.Received.value_or(std::chrono::steady_clock::now());
  const auto deadline = ScrapeDeadline(request.ScrapeTimeout, now);
  const auto latest = now + kGatherSlotWait;
  const auto latest_bytes = now + kMemoryWait;
  GatherSlots::Place place(slots);
  if (const auto a = place.Acquire(std::min(deadline.value_or(latest), latest),
                                   std::min(deadline.value_or(latest_bytes), latest_bytes));
      a != GatherSlots::Admission::kAdmitted) {
    writeError(writer, 503, refusal(*slots, a));
    return;
  }
  TrimAfterLargeScrape trim;  // runs after everything below has been freed
  // The gathering place is held while collecting and gathering, up to the
  // hand-back of the scratch; sending holds only what the reply keeps.
  const auto gathered = registry.Gather(
      deadline, slots == nullptr ? prom::GatherGrowth() : [&place](size_t bytes) { place.Grew(bytes); });
  for (size_t f = 0; f < gathered->FamilyCount(); ++f) trim.Samples += gathered->SampleCount(f);
  trim.Trim();
  place.Gathered(gathered->Bytes());
  if (!gathered->Errors().empty()) {
    // Even a partial gather fails the scrape: a scraper must not mistake it for all.
    writeError(writer, 500, "An error has occurred while serving metrics:\n\n" + gathered->ErrorText() + "\n");
    return;
  }

  const Negotiated format = NegotiateFormat(request.Accept);
  const Compression compression = NegotiateCompression(request.AcceptEncoding);
  writer.Header().Set("Content-Type", format.ContentType);
  if (compression != Compression::kIdentity) writer.Header().Set("Content-Encoding", CompressionName(compression));
  writer.WriteHeader(200);

  const auto sink = detail::NewByteSink(compression, writer);
  bool delivered;
  if (trim.Samples < kOverlapped) {
    delivered = prom::detail::EncodeTo(*format.Writer, *gathered, *sink);
  } else if (helpers != nullptr) {
    delivered = prom::detail::EncodeParallel(*format.Writer, *gathered, *sink, *helpers);
  } else {
    delivered = prom::detail::EncodeParallel(*format.Writer, *gathered, *sink);
  }
  if (delivered) sink->Close();  // else the client is gone: no trailer
}

void ServeNoThread(web::ResponseWriter& writer) {
  writeError(writer, 503, "Limit of scrapes waiting for a thread reached, try again later.\n");
}

}  // namespace mailgauge::promhttp
