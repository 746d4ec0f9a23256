#include "platform/web/server.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <vector>

#include "platform/web/url.hpp"

namespace mailgauge::web {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr int kIoThreads = 2;
// Enough for a few scrapes stuck on Dovecot at once; more wait their turn, while
// inline routes and other connections go on.
constexpr int kWorkers = 8;
// The request line and headers may take 1 MiB, with the same slack for buffering
// that operators know from Go servers.
constexpr uint64_t kHeaderLimit = (1u << 20) + 4096;
// A reply up to this size goes out with Content-Length; a larger one is streamed.
constexpr size_t kStreamThreshold = 64 * 1024;
// After an error reply, bytes read and dropped before closing, so the client sees the
// reply instead of a reset.
constexpr size_t kLingerLimit = 4u << 20;

utils::Error serverClosed() { return utils::Error("http: Server closed", utils::ErrorCode::kServerClosed); }

std::string endpointText(const tcp::endpoint& ep) {
  const auto addr = ep.address();
  std::string host = addr.to_string();
  if (addr.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

std::string httpDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  // Fixed names: a process locale must not change the wire format.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string reasonPhrase(int status) {
  auto s = bhttp::int_to_status(static_cast<unsigned>(status));
  if (s == bhttp::status::unknown) return "status code " + std::to_string(status);
  return std::string(bhttp::obsolete_reason(s));
}

bool tokenChar(unsigned char c) {
  if (c >= 0x80 || c <= ' ' || c == 0x7f) return false;
  return std::string_view("\"(),/:;<=>?@[\\]{}").find(static_cast<char>(c)) == std::string_view::npos;
}

bool validFieldName(std::string_view n) {
  return !n.empty() && std::all_of(n.begin(), n.end(), [](char c) { return tokenChar(static_cast<unsigned char>(c)); });
}

bool hasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (beast::iequals(item, token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

bool bodyAllowed(int status) { return !((status >= 100 && status < 200) || status == 204 || status == 304); }

// True when the request line, still unread in buf, ends in a well-formed version other
// than HTTP/1.x: that is "not supported" rather than "malformed".
bool otherMajorVersion(const beast::flat_buffer& buf) {
  std::string_view data(static_cast<const char*>(buf.data().data()), buf.size());
  std::string_view line = data.substr(0, data.find("\r\n"));
  if (line.size() < 8) return false;
  std::string_view v = line.substr(line.size() - 8);
  auto digit = [](char ch) { return ch >= '0' && ch <= '9'; };
  return v.starts_with("HTTP/") && digit(v[5]) && v[6] == '.' && digit(v[7]) && v[5] != '1';
}

// The raw reply Go-style servers send when a request cannot be read at all.
std::string rawErrorReply(std::string_view publicErr) {
  std::string s = "HTTP/1.1 ";
  s += publicErr;
  s += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  s += publicErr;
  return s;
}

// One reply. Used by one thread at a time: the I/O thread for inline handlers, a worker
// for blocking ones, then the I/O thread again to send what is left.
class Writer final : public ResponseWriter {
 public:
  Writer(tcp::socket& socket, const Request& req, bool keepAlive, bool mayStream,
         const std::atomic<bool>& shuttingDown)
      : socket_(socket),
        keep_alive_(keepAlive),
        may_stream_(mayStream),
        is_head_(req.method == "HEAD"),
        http11_(req.versionMajor > 1 || req.versionMinor >= 1),
        shutting_down_(shuttingDown) {}

  Headers& Header() override { return header_; }

  void WriteHeader(int status) override {
    if (status_ != 0) return;
    status_ = (status < 100 || status > 999) ? 500 : status;
    sent_ = header_;
    if (sent_.Has("Content-Length")) {
      std::string_view v = sent_.Get("Content-Length");
      uint64_t n = 0;
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      if (ec == std::errc() && p == v.data() + v.size() && !v.empty()) {
        declared_ = n;
      } else {
        sent_.Del("Content-Length");
      }
    }
  }

  utils::Result<size_t> Write(std::string_view data) override {
    if (status_ == 0) WriteHeader(200);
    if (!bodyAllowed(status_)) {
      return utils::Error("http: request method or response status code does not allow body");
    }
    if (broken_) return *broken_;
    if (declared_ && written_ + data.size() > *declared_) {
      return utils::Error("http: wrote more than the declared Content-Length");
    }
    written_ += data.size();
    if (is_head_) return data.size();
    if (streaming_) {
      if (auto st = sendBody(data); !st) return st.error();
      return data.size();
    }
    body_.append(data);
    if (may_stream_ && body_.size() > kStreamThreshold) {
      startStreaming();
      if (auto st = flush(); !st) return st.error();
    }
    return data.size();
  }

  // After the handler returned: the bytes still to send.
  std::string Finish() {
    if (status_ == 0) WriteHeader(200);
    if (streaming_) {
      if (chunked_) out_ += "0\r\n\r\n";
      if (declared_ && written_ < *declared_) close_after_ = true;
      return std::move(out_);
    }
    const bool allowed = bodyAllowed(status_);
    if (is_head_ && may_stream_ && written_ > kStreamThreshold && !declared_) {
      // What a GET would have got: a streamed reply without a length.
      writeHead(std::nullopt, http11_);
    } else if (!allowed) {
      writeHead(std::nullopt, false);
    } else if (is_head_ && written_ == 0 && !declared_) {
      writeHead(std::nullopt, false);
    } else {
      writeHead(declared_ ? *declared_ : written_, false);
      if (declared_ && written_ < *declared_) close_after_ = true;
      if (!is_head_) out_ += body_;
    }
    return std::move(out_);
  }

  bool CloseAfter() const { return close_after_; }
  bool Broken() const { return broken_.has_value(); }

 private:
  void appendBody(std::string_view data) {
    if (data.empty()) return;
    if (chunked_) {
      char size[32];
      auto [p, ec] = std::to_chars(size, size + sizeof size, data.size(), 16);
      (void)ec;
      out_.append(size, p);
      out_ += "\r\n";
      out_ += data;
      out_ += "\r\n";
    } else {
      out_ += data;
    }
  }

  void startStreaming() {
    streaming_ = true;
    if (declared_) {
      writeHead(*declared_, false);
    } else {
      writeHead(std::nullopt, http11_);
    }
    appendBody(body_);
    body_.clear();
    body_.shrink_to_fit();
  }

  // Sends out_ on the calling (worker) thread; the connection's coroutine waits meanwhile.
  utils::Status flush() {
    boost::system::error_code ec;
    asio::write(socket_, asio::buffer(out_), ec);
    out_.clear();
    return sent(ec);
  }

  // Sends out_ and then data as one piece of a streamed body, chunk framing
  // included, in one gathered write: the body bytes are not copied again.
  utils::Status sendBody(std::string_view data) {
    if (data.empty()) return flush();
    char size[24];
    size_t sizeLen = 0;
    if (chunked_) {
      auto [p, ec] = std::to_chars(size, size + sizeof size - 2, data.size(), 16);
      (void)ec;
      *p++ = '\r';
      *p++ = '\n';
      sizeLen = static_cast<size_t>(p - size);
    }
    static constexpr std::string_view kCrlf = "\r\n";
    const std::array<asio::const_buffer, 4> pieces{asio::buffer(out_), asio::buffer(size, sizeLen), asio::buffer(data),
                                                   asio::buffer(kCrlf.data(), chunked_ ? kCrlf.size() : 0)};
    boost::system::error_code ec;
    asio::write(socket_, pieces, ec);
    out_.clear();
    return sent(ec);
  }

  // The outcome of a write; a failure breaks the reply for good.
  utils::Status sent(const boost::system::error_code& ec) {
    if (ec) {
      close_after_ = true;
      boost::system::error_code ignored;
      std::string text = "write tcp ";
      auto local = socket_.local_endpoint(ignored);
      auto remote = socket_.remote_endpoint(ignored);
      text += endpointText(local) + "->" + endpointText(remote) + ": write: ";
      text += ec.category() == boost::system::system_category() ? utils::ErrnoText(ec.value()) : ec.message();
      broken_ = utils::Error(std::move(text));
      return *broken_;
    }
    return utils::Ok();
  }

  // The status line and headers; length is the Content-Length to announce, if any.
  void writeHead(std::optional<uint64_t> length, bool chunked) {
    chunked_ = chunked;
    if (!keep_alive_ || shutting_down_.load() || hasToken(sent_.Get("Connection"), "close")) close_after_ = true;
    // Without a length only closing ends the body of an HTTP/1.0 reply.
    if (!http11_ && !length && bodyAllowed(status_) && !is_head_) close_after_ = true;
    if (!http11_ && is_head_ && !length && written_ > 0) close_after_ = true;

    out_ += http11_ ? "HTTP/1.1 " : "HTTP/1.0 ";
    out_ += std::to_string(status_);
    out_ += ' ';
    out_ += reasonPhrase(status_);
    out_ += "\r\n";

    const bool ownConnection = close_after_ || (!http11_ && keep_alive_);
    for (const auto& [name, value] : sent_.Fields()) {
      if (!validFieldName(name)) continue;
      if (ownConnection && beast::iequals(name, "Connection")) continue;
      if ((chunked || length) && beast::iequals(name, "Transfer-Encoding")) continue;
      if (beast::iequals(name, "Content-Length")) continue;
      out_ += name;
      out_ += ": ";
      for (char c : value) out_ += (c == '\r' || c == '\n') ? ' ' : c;
      out_ += "\r\n";
    }
    if (!sent_.Has("Content-Type") && bodyAllowed(status_) && written_ > 0) {
      out_ += "Content-Type: text/plain; charset=utf-8\r\n";
    }
    if (close_after_) {
      if (http11_) out_ += "Connection: close\r\n";
    } else if (!http11_) {
      out_ += "Connection: keep-alive\r\n";
    }
    if (chunked) out_ += "Transfer-Encoding: chunked\r\n";
    if (!sent_.Has("Date")) out_ += "Date: " + httpDate() + "\r\n";
    if (length && bodyAllowed(status_)) out_ += "Content-Length: " + std::to_string(*length) + "\r\n";
    out_ += "\r\n";
  }

  tcp::socket& socket_;
  const bool keep_alive_;
  const bool may_stream_;
  const bool is_head_;
  const bool http11_;
  const std::atomic<bool>& shutting_down_;

  Headers header_;  // what the handler sets
  Headers sent_;    // frozen at WriteHeader
  int status_ = 0;
  std::optional<uint64_t> declared_;  // a Content-Length the handler set
  uint64_t written_ = 0;              // body bytes the handler wrote
  std::string body_;                  // buffered body, not yet serialized
  std::string out_;                   // serialized bytes not yet sent
  bool streaming_ = false;
  bool chunked_ = false;
  bool close_after_ = false;
  std::optional<utils::Error> broken_;  // the first failed write to the client
};

// Fills a Request straight from the wire and drops any body. basic_fields is not used
// because it cannot hold a field value over 64 KiB, which the 1 MiB header block allows.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  Request req;

 private:
  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target, int version,
                       beast::error_code&) override {
    req.method = std::string(method);
    req.target = std::string(target);
    req.versionMajor = version / 10;
    req.versionMinor = version % 10;
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code& ec) override {
    ec = bhttp::error::bad_method;
  }
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value, beast::error_code&) override {
    req.header.Add(name, value);
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, beast::error_code&) override { return body.size(); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code&) override {
    return body.size();
  }
  void on_finish_impl(beast::error_code&) override {}
};

struct Conn {
  explicit Conn(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;  // its executor is the connection's own strand
  bool idle = false;   // strand only: no byte of a next request has arrived
};

// A listen address in Go's notation turned into an endpoint; errors read like Go's.
struct ListenAddr {
  tcp::endpoint endpoint;
  bool wildcard = false;  // listen on both families when the system allows
  std::string text;       // as listen errors name it
};

utils::Result<ListenAddr> resolveListen(const std::string& address) {
  auto hp = detail::SplitHostPort(address);
  if (!hp) return utils::Error::Wrap("listen tcp: ", hp.error());
  uint32_t port = 0;
  if (!hp->port.empty()) {
    const std::string& p = hp->port;
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), n);
    if (end == p.data() + p.size() && ec != std::errc::invalid_argument) {
      if (ec == std::errc::result_out_of_range || n > 65535) {
        return utils::Error("listen tcp: address " + p + ": invalid port");
      }
      port = static_cast<uint32_t>(n);
    } else {
      servent se{};
      servent* found = nullptr;
      char buf[1024];
      if (getservbyname_r(p.c_str(), "tcp", &se, buf, sizeof buf, &found) != 0 || found == nullptr) {
        return utils::Error("listen tcp: lookup tcp/" + p + ": unknown port");
      }
      port = ntohs(static_cast<uint16_t>(found->s_port));
    }
  }
  ListenAddr la;
  const auto p16 = static_cast<uint16_t>(port);
  if (hp->host.empty()) {
    la.endpoint = tcp::endpoint(asio::ip::address_v6::any(), p16);
    la.wildcard = true;
    la.text = ":" + std::to_string(port);
    return la;
  }
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(hp->host, ec);
  if (!ec) {
    la.endpoint = tcp::endpoint(addr, p16);
    la.wildcard = addr.is_unspecified();
    la.text = endpointText(la.endpoint);
    return la;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(hp->host.c_str(), nullptr, &hints, &res); rc != 0) {
    std::string why = (rc == EAI_NONAME || rc == EAI_NODATA) ? "no such host" : gai_strerror(rc);
    if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    return utils::Error("listen tcp: lookup " + hp->host + ": " + why);
  }
  // Like Go, prefer the first IPv4 address of a name.
  const addrinfo* pick = res;
  for (const addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      pick = ai;
      break;
    }
  }
  if (pick->ai_family == AF_INET) {
    auto* sin = reinterpret_cast<const sockaddr_in*>(pick->ai_addr);
    la.endpoint = tcp::endpoint(asio::ip::address_v4(ntohl(sin->sin_addr.s_addr)), p16);
  } else {
    auto* sin6 = reinterpret_cast<const sockaddr_in6*>(pick->ai_addr);
    asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &sin6->sin6_addr, bytes.size());
    la.endpoint = tcp::endpoint(asio::ip::address_v6(bytes, sin6->sin6_scope_id), p16);
  }
  freeaddrinfo(res);
  la.text = endpointText(la.endpoint);
  return la;
}

std::string sysText(const boost::system::error_code& ec) {
  return ec.category() == boost::system::system_category() ? utils::ErrnoText(ec.value()) : ec.message();
}

}  // namespace

struct HttpServer::Impl : std::enable_shared_from_this<Impl> {
  Impl(std::string addr, std::shared_ptr<const Router> r) : address(std::move(addr)), router(std::move(r)) {}

  const std::string address;
  const std::shared_ptr<const Router> router;

  asio::io_context ioc{kIoThreads};
  Strand accept_strand{ioc.get_executor()};
  tcp::acceptor acceptor{accept_strand};     // accept_strand only
  asio::steady_timer backoff{accept_strand};  // accept_strand only

  std::atomic<bool> shutting_down{false};

  // Guards everything below up to the pool.
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  bool listen_done = false;  // listening began, failed, or was pre-empted by Shutdown
  bool acceptor_closed = false;  // set once Shutdown has really closed the listening socket
  uint16_t port = 0;
  std::optional<utils::Error> accept_error;
  std::unordered_set<std::shared_ptr<Conn>> conns;
  std::vector<std::thread> threads;  // I/O threads and workers

  // The worker pool: tasks get true to run, false when the pool stops before they ran.
  std::mutex pool_mu;
  std::condition_variable pool_cv;
  std::deque<std::function<void(bool)>> tasks;
  bool pool_stop = false;
  int busy = 0;  // tasks running their handler

  void submit(std::function<void(bool)> task) {
    {
      std::lock_guard lock(pool_mu);
      if (!pool_stop) {
        tasks.push_back(std::move(task));
        pool_cv.notify_one();
        return;
      }
    }
    task(false);
  }

  void workerLoop() {
    std::unique_lock lock(pool_mu);
    for (;;) {
      pool_cv.wait(lock, [&] { return pool_stop || !tasks.empty(); });
      if (tasks.empty()) return;
      auto task = std::move(tasks.front());
      tasks.pop_front();
      const bool run = !pool_stop;
      if (run) ++busy;
      lock.unlock();
      task(run);
      lock.lock();
      if (run) --busy;
    }
  }

  // Stops the pool; returns how many handlers are still running.
  int stopPool() {
    std::lock_guard lock(pool_mu);
    pool_stop = true;
    pool_cv.notify_all();
    return busy;
  }

  // Runs fn on a worker while the calling coroutine waits; false when it never ran.
  asio::awaitable<bool> onWorker(std::function<void()> fn) {
    bool ran = false;
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this, &fn, &ran](auto handler) {
          auto h = std::make_shared<decltype(handler)>(std::move(handler));
          auto work = asio::make_work_guard(asio::get_associated_executor(*h));
          submit([h, work, &fn, &ran](bool run) mutable {
            if (run) {
              fn();
              ran = true;
            }
            auto ex = work.get_executor();
            asio::post(ex, [h]() mutable { std::move (*h)(); });
            work.reset();
          });
        },
        asio::use_awaitable);
    co_return ran;
  }

  void removeConn(const std::shared_ptr<Conn>& c) {
    std::lock_guard lock(mu);
    conns.erase(c);
    if (conns.empty()) cv.notify_all();
  }

  std::vector<std::shared_ptr<Conn>> snapshot() {
    std::lock_guard lock(mu);
    return {conns.begin(), conns.end()};
  }

  void closeAcceptor() {
    // Handlers only run on threads that own a reference, so this cannot dangle.
    asio::post(accept_strand, [this] {
      boost::system::error_code ec;
      acceptor.close(ec);
      backoff.cancel();
      std::lock_guard lock(mu);
      acceptor_closed = true;
      cv.notify_all();
    });
  }

  void beginShutdown() {
    {
      std::lock_guard lock(mu);
      shutting_down = true;
      cv.notify_all();
    }
    closeAcceptor();
  }

  // Ends every connection, busy or not. shutdown(2) rather than close, because a worker
  // may be writing to the socket at this moment.
  void forceCloseAll() {
    for (auto& c : snapshot()) {
      asio::post(c->socket.get_executor(), [c] {
        if (c->socket.is_open()) ::shutdown(c->socket.native_handle(), SHUT_RDWR);
      });
    }
  }

  std::vector<std::thread> takeThreads() {
    std::lock_guard lock(mu);
    return std::move(threads);
  }

  asio::awaitable<void> acceptLoop() {
    auto self = shared_from_this();
    auto delay = std::chrono::milliseconds(5);
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(ioc), kTuple);
      if (!acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
      if (ec) {
        // Running out of descriptors or memory passes; wait a little and go on.
        if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
            ec == asio::error::no_memory || ec.value() == ENFILE) {
          backoff.expires_after(delay);
          co_await backoff.async_wait(kTuple);
          delay = std::min(delay * 2, std::chrono::milliseconds(1000));
          continue;
        }
        if (ec == asio::error::connection_aborted || ec.value() == EPROTO) continue;
        std::lock_guard lock(mu);
        accept_error = utils::Error("accept tcp " + address + ": " + sysText(ec));
        cv.notify_all();
        co_return;
      }
      delay = std::chrono::milliseconds(5);
      auto c = std::make_shared<Conn>(std::move(socket));
      {
        std::lock_guard lock(mu);
        if (shutting_down) continue;  // the socket closes with c
        conns.insert(c);
      }
      boost::system::error_code ignored;
      c->socket.set_option(tcp::no_delay(true), ignored);
      asio::co_spawn(c->socket.get_executor(), session(c), asio::detached);
    }
  }

  asio::awaitable<void> writeRawAndLinger(Conn& c, std::string_view publicErr) {
    std::string reply = rawErrorReply(publicErr);
    auto [ec, n] = co_await asio::async_write(c.socket, asio::buffer(reply), kTuple);
    if (ec) co_return;
    boost::system::error_code ignored;
    c.socket.shutdown(tcp::socket::shutdown_send, ignored);
    c.idle = true;  // nothing left to answer: a shutdown may close it
    if (shutting_down) co_return;
    char sink[16384];
    size_t total = 0;
    while (total < kLingerLimit) {
      auto [rec, got] = co_await c.socket.async_read_some(asio::buffer(sink), kTuple);
      if (rec) break;
      total += got;
    }
  }

  // Reads and answers one request; true when the connection stays open.
  asio::awaitable<bool> serveOne(Conn& c, beast::flat_buffer& buf) {
    RequestParser parser;
    parser.header_limit(static_cast<std::uint32_t>(kHeaderLimit));
    parser.body_limit(boost::none);
    auto [ec, n] = co_await bhttp::async_read_header(c.socket, buf, parser, kTuple);
    if (ec == bhttp::error::header_limit) {
      co_await writeRawAndLinger(c, "431 Request Header Fields Too Large");
      co_return false;
    }
    if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) co_return false;
    if (ec == bhttp::error::bad_version && otherMajorVersion(buf)) {
      co_await writeRawAndLinger(c, "505 HTTP Version Not Supported");
      co_return false;
    }
    if (ec) {
      if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category()) {
        co_await writeRawAndLinger(c, "400 Bad Request");
      }
      co_return false;
    }

    Request& req = parser.req;
    req.host = std::string(req.header.Get("Host"));
    boost::system::error_code rec;
    auto remote = c.socket.remote_endpoint(rec);
    if (!rec) req.remoteAddr = endpointText(remote);
    if (!detail::ParseTarget(req)) {
      co_await writeRawAndLinger(c, "400 Bad Request");
      co_return false;
    }

    if (!parser.is_done() && req.versionMinor >= 1 && beast::iequals(req.header.Get("Expect"), "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [wec, wn] = co_await asio::async_write(c.socket, asio::buffer(kContinue), kTuple);
      if (wec) co_return false;
    }
    // Bodies mean nothing to any route here; the parser drops them as they come.
    if (!parser.is_done()) {
      auto [bec, bn] = co_await bhttp::async_read(c.socket, buf, parser, kTuple);
      if (bec) co_return false;
    }

    const bool keepAlive = parser.keep_alive();
    const bool blocking = router->DispatchFor(req) == Dispatch::kBlocking;
    Writer w(c.socket, req, keepAlive, blocking, shutting_down);
    bool failed = false;
    auto run = [&] {
      try {
        router->ServeHTTP(w, req);
      } catch (...) {
        // A handler bug costs its connection, not the process.
        failed = true;
      }
    };
    if (blocking) {
      if (!co_await onWorker(run)) co_return false;
    } else {
      run();
    }
    if (failed || w.Broken()) co_return false;
    std::string rest = w.Finish();
    if (!rest.empty()) {
      auto [wec, wn] = co_await asio::async_write(c.socket, asio::buffer(rest), kTuple);
      if (wec) co_return false;
    }
    co_return !w.CloseAfter() && !shutting_down;
  }

  asio::awaitable<void> session(std::shared_ptr<Conn> c) {
    auto self = shared_from_this();
    beast::flat_buffer buf;
    for (;;) {
      if (buf.size() == 0) {
        // Waiting for a request costs no thread, and a shutdown may close it now.
        c->idle = true;
        if (shutting_down) break;
        auto [ec] = co_await c->socket.async_wait(tcp::socket::wait_read, kTuple);
        c->idle = false;
        if (ec) break;
      }
      if (!co_await serveOne(*c, buf)) break;
    }
    boost::system::error_code ignored;
    c->socket.shutdown(tcp::socket::shutdown_both, ignored);
    c->socket.close(ignored);
    removeConn(c);
  }

  void closeIdle() {
    for (auto& c : snapshot()) {
      asio::post(c->socket.get_executor(), [c] {
        if (c->idle && c->socket.is_open()) {
          boost::system::error_code ignored;
          c->socket.close(ignored);
        }
      });
    }
  }

  utils::Status listen(const ListenAddr& la) {
    boost::system::error_code ec;
    auto fail = [&](std::string_view op) {
      boost::system::error_code ignored;
      acceptor.close(ignored);
      return utils::Error("listen tcp " + la.text + ": " + std::string(op) + ": " + sysText(ec));
    };
    auto ep = la.endpoint;
    acceptor.open(ep.protocol(), ec);
    if (ec && la.wildcard && ep.address().is_v6()) {
      // No IPv6 here: every IPv4 address is the next best thing.
      ep = tcp::endpoint(asio::ip::address_v4::any(), ep.port());
      acceptor.open(ep.protocol(), ec);
    } else if (!ec && la.wildcard && ep.address().is_v4()) {
      // Like Go, a wildcard IPv4 address listens on both families when it can.
      boost::system::error_code ec6;
      acceptor.close(ec6);
      acceptor.open(tcp::v6(), ec6);
      if (!ec6) {
        ep = tcp::endpoint(asio::ip::address_v6::any(), ep.port());
      } else {
        acceptor.open(tcp::v4(), ec);
      }
    }
    if (ec) return fail("socket");
    if (ep.address().is_v6() && la.wildcard) acceptor.set_option(asio::ip::v6_only(false), ec);
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    acceptor.bind(ep, ec);
    if (ec) return fail("bind");
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail("listen");
    return utils::Ok();
  }
};

HttpServer::HttpServer(std::string address, std::shared_ptr<const Router> router)
    : impl_(std::make_shared<Impl>(std::move(address), std::move(router))) {}

HttpServer::~HttpServer() {
  impl_->beginShutdown();
  impl_->forceCloseAll();
  const int running = impl_->stopPool();
  auto threads = impl_->takeThreads();
  for (auto& t : threads) {
    // A handler stuck past the shutdown deadline is not waited for; its threads hold
    // the state they need until it returns.
    if (running == 0) {
      t.join();
    } else {
      t.detach();
    }
  }
}

utils::Status HttpServer::ListenAndServe() {
  auto self = impl_;
  {
    std::lock_guard lock(self->mu);
    if (self->shutting_down) return serverClosed();
    if (self->started) return utils::Error("http: server already started");
    self->started = true;
  }
  auto finishListen = [&] {
    std::lock_guard lock(self->mu);
    self->listen_done = true;
    self->cv.notify_all();
  };
  auto la = resolveListen(self->address);
  if (!la) {
    finishListen();
    return la.error();
  }
  if (auto st = self->listen(*la); !st) {
    finishListen();
    return st.error();
  }

  std::unique_lock lock(self->mu);
  if (self->shutting_down) {
    boost::system::error_code ignored;
    self->acceptor.close(ignored);
    self->listen_done = true;
    self->cv.notify_all();
    return serverClosed();
  }
  boost::system::error_code ec;
  self->port = self->acceptor.local_endpoint(ec).port();
  asio::co_spawn(self->accept_strand, self->acceptLoop(), asio::detached);
  for (int i = 0; i < kIoThreads; ++i) self->threads.emplace_back([self] { self->ioc.run(); });
  for (int i = 0; i < kWorkers; ++i) self->threads.emplace_back([self] { self->workerLoop(); });
  self->listen_done = true;
  self->cv.notify_all();
  // Return only once no new connection can be accepted any more.
  self->cv.wait(lock, [&] { return (self->shutting_down && self->acceptor_closed) || self->accept_error; });
  if (self->shutting_down) return serverClosed();
  return *self->accept_error;
}

utils::Status HttpServer::Shutdown(utils::Duration timeout) {
  auto self = impl_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  self->beginShutdown();
  self->closeIdle();
  {
    std::unique_lock lock(self->mu);
    if (!self->cv.wait_until(lock, deadline, [&] { return self->conns.empty(); })) {
      return utils::Error("context deadline exceeded", utils::ErrorCode::kDeadlineExceeded);
    }
  }
  // Nothing is left in flight: the I/O threads run out of work once the acceptor is
  // closed, and the workers are idle.
  self->stopPool();
  for (auto& t : self->takeThreads()) t.join();
  return utils::Ok();
}

uint16_t HttpServer::WaitForPort() {
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return impl_->listen_done || impl_->shutting_down; });
  return impl_->port;
}

}  // namespace mailgauge::web
