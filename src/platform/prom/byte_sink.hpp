#pragma once
// Where encoded bytes go: straight to the client, through a compressor, or into memory.

#include <string_view>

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

}  // namespace mailgauge::prom::detail
