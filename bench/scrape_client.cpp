// Times whole scrapes over loopback HTTP: connect, request, read the full body into
// a discarded buffer. With --concurrency K, K scrapes start together and a run
// lasts until the last one has its final byte.
//
//   mg_bench_client --port P [--path /metrics] [--header "Name: value"]...
//                   [--runs N] [--warmup W] [--concurrency K] [--save FILE]
//
// Prints "run I SECONDS BODY_BYTES STATUS" per run (body bytes as sent, still
// compressed); --save writes the first body, chunked framing removed.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  int port = 0;
  std::string path = "/metrics";
  std::vector<std::string> headers;
  int runs = 5;
  int warmup = 1;
  int concurrency = 1;
  std::string save;
};

struct Result {
  int status = 0;
  uint64_t bodyBytes = 0;
  bool ok = false;
};

// Reads the reply's body as it arrives; only the chunked framing is looked at.
class BodyReader {
 public:
  explicit BodyReader(FILE* save) : save_(save) {}

  // Feeds bytes after the header; true once the body is complete.
  bool Feed(const char* p, size_t n) {
    while (n > 0) {
      // Without chunks everything is body, and the end is known only by the length. With no length
      // given, length_ is -1 and this stays false, so the caller reads until the server closes.
      if (!chunked_) {
        take(p, n);
        return length_ >= 0 && body_ >= static_cast<uint64_t>(length_);
      }
      // The state outlives the call, so a size line or chunk may be split between reads. For
      // "5\r\nhello\r\n0\r\n\r\n" the 5 sets chunk_, five bytes are taken, the line end after them
      // is skipped, the 0 leads to the trailer, and its empty line returns true with body_ at 5.
      switch (state_) {
        case kSize: {
          const char c = *p++;
          --n;
          if (c == '\n') {
            // strtoull stops at the carriage return, or at the semicolon of a chunk extension, so
            // line_ needs no trimming.
            chunk_ = std::strtoull(line_.c_str(), nullptr, 16);
            line_.clear();
            state_ = chunk_ == 0 ? kTrailer : kData;
          } else {
            line_ += c;
          }
          break;
        }
        case kData: {
          const size_t k = std::min<uint64_t>(n, chunk_);
          take(p, k);
          p += k;
          n -= k;
          chunk_ -= k;
          if (chunk_ == 0) state_ = kDataEnd;
          break;
        }
        case kDataEnd:
          if (*p == '\n') state_ = kSize;
          ++p;
          --n;
          break;
        case kTrailer: {
          const char c = *p++;
          --n;
          if (c == '\n') {
            // Trailer fields are read past and dropped; only an empty line ends the body.
            if (line_.empty() || line_ == "\r") return true;
            line_.clear();
          } else {
            line_ += c;
          }
          break;
        }
      }
    }
    return false;
  }

  // To be called before the first Feed. length is -1 when the header gave none, and is not looked
  // at for a chunked body.
  void SetFraming(bool chunked, int64_t length) {
    chunked_ = chunked;
    length_ = length;
  }
  uint64_t Body() const { return body_; }

 private:
  enum State { kSize, kData, kDataEnd, kTrailer };
  void take(const char* p, size_t n) {
    body_ += n;
    if (save_ != nullptr && n > 0) std::fwrite(p, 1, n, save_);
  }

  FILE* save_;
  bool chunked_ = false;
  int64_t length_ = -1;
  State state_ = kSize;
  uint64_t chunk_ = 0;
  uint64_t body_ = 0;
  std::string line_;
};

std::string lowerCopy(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Does one scrape on a connection of its own, which it closes on each way out. A failure before
// the reply leaves status 0 and ok false.
Result scrape(const Options& o, FILE* save) {
  Result r;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return r;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(o.port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return r;
  }
  std::string req = "GET " + o.path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(o.port) +
                    "\r\nUser-Agent: mailgauge-bench\r\n";
  for (const auto& h : o.headers) req += h + "\r\n";
  req += "Connection: close\r\n\r\n";
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    ::close(fd);
    return r;
  }

  constexpr size_t kBuf = 256 * 1024;
  static thread_local std::unique_ptr<char[]> buf(new char[kBuf]);
  std::string head;
  BodyReader body(save);
  bool inBody = false, done = false;
  while (!done) {
    const ssize_t n = ::recv(fd, buf.get(), kBuf, 0);
    if (n <= 0) break;
    const char* p = buf.get();
    size_t len = static_cast<size_t>(n);
    if (!inBody) {
      head.append(p, len);
      const size_t end = head.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      // Going up to end + 2 keeps the last field's line end. The searches below start with a line
      // break, so that a name is found only at the start of a line.
      const std::string lower = lowerCopy(std::string_view(head).substr(0, end + 2));
      // "HTTP/1.1 " is 9 characters long, so this reads the 200 of "HTTP/1.1 200 OK".
      r.status = std::atoi(head.c_str() + 9);
      int64_t length = -1;
      if (const size_t at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
        length = std::strtoll(lower.c_str() + at + 17, nullptr, 10);
      }
      body.SetFraming(lower.find("\r\ntransfer-encoding: chunked") != std::string::npos, length);
      inBody = true;
      const std::string rest = head.substr(end + 4);
      // rest is body that came in the same read as the header. Feed returns false for zero bytes,
      // so a length of 0 needs its own test, or the loop would wait for the server to close.
      done = body.Feed(rest.data(), rest.size()) || length == 0;
      continue;
    }
    done = body.Feed(p, len);
  }
  ::close(fd);
  r.bodyBytes = body.Body();
  r.ok = done || inBody;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    // Each option takes the next argument as its value, skipped by the ++i at the end. An option
    // in last place gets an empty string, so a final --port leaves 0 and is refused below.
    const char* v = i + 1 < argc ? argv[i + 1] : "";
    if (a == "--port")
      o.port = std::atoi(v);
    else if (a == "--path")
      o.path = v;
    else if (a == "--header")
      o.headers.emplace_back(v);
    else if (a == "--runs")
      o.runs = std::atoi(v);
    else if (a == "--warmup")
      o.warmup = std::atoi(v);
    else if (a == "--concurrency")
      o.concurrency = std::max(1, std::atoi(v));
    else if (a == "--save")
      o.save = v;
    else {
      std::fprintf(stderr, "unknown argument %s\n", argv[i]);
      return 2;
    }
    ++i;
  }
  if (o.port == 0) {
    std::fprintf(stderr, "--port is required\n");
    return 2;
  }
  FILE* save = o.save.empty() ? nullptr : std::fopen(o.save.c_str(), "wb");
  // Warm-up runs have negative numbers: with warmup 1 and runs 5 this goes from -1 to 4, and only
  // 0 to 4 are printed.
  for (int run = -o.warmup; run < o.runs; ++run) {
    std::vector<Result> results(static_cast<size_t>(o.concurrency));
    std::latch go(1);
    std::vector<std::thread> threads;
    for (int k = 0; k < o.concurrency; ++k) {
      // Only the first scrape of the first run is saved, a warm-up run if there is one; save is
      // closed and set to null after it.
      FILE* s = (save != nullptr && k == 0) ? save : nullptr;
      threads.emplace_back([&, k, s] {
        go.wait();
        results[static_cast<size_t>(k)] = scrape(o, s);
      });
    }
    // No thread scrapes before go is released, so their creation stays outside the time; the joins
    // put the slowest scrape's end inside it.
    const auto t0 = Clock::now();
    go.count_down();
    for (auto& t : threads) t.join();
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    if (save != nullptr) {
      std::fclose(save);
      save = nullptr;
    }
    for (const auto& r : results) {
      if (!r.ok || r.status != 200) {
        std::fprintf(stderr, "scrape failed: status %d after %llu body bytes\n", r.status,
                     static_cast<unsigned long long>(r.bodyBytes));
        return 1;
      }
    }
    if (run >= 0) {
      std::printf("run %d %.6f %llu %d\n", run, secs, static_cast<unsigned long long>(results[0].bodyBytes),
                  results[0].status);
      std::fflush(stdout);
    }
  }
  return 0;
}
