// A connection driven to completion one call at a time: each call runs the
// test's own event loop until the operation is done, so a test reads like
// the exchange it checks.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <memory>
#include <optional>

#include "internal/network_helper.h"
#include "internal/resolver.h"

namespace statprobe::testing {

// Runs one coroutine on loop until it ends and hands back its value.
template <class T>
T runOn(boost::asio::io_context& loop, internal::awaitable<T> task) {
  std::optional<T> value;
  std::exception_ptr thrown;
  const auto keep = [](internal::awaitable<T> inner, std::optional<T>& into) -> internal::awaitable<void> {
    into.emplace(co_await std::move(inner));
  };
  boost::asio::co_spawn(loop, keep(std::move(task), value), [&](std::exception_ptr failure) { thrown = failure; });
  loop.restart();
  loop.run();
  if (thrown) std::rethrow_exception(thrown);
  return std::move(*value);
}

class BlockingHelper {
 public:
  BlockingHelper()
      : loop_(std::make_unique<boost::asio::io_context>(1)),
        helper_(std::make_unique<internal::NetworkHelper>(loop_->get_executor())) {}

  // Host names are looked up with the system's configuration: tests give
  // only names from /etc/hosts.
  Result<void> Initialize(std::string_view protocol, std::string_view ip, uint16_t port, Duration timeout) {
    if (!resolver_) {
      auto made = internal::Resolver::Create(loop_->get_executor(), "");
      if (made.ok()) resolver_ = std::move(made).value();
    }
    return run(helper_->Initialize(protocol, std::string(ip), port, timeout, resolver_.get()));
  }
  Result<void> Send(std::span<const uint8_t> data) { return run(helper_->Send(data)); }
  Result<internal::Packet> Receive() { return run(helper_->Receive()); }
  Result<void> Close() { return helper_->Close(); }
  internal::Clock::time_point getTimeout() const { return helper_->getTimeout(); }
  const std::string& GetIP() const { return helper_->GetIP(); }
  uint16_t GetPort() const { return helper_->GetPort(); }

  internal::NetworkHelper& helper() { return *helper_; }
  template <class T>
  T run(internal::awaitable<T> task) {
    return runOn(*loop_, std::move(task));
  }

 private:
  std::unique_ptr<boost::asio::io_context> loop_;
  std::unique_ptr<internal::Resolver> resolver_;
  std::unique_ptr<internal::NetworkHelper> helper_;
};

}  // namespace statprobe::testing
