/*
 * Turns a byte stream into lines through a sliding window in one growing buffer, and cuts lines
 * into fields at Unicode white space. LineReader::Next searches the buffered bytes for an LF;
 * finding none, it moves the partial line to the front, may enlarge the buffer, and reads again.
 * The lines it returns are views into that buffer, which a later call may move or replace.
 * SplitSpaceFields yields views into its argument, so fields live no longer than their line.
 */
#include "internal/metrics/line_reader.hpp"

#include <algorithm>
#include <cstring>

#include "pkg/utils/quote.hpp"

namespace mailgauge::metrics {
namespace {
constexpr size_t kInitialBuffer = 4096;

// Length of the white-space character at line[i], or 0 when there is none.
size_t spaceAt(std::string_view line, size_t i) {
  const auto b = static_cast<unsigned char>(line[i]);
  if (b < 0x80) return (b == ' ' || (b >= '\t' && b <= '\r')) ? 1 : 0;
  char32_t cp;
  const size_t len = utils::DecodeUtf8(line, i, cp);
  if (len == 0) return 0;
  const bool space = cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
                     cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
  return space ? len : 0;
}

std::string_view dropCR(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}
}  // namespace

// A chunk of 0 becomes 1, because a read of 0 bytes would look like the end of the stream while
// data remains.
StringSource::StringSource(std::string_view data, size_t chunk, std::optional<utils::Error> failure)
    : data_(data), chunk_(chunk == 0 ? 1 : chunk), failure_(std::move(failure)) {}

utils::Result<size_t> StringSource::Read(char* buf, size_t n) {
  if (data_.empty()) {
    if (failure_) return *failure_;
    return size_t{0};
  }
  const size_t k = std::min({n, chunk_, data_.size()});
  std::memcpy(buf, data_.data(), k);
  data_.remove_prefix(k);
  return k;
}

LineReader::LineReader(ByteSource& src) : src_(src) {}

std::optional<std::string_view> LineReader::Next() {
  if (done_) return std::nullopt;
  if (!buf_) {
    cap_ = kInitialBuffer;
    buf_ = std::make_unique<char[]>(cap_);
  }
  for (;;) {
    const size_t from = start_ + scanned_;
    if (const void* lf = std::memchr(buf_.get() + from, '\n', end_ - from)) {
      const size_t at = static_cast<size_t>(static_cast<const char*>(lf) - buf_.get());
      std::string_view line(buf_.get() + start_, at - start_);
      start_ = at + 1;
      scanned_ = 0;
      return dropCR(line);
    }
    // Counted from start_, so it stays right after the move below. The next search covers just the
    // newly read bytes, however many reads a line takes.
    scanned_ = end_ - start_;

    // No LF buffered: make room, then read more.
    if (start_ > 0) {
      std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    // start_ is 0 here, so a full buffer is one line without an LF. Reading on would offer the
    // source no room, and its 0 would pass for the end of the stream.
    if (end_ == cap_ && cap_ >= kMaxBuffer) {
      done_ = true;
      err_ = utils::Error("bufio.Scanner: token too long");
      return std::nullopt;
    }
    // A long line needs the room; a source that fills the buffer on every read (a
    // large reply) is read in fewer, larger reads.
    if (cap_ < kMaxBuffer && (end_ == cap_ || filled_)) {
      const size_t grown = std::min(cap_ * 2, kMaxBuffer);
      auto bigger = std::make_unique<char[]>(grown);
      std::memcpy(bigger.get(), buf_.get(), end_);
      buf_ = std::move(bigger);
      cap_ = grown;
    }
    auto n = src_.Read(buf_.get() + end_, cap_ - end_);
    filled_ = n.ok() && *n == cap_ - end_;
    if (!n.ok()) {
      done_ = true;
      err_ = n.error();
      return std::nullopt;
    }
    if (*n == 0) {
      done_ = true;
      // Tested before the CR is dropped: a stream ending in a lone CR after its last LF still
      // yields an empty last line.
      if (end_ > start_) {
        unterminated_ = true;
        return dropCR(std::string_view(buf_.get() + start_, end_ - start_));
      }
      return std::nullopt;
    }
    end_ += *n;
  }
}

void SplitSpaceFields(std::string_view line, std::vector<std::string_view>& out) {
  out.clear();
  size_t i = 0;
  size_t field_start = std::string_view::npos;
  while (i < line.size()) {
    const size_t sp = spaceAt(line, i);
    if (sp > 0) {
      if (field_start != std::string_view::npos) {
        out.push_back(line.substr(field_start, i - field_start));
        field_start = std::string_view::npos;
      }
      i += sp;
    } else {
      if (field_start == std::string_view::npos) field_start = i;
      // One byte is enough even inside a multi-byte character, since a continuation byte cannot
      // start a white-space character.
      ++i;
    }
  }
  if (field_start != std::string_view::npos) out.push_back(line.substr(field_start));
}

bool IsBlankLine(std::string_view line) {
  for (size_t i = 0; i < line.size();) {
    const size_t sp = spaceAt(line, i);
    if (sp == 0) return false;
    i += sp;
  }
  return true;
}

}  // namespace mailgauge::metrics
