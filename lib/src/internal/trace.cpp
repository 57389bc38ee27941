// SPDX-License-Identifier: MIT
#include "internal/trace.h"

#include <arpa/inet.h>
#include <sys/socket.h>

namespace statprobe::internal {

std::string endpointText(const std::array<uint8_t, 19>& key) {
  // The key: the family, the port in network order, the address bytes.
  const bool v6 = key[0] == AF_INET6;
  char ip[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(v6 ? AF_INET6 : AF_INET, key.data() + 3, ip, sizeof ip);
  const unsigned port = (unsigned{key[1]} << 8) | key[2];
  std::string text;
  if (v6) text.push_back('[');
  text.append(ip);
  if (v6) text.push_back(']');
  text.push_back(':');
  text.append(std::to_string(port));
  return text;
}

}  // namespace statprobe::internal
