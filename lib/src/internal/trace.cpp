// SPDX-License-Identifier: MIT
#include "internal/trace.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "internal/endpoint.h"

namespace statprobe::internal {

std::string dialText(std::string_view network, const Endpoint& endpoint) {
  char ip[INET6_ADDRSTRLEN] = {};
  uint16_t port = 0;
  std::string text(network);
  text.push_back(' ');
  if (endpoint.family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&endpoint.address);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, ip, sizeof ip);
    port = ntohs(v6->sin6_port);
    text.append("[").append(ip).append("]");
  } else {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&endpoint.address);
    ::inet_ntop(AF_INET, &v4->sin_addr, ip, sizeof ip);
    port = ntohs(v4->sin_port);
    text.append(ip);
  }
  return text.append(":").append(std::to_string(port));
}

}  // namespace statprobe::internal
