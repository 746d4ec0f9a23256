#pragma once
// Reading a statistics reply line by line from any byte source.

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "pkg/utils/error.hpp"

namespace mailgauge::metrics {

// A stream of reply bytes. Not thread-safe; owned by one exchange.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to n bytes into buf. 0 means the stream ended; a failure is an Error.
  virtual utils::Result<size_t> Read(char* buf, size_t n) = 0;
};

// Serves fixed bytes, at most chunk bytes per read, then ends the stream, or fails
// with failure when one is given. For tests and benchmarks.
class StringSource : public ByteSource {
 public:
  explicit StringSource(std::string_view data, size_t chunk = static_cast<size_t>(-1),
                        std::optional<utils::Error> failure = std::nullopt);
  utils::Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::string_view data_;
  size_t chunk_;
  std::optional<utils::Error> failure_;
};

// Splits a byte source into lines: a line ends at LF, one CR before it (or at the very
// end of the stream) is dropped, a last line without LF counts, nothing after the last
// LF does. The buffer starts at 4 KiB and grows to 64 KiB (for a long line, or while
// reads keep filling it), so a line holds at most 65,535 bytes before its LF; a
// longer one stops reading with "bufio.Scanner: token too long". A read failure
// stops reading with that failure; a partial line before it is dropped. Not
// thread-safe.
class LineReader {
 public:
  static constexpr size_t kMaxBuffer = 64 * 1024;

  explicit LineReader(ByteSource& src);

  // The next line, valid until the next call; nullopt at the end or after an error.
  std::optional<std::string_view> Next();
  // The error that stopped reading; empty when the stream simply ended.
  const std::optional<utils::Error>& Err() const { return err_; }
  // True when the last line returned was ended by the end of the stream, not by an LF.
  bool Unterminated() const { return unterminated_; }

 private:
  ByteSource& src_;
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0;
  size_t start_ = 0;     // first unconsumed byte
  size_t end_ = 0;       // one past the last buffered byte
  size_t scanned_ = 0;   // bytes from start_ already known to hold no LF
  bool filled_ = false;  // the last read filled all the room it was given
  bool done_ = false;
  bool unterminated_ = false;
  std::optional<utils::Error> err_;
};

// Splits line at runs of Unicode white space into out (cleared first); white space at
// either end yields no field. Bytes that are not valid UTF-8 belong to fields.
void SplitSpaceFields(std::string_view line, std::vector<std::string_view>& out);

// True when line is empty or holds only Unicode white space.
bool IsBlankLine(std::string_view line);

}  // namespace mailgauge::metrics
