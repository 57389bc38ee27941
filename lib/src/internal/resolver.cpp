#include "internal/resolver.h"

#include <netdb.h>
#include <netinet/in.h>

namespace statprobe::internal {

Result<std::unique_ptr<Resolver>> Resolver::Create(Executor executor, std::string_view) {
  return std::unique_ptr<Resolver>(new Resolver(std::move(executor)));
}

Resolver::~Resolver() = default;

awaitable<Result<std::vector<boost::asio::ip::address>>> Resolver::Addresses(std::string host, Clock::time_point) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  if (const int code = ::getaddrinfo(host.c_str(), nullptr, &hints, &list); code != 0) {
    co_return Error("name or service not known");
  }
  std::vector<boost::asio::ip::address> out;
  for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET) {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
      out.push_back(boost::asio::ip::address_v4(ntohl(v4->sin_addr.s_addr)));
    } else if (entry->ai_family == AF_INET6) {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr);
      boost::asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &v6->sin6_addr, 16);
      out.push_back(boost::asio::ip::address_v6(bytes, v6->sin6_scope_id));
    }
  }
  ::freeaddrinfo(list);
  co_return out;
}

awaitable<Result<std::optional<SrvTarget>>> Resolver::Srv(std::string, Clock::time_point) {
  co_return std::optional<SrvTarget>{};
}

}  // namespace statprobe::internal
