#pragma once
// The reply writer of a connection: the handler's status, headers and body turned
// into one Beast response, sent whole with Content-Length or streamed once it
// outgrows a chunk. Included only by session.hpp.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/web/http.hpp"
#include "platform/web/listen_addr.hpp"
#include "platform/web/reply_util.hpp"

namespace mailgauge::web::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// A reply up to this size goes out with Content-Length; a larger one is streamed.
inline constexpr size_t kStreamThreshold = 64 * 1024;

// One reply as the handler writes it, on whichever thread holds the stream
// (SessionStream); Finish runs on the strand. Session is the connection it
// belongs to (session.hpp), whose stream and deadlines it writes with.
template <class Session>
class SessionWriter final : public ResponseWriter {
 public:
  SessionWriter(Session& s, const Request& req, bool keep_alive, bool may_stream)
      : s_(s),
        keep_alive_(keep_alive),
        may_stream_(may_stream),
        is_head_(req.Method == "HEAD"),
        http11_(req.VersionMajor > 1 || req.VersionMinor >= 1) {}

  Headers& Header() override { return header_; }
  bool ClientGone() const override { return s_.io_.PeerGone(); }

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
    if (!BodyAllowed(status_)) {
      return utils::Error("http: request method or response status code does not allow body");
    }
    if (broken_) return *broken_;
    if (declared_ && written_ + data.size() > *declared_) {
      return utils::Error("http: wrote more than the declared Content-Length");
    }
    written_ += data.size();
    if (is_head_ || data.empty()) return data.size();
    if (streaming_) {
      if (auto st = sendPiece(data); !st) return st.error();
      return data.size();
    }
    body_.append(data);
    if (may_stream_ && body_.size() > kStreamThreshold) {
      streaming_ = true;
      stream_res_.emplace();
      buildHead(*stream_res_, declared_, declared_ ? false : http11_);
      stream_sr_.emplace(*stream_res_);
      std::string first = std::move(body_);
      body_ = std::string();
      if (auto st = sendPiece(first); !st) return st.error();
    }
    return data.size();
  }

  // On the strand once the handler returned: the rest of the reply. False when the
  // client is gone.
  asio::awaitable<bool> Finish() {
    if (status_ == 0) WriteHeader(200);
    if (streaming_) {
      if (declared_ && written_ < *declared_) close_after_ = true;
      auto& body = stream_res_->body();
      body.data = nullptr;
      body.size = 0;
      body.more = false;
      auto ec = co_await s_.writeAll(*stream_sr_);
      co_return sent(ec).ok();
    }
    const bool allowed = BodyAllowed(status_);
    bhttp::response<bhttp::string_body> res;
    bool header_only = is_head_ || !allowed;
    if (is_head_ && may_stream_ && written_ > kStreamThreshold && !declared_) {
      // What a GET would have got: a streamed reply without a length.
      buildHead(res, std::nullopt, http11_);
    } else if (!allowed) {
      buildHead(res, std::nullopt, false);
    } else if (is_head_ && written_ == 0 && !declared_) {
      buildHead(res, std::nullopt, false);
    } else {
      buildHead(res, declared_ ? *declared_ : written_, false);
      if (declared_ && written_ < *declared_) close_after_ = true;
      if (!is_head_) res.body() = std::move(body_);
    }
    bhttp::response_serializer<bhttp::string_body> sr(res);
    beast::error_code ec;
    if (header_only) {
      s_.lowest().expires_after(s_.host_->GetTimeouts().Write);
      auto [wec, n] = co_await bhttp::async_write_header(s_.stream_, sr, kTuple);
      ec = wec;
      if (!ec && s_.stream_.Pending() > 0) ec = co_await s_.flushStream();
    } else {
      ec = co_await s_.writeAll(sr);
    }
    co_return sent(ec).ok();
  }

  bool CloseAfter() const { return close_after_; }
  bool Broken() const { return broken_.has_value(); }

 private:
  // Sends one piece of a streamed body from the thread that holds the stream.
  utils::Status sendPiece(std::string_view data) {
    auto& body = stream_res_->body();
    body.data = const_cast<char*>(data.data());
    body.size = data.size();
    body.more = true;
    return sent(s_.io_.WriteLent(
        *stream_sr_, [this](bool holds_only) { return holds_only ? s_.flushStream() : s_.writeAll(*stream_sr_); }));
  }

  // The outcome of a write; a failure breaks the reply for good.
  utils::Status sent(const beast::error_code& ec) {
    if (!ec) return utils::Ok();
    close_after_ = true;
    s_.cut_ = true;
    broken_ = utils::Error("write tcp " + s_.local_text_ + "->" + s_.remote_text_ + ": write: " + SysText(ec));
    return *broken_;
  }

  // The status line and headers, in the order clients have always seen them: the
  // handler's, then Content-Type, Connection, Transfer-Encoding, Date, Content-Length.
  template <class Body>
  void buildHead(bhttp::response<Body>& res, std::optional<uint64_t> length, bool chunked) {
    if (!keep_alive_ || s_.host_->IsShuttingDown() || HasToken(sent_.Get("Connection"), "close")) {
      close_after_ = true;
    }
    // Without a length only closing ends the body of an HTTP/1.0 reply.
    if (!http11_ && !length && BodyAllowed(status_) && !is_head_) close_after_ = true;
    if (!http11_ && is_head_ && !length && written_ > 0) close_after_ = true;

    res.version(http11_ ? 11 : 10);
    res.result(static_cast<unsigned>(status_));
    res.reason(ReasonPhrase(status_));
    const bool own_connection = close_after_ || (!http11_ && keep_alive_);
    for (const auto& [name, value] : sent_.Fields()) {
      if (!ValidFieldName(name)) continue;
      if (own_connection && beast::iequals(name, "Connection")) continue;
      if ((chunked || length) && beast::iequals(name, "Transfer-Encoding")) continue;
      if (beast::iequals(name, "Content-Length")) continue;
      std::string clean(value);
      for (char& c : clean) {
        if (c == '\r' || c == '\n') c = ' ';
      }
      res.insert(name, clean);
    }
    if (!sent_.Has("Content-Type") && BodyAllowed(status_) && written_ > 0) {
      res.insert(bhttp::field::content_type, "text/plain; charset=utf-8");
    }
    if (close_after_) {
      if (http11_) res.insert(bhttp::field::connection, "close");
    } else if (!http11_) {
      res.insert(bhttp::field::connection, "keep-alive");
    }
    if (chunked) res.insert(bhttp::field::transfer_encoding, "chunked");
    if (!sent_.Has("Date")) res.insert(bhttp::field::date, HttpDate());
    if (length && BodyAllowed(status_)) res.insert(bhttp::field::content_length, std::to_string(*length));
  }

  Session& s_;
  const bool keep_alive_;
  const bool may_stream_;
  const bool is_head_;
  const bool http11_;

  Headers header_;  // what the handler sets
  Headers sent_;    // frozen at WriteHeader
  int status_ = 0;
  std::optional<uint64_t> declared_;  // a Content-Length the handler set
  uint64_t written_ = 0;              // body bytes the handler wrote
  std::string body_;                  // buffered body, not yet sent
  bool streaming_ = false;
  bool close_after_ = false;
  std::optional<bhttp::response<bhttp::buffer_body>> stream_res_;            // a streamed reply's head
  std::optional<bhttp::response_serializer<bhttp::buffer_body>> stream_sr_;  // refers to stream_res_
  std::optional<utils::Error> broken_;                                       // the first failed write to the client
};

}  // namespace mailgauge::web::detail
