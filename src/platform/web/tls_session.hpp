#pragma once
// TLS for the one session template: the handshake that runs before a TLS
// connection's first request. Included only by the server's sources.

#include <boost/asio/write.hpp>

#include <string>
#include <string_view>

#include "platform/web/session.hpp"
#include "platform/web/tls_stream.hpp"

namespace mailgauge::web::detail {

// A TLS connection starts with a handshake record; anything else is a client that
// speaks plain HTTP (or nothing sensible) to the TLS port. Such a client gets the
// short plain-text 400 reply saying so, then the connection closes; a failed handshake
// closes it. Either costs that connection and one line, and is bounded by the
// read-header deadline.
template <>
struct Handshaker<TlsStream> {
  static asio::awaitable<beast::error_code> Run(TlsStream& stream, SessionHost& host) {
    auto& tcp = beast::get_lowest_layer(stream);
    boost::system::error_code ignored;
    const auto remote = tcp.socket().remote_endpoint(ignored);
    const std::string from = ignored ? std::string("unknown") : EndpointText(remote);

    tcp.expires_after(host.GetTimeouts().ReadHeader);
    unsigned char first[1];
    auto [ec, n] = co_await tcp.async_read_some(asio::buffer(first), kTuple);
    if (ec) co_return ec;  // closed or silent before saying anything: nothing to report
    constexpr unsigned char kHandshakeRecord = 22;
    if (first[0] != kHandshakeRecord) {
      host.TlsFailed("http: TLS handshake error from " + from + ": client sent an HTTP request to an HTTPS server");
      if (first[0] >= 'A' && first[0] <= 'Z') {
        static constexpr std::string_view kReply =
            "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";
        tcp.expires_after(host.GetTimeouts().Write);
        co_await asio::async_write(tcp, asio::buffer(kReply.data(), kReply.size()), kTuple);
      }
      co_return asio::error::make_error_code(asio::error::connection_aborted);
    }
    auto [hec] = co_await stream.async_handshake(asio::buffer(first, n), kTuple);
    if (hec) {
      host.TlsFailed("http: TLS handshake error from " + from + ": " + hec.message());
      co_return hec;
    }
    co_return beast::error_code{};
  }
};

}  // namespace mailgauge::web::detail
