#pragma once
// The reply body's path to the client: as is, or through gzip or zstd.

#include <memory>
#include <span>
#include <string_view>

#include "platform/prom/handler.hpp"
#include "platform/prom/negotiate.hpp"

namespace mailgauge::prom::detail {

// One reply body in the making. Not thread-safe; owned by the request's handler.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // False once nothing more can be delivered (the client went away or the
  // compressor failed); later calls do nothing and return false too.
  virtual bool Write(std::string_view data) = 0;
  // Ends the stream (the compressor's trailer); false when that failed.
  virtual bool Close() = 0;
};

// gzip as one member through the build's first gzip encoder; zstd at level 1 with
// a content checksum.
std::unique_ptr<ByteSink> NewByteSink(Compression c, ReplyWriter& writer);

// ISA-L's igzip at level 1 streams gzip at about ten times zlib's speed at level 6
// for a body a few per cent larger; zlib stays for builds without ISA-L.
enum class GzipEncoder { kIsal, kZlib };
// The gzip encoders this build carries, the one NewByteSink uses first.
std::span<const GzipEncoder> GzipEncoders();
// A gzip sink through encoder e, which must be one of GzipEncoders(). Its buffers
// belong to the sink and are freed with it, finished or not.
std::unique_ptr<ByteSink> NewGzipSink(GzipEncoder e, ReplyWriter& writer);

}  // namespace mailgauge::prom::detail
