/*
 * Turns listen text into a TCP endpoint. ResolveListen settles the port first, as a number or a
 * service name, then tries the host as empty, as an address literal and last as a name for the
 * resolver, so a literal host needs no host lookup. Failures come back as errors, and EndpointText
 * gives the display text for endpoints that have a host.
 */
#include "platform/web/listen_addr.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <boost/asio/ip/address.hpp>
#include <cctype>
#include <charconv>
#include <cstring>

#include "platform/web/url.hpp"

namespace mailgauge::web::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::string EndpointText(const tcp::endpoint& ep) {
  const auto addr = ep.address();
  std::string host = addr.to_string();
  // IPv6 text has colons of its own; the brackets keep the port apart.
  if (addr.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

std::string SysText(const boost::system::error_code& ec) {
  return ec.category() == boost::system::system_category() ? utils::ErrnoText(ec.value()) : ec.message();
}

utils::Result<ListenAddr> ResolveListen(const std::string& address) {
  auto hp = SplitHostPort(address);
  if (!hp) return utils::Error::Wrap("listen tcp: ", hp.error());
  // An empty port stays 0, which lets the system pick one when the socket is bound.
  uint32_t port = 0;
  if (!hp->Port.empty()) {
    const std::string& p = hp->Port;
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), n);
    // All digits: 70000 is an invalid port, and so is a number too long for 64 bits, where n stays
    // 0 and only ec tells. Text such as http or 80x goes to the service lookup.
    if (end == p.data() + p.size() && ec != std::errc::invalid_argument) {
      if (ec == std::errc::result_out_of_range || n > 65535) {
        return utils::Error("listen tcp: address " + p + ": invalid port");
      }
      port = static_cast<uint32_t>(n);
    } else {
      servent se{};
      servent* found = nullptr;
      char buf[1024];
      // A missing service can come back as 0 with found null, so both are checked.
      if (getservbyname_r(p.c_str(), "tcp", &se, buf, sizeof buf, &found) != 0 || found == nullptr) {
        return utils::Error("listen tcp: lookup tcp/" + p + ": unknown port");
      }
      port = ntohs(static_cast<uint16_t>(found->s_port));
    }
  }
  ListenAddr la;
  const auto p16 = static_cast<uint16_t>(port);
  if (hp->Host.empty()) {
    la.Endpoint = tcp::endpoint(asio::ip::address_v6::any(), p16);
    la.Wildcard = true;
    la.Text = fmt::format(":{}", port);
    return la;
  }
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(hp->Host, ec);
  if (!ec) {
    la.Endpoint = tcp::endpoint(addr, p16);
    la.Wildcard = addr.is_unspecified();
    la.Text = EndpointText(la.Endpoint);
    return la;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(hp->Host.c_str(), nullptr, &hints, &res); rc != 0) {
    std::string why = (rc == EAI_NONAME || rc == EAI_NODATA) ? "no such host" : gai_strerror(rc);
    if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    return utils::Error("listen tcp: lookup " + hp->Host + ": " + why);
  }
  // A name that resolves to both families listens on its first IPv4 address, so the
  // choice does not depend on the resolver's order.
  const addrinfo* pick = res;
  for (const addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      pick = ai;
      break;
    }
  }
  if (pick->ai_family == AF_INET) {
    auto* sin = reinterpret_cast<const sockaddr_in*>(pick->ai_addr);
    la.Endpoint = tcp::endpoint(asio::ip::address_v4(ntohl(sin->sin_addr.s_addr)), p16);
  } else {
    auto* sin6 = reinterpret_cast<const sockaddr_in6*>(pick->ai_addr);
    asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &sin6->sin6_addr, bytes.size());
    la.Endpoint = tcp::endpoint(asio::ip::address_v6(bytes, sin6->sin6_scope_id), p16);
  }
  // pick points into this list, so it is freed only after the address is copied out.
  freeaddrinfo(res);
  la.Text = EndpointText(la.Endpoint);
  return la;
}

}  // namespace mailgauge::web::detail
