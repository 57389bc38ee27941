// Name lookups on the event loop (interim: blocking getaddrinfo).
#pragma once

#include <boost/asio/ip/address.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/loop.h"
#include "statprobe/result.h"

namespace statprobe::internal {

struct SrvTarget {
  std::string host;
  uint16_t port = 0;
};

class Resolver {
 public:
  static Result<std::unique_ptr<Resolver>> Create(Executor executor, std::string_view server);
  ~Resolver();
  awaitable<Result<std::vector<boost::asio::ip::address>>> Addresses(std::string host, Clock::time_point deadline);
  awaitable<Result<std::optional<SrvTarget>>> Srv(std::string name, Clock::time_point deadline);

 private:
  explicit Resolver(Executor executor) : executor_(std::move(executor)) {}
  Executor executor_;
};

}  // namespace statprobe::internal
