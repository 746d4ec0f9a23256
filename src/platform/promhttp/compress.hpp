#pragma once
// The reply body's path to the client: as is, or through gzip or zstd.

#include <memory>
#include <span>
#include <string_view>

#include "platform/prom/byte_sink.hpp"
#include "platform/promhttp/negotiate.hpp"
#include "platform/web/http.hpp"

namespace mailgauge::promhttp::detail {

using prom::detail::ByteSink;

// gzip as one member through the build's first gzip encoder; zstd at level 1 with
// a content checksum.
std::unique_ptr<ByteSink> NewByteSink(Compression c, web::ResponseWriter& writer);

// ISA-L's igzip at level 1 streams gzip at about ten times zlib's speed at level 6
// for a body a few per cent larger; zlib stays for builds without ISA-L.
enum class GzipEncoder { kIsal, kZlib };
// The gzip encoders this build carries, the one NewByteSink uses first.
std::span<const GzipEncoder> GzipEncoders();
// A gzip sink through encoder e, which must be one of GzipEncoders(). Its buffers
// belong to the sink and are freed with it, finished or not.
std::unique_ptr<ByteSink> NewGzipSink(GzipEncoder e, web::ResponseWriter& writer);

}  // namespace mailgauge::promhttp::detail
