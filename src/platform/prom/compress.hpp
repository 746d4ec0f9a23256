#pragma once
// The reply body's path to the client: as is, or through gzip or zstd.

#include <memory>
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

// gzip at level 6, one member; zstd at level 1 with a content checksum.
std::unique_ptr<ByteSink> NewByteSink(Compression c, ReplyWriter& writer);

}  // namespace mailgauge::prom::detail
