// SPDX-License-Identifier: MIT
#include "internal/dial_target.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>

#include "statprobe/result.h"

namespace statprobe::internal {
namespace {

// The host of an address text by the host-and-port rules (a host holding
// colons must be in square brackets), or why the text is malformed.
Result<std::string> splitHost(std::string_view address) {
  // The last colon separates the port, so any colon left in an unbracketed host is an error:
  // "::1:53" splits into "::1" and "53" and is refused below.
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return Error("missing port in address");
  std::string_view host;
  std::size_t hostEnd;
  if (!address.empty() && address[0] == '[') {
    const auto close = address.find(']');
    if (close == std::string_view::npos) return Error("missing ']' in address");
    // The port's colon must directly follow the bracket. In "[::1]:5:53" the bracket is at 4 and
    // the last colon at 7; since a colon stands at 5, the text has too many colons, while
    // "[::1]x:53" lacks a port.
    if (close + 1 != colon) {
      return Error(close + 1 < address.size() && address[close + 1] == ':' ? "too many colons in address"
                                                                           : "missing port in address");
    }
    host = address.substr(1, close - 1);
    hostEnd = close + 1;
    // Skips the opening bracket at index 0, which would otherwise match.
    if (address.substr(1).find('[') != std::string_view::npos) return Error("unexpected '[' in address");
  } else {
    host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return Error("too many colons in address");
    if (address.find('[') != std::string_view::npos) return Error("unexpected '[' in address");
    // With no brackets to step over, the check for a stray ']' covers the whole text.
    hostEnd = 0;
  }
  if (address.substr(hostEnd).find(']') != std::string_view::npos) return Error("unexpected ']' in address");
  return std::string(host);
}

struct AddrinfoFree {
  void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};

// A literal as the system's resolver reads one, and the empty host (the
// local system): its addresses, never looked up; none for anything else.
std::vector<boost::asio::ip::address> literalAddresses(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  // AI_NUMERICHOST makes a name fail instead of being looked up. An empty host passes a null node,
  // which without AI_PASSIVE yields the loopback addresses; the service "1" is there because
  // getaddrinfo refuses two nulls, and its port is never read.
  hints.ai_flags = AI_NUMERICSERV | (host.empty() ? 0 : AI_NUMERICHOST);
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.empty() ? nullptr : host.c_str(), "1", &hints, &list) != 0) return {};
  const std::unique_ptr<addrinfo, AddrinfoFree> owned(list);
  std::vector<boost::asio::ip::address> addresses;
  for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET && entry->ai_addrlen >= sizeof(sockaddr_in)) {
      sockaddr_in v4{};
      std::memcpy(&v4, entry->ai_addr, sizeof v4);
      boost::asio::ip::address_v4::bytes_type bytes;
      std::memcpy(bytes.data(), &v4.sin_addr, bytes.size());
      addresses.emplace_back(boost::asio::ip::address_v4(bytes));
    } else if (entry->ai_family == AF_INET6 && entry->ai_addrlen >= sizeof(sockaddr_in6)) {
      sockaddr_in6 v6{};
      std::memcpy(&v6, entry->ai_addr, sizeof v6);
      boost::asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &v6.sin6_addr, bytes.size());
      // The scope id carries the zone of a link-local address, without which the interface to use
      // is lost.
      addresses.emplace_back(boost::asio::ip::address_v6(bytes, v6.sin6_scope_id));
    }
  }
  return addresses;
}

}  // namespace

// Exactly one of malformed, literals and lookupName is set on return, and host.host keeps the
// typed text in all three cases.
DialTarget DialTarget::Typed(std::string_view typed, uint16_t port) {
  DialTarget target;
  target.host.host = std::string(typed);
  target.host.port = port;
  // The port's digits never change how the text splits.
  auto split = splitHost(target.host.host + ":" + std::to_string(port));
  if (!split.ok()) {
    target.malformed = split.error().text();
    return target;
  }
  target.literals = literalAddresses(split.value());
  if (!target.literals.empty()) {
    target.host.literal = true;
    // The first address alone decides the family flag, even when the list holds both families.
    target.host.v6 = target.literals.front().is_v6();
    return target;
  }
  target.lookupName = std::move(split).value();
  return target;
}

}  // namespace statprobe::internal
