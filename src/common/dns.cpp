// SPDX-License-Identifier: MIT
#include "common/dns.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>

#include "common/options.h"
#include "internal/text.h"

namespace statprobe::cli {
namespace {

// Turns the text of a DNS server option into an address the engine can use, in two steps.
// readDnsOption parses and stores the value; dnsServerOf later passes a literal through or asks
// the system resolver for a host name, blocking until it answers. AddrinfoFree releases the
// resolver's list when dnsServerOf returns.
struct AddrinfoFree {
  void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};

}  // namespace

std::optional<std::string> readDnsOption(std::string_view value, std::string_view name, DnsOption& option) {
  auto address = ParseAddress(value);
  if (!address.ok()) return invalidValue(value, name, address.error().text());
  // Stored only after parsing succeeds, so a refused value leaves option as it was.
  option.given = std::string(value);
  option.address = std::move(address).value();
  return std::nullopt;
}

Result<NameServer> dnsServerOf(const DnsOption& option) {
  if (option.empty()) return NameServer();
  const Address& named = option.address;
  if (named.literal) return NameServer(named);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps getaddrinfo from listing each address once per type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  if (const int failed = ::getaddrinfo(named.host.c_str(), nullptr, &hints, &list); failed != 0) {
    return Error(invalidValue(option.given, "dns",
                              "lookup " + escapeForMessage(named.host) + ": " + lowercaseFirst(gai_strerror(failed))));
  }
  const std::unique_ptr<addrinfo, AddrinfoFree> owned(list);
  // The first address, as the system's resolver orders them.
  Address found;
  found.literal = true;
  found.port = named.port;
  found.v6 = list->ai_family == AF_INET6;
  // raw points into the list, so owned must outlive the memcpy and inet_ntop below.
  const void* raw = found.v6
                        ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(list->ai_addr)->sin6_addr)
                        : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(list->ai_addr)->sin_addr);
  std::memcpy(found.ip.data(), raw, found.v6 ? 16 : 4);
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(list->ai_family, raw, text, sizeof text);
  // An IPv6 host is written in brackets: ::1 becomes [::1].
  if (found.v6) found.host.push_back('[');
  found.host.append(text);
  if (found.v6) found.host.push_back(']');
  return NameServer(std::move(found));
}

}  // namespace statprobe::cli
