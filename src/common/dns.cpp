// SPDX-License-Identifier: MIT
#include "common/dns.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include "statprobe/address.h"
#include "statprobe/text.h"

namespace statprobe::cli {

Result<std::string> dnsServerOf(std::string_view value) {
  auto parsed = ParseAddress(value);
  if (!parsed.ok()) return parsed.error();
  const Address& address = parsed.value();
  const std::string port = std::to_string(address.port == 0 ? 53 : address.port);
  if (address.literal) return address.host + ":" + port;

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  if (const int failed = ::getaddrinfo(address.host.c_str(), nullptr, &hints, &list); failed != 0) {
    return Error("lookup " + escapeForMessage(address.host) + ": " + lowercaseFirst(gai_strerror(failed)));
  }
  char text[INET6_ADDRSTRLEN] = {};
  const bool v6 = list->ai_family == AF_INET6;
  const void* raw = v6 ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(list->ai_addr)->sin6_addr)
                       : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(list->ai_addr)->sin_addr);
  ::inet_ntop(list->ai_family, raw, text, sizeof text);
  ::freeaddrinfo(list);
  std::string server;
  if (v6) server += '[';
  server.append(text);
  if (v6) server += ']';
  return server.append(":").append(port);
}

}  // namespace statprobe::cli
