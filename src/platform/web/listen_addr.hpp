#pragma once
// The listen address: "host:port" ("[::1]:9107" for IPv6, ":9107" for every
// address) turned into an endpoint, with errors of the form "listen tcp ADDR: why".
// Included only by the server's own sources (it brings
// in Asio's address types).

#include <boost/asio/ip/tcp.hpp>
#include <string>

#include "pkg/utils/error.hpp"

namespace mailgauge::web::detail {

struct ListenAddr {
  boost::asio::ip::tcp::endpoint Endpoint;
  bool Wildcard = false;  // listen on both families when the system allows
  std::string Text;       // as listen errors name it
};

// Resolves a port name or a host name when needed (getaddrinfo); thread-safe.
utils::Result<ListenAddr> ResolveListen(const std::string& address);

// "127.0.0.1:9107", "[::1]:9107".
std::string EndpointText(const boost::asio::ip::tcp::endpoint& ep);

// An Asio error's text: the system's words for errno values, Asio's otherwise.
std::string SysText(const boost::system::error_code& ec);

}  // namespace mailgauge::web::detail
