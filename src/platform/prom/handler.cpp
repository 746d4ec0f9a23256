/*
 * Answers one scrape. The whole result is gathered before any byte goes out, so a gather error can
 * still turn the reply into a plain-text 500; only after that are format and compression
 * negotiated, the headers written and the families encoded one by one through a chunk buffer into
 * the byte sink.
 */
#include "platform/prom/handler.hpp"

#include "platform/prom/compress.hpp"
#include "platform/prom/encode.hpp"
#include "platform/prom/gather.hpp"
#include "platform/prom/negotiate.hpp"

namespace mailgauge::prom {

void ServeMetrics(const Registry& registry, const ScrapeRequest& request, ReplyWriter& writer) {
  const std::unique_ptr<Gathered> gathered = registry.Gather();
  if (!gathered->Errors().empty()) {
    // Even a partial gather fails the scrape: a scraper must not mistake it for all.
    writer.SetHeader("Content-Type", "text/plain; charset=utf-8");
    writer.SetHeader("X-Content-Type-Options", "nosniff");
    writer.WriteHeader(500);
    writer.Write("An error has occurred while serving metrics:\n\n" + gathered->ErrorText() + "\n");
    return;
  }

  const Negotiated format = NegotiateFormat(request.accept);
  const Compression compression = NegotiateCompression(request.acceptEncoding);
  writer.SetHeader("Content-Type", format.contentType);
  if (compression != Compression::kIdentity) writer.SetHeader("Content-Encoding", CompressionName(compression));
  writer.WriteHeader(200);

  const auto sink = detail::NewByteSink(compression, writer);
  detail::ChunkBuffer out(*sink);
  for (size_t f = 0; f < gathered->FamilyCount(); ++f) {
    if (!detail::EncodeFamily(format.format, *gathered, f, out)) return;  // client gone: stop
  }
  // What the chunk buffer still holds must reach the sink before Close. After a failed family or
  // flush the sink is left unclosed.
  if (out.Flush()) sink->Close();
}

}  // namespace mailgauge::prom
