// SPDX-License-Identifier: MIT
// A connection driven to completion one call at a time: each call runs the
// event loop until the operation is done, so a test reads like the exchange
// it checks.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>

#include "internal/connection.h"
#include "internal/resolver.h"

namespace statprobe::testing {

// Far beyond any exchange a test runs: only a hang gets there.
inline constexpr std::chrono::seconds kRunLimit{30};

// Runs the loop until task ends and hands back its value. Whatever else is
// on the loop (a paired peer) runs alongside it and is left where it
// stands when the task ends. A task still running after kRunLimit throws.
template <class T>
T runOn(boost::asio::io_context& loop, internal::awaitable<T> task) {
  // Shared with the completion, which may outlive this call when it throws.
  struct Outcome {
    std::optional<T> value;
    std::exception_ptr thrown;
    bool ended = false;
  };
  const auto outcome = std::make_shared<Outcome>();
  const auto keep = [](internal::awaitable<T> inner, std::shared_ptr<Outcome> into) -> internal::awaitable<void> {
    into->value.emplace(co_await std::move(inner));
  };
  boost::asio::co_spawn(loop, keep(std::move(task), outcome), [outcome, &loop](std::exception_ptr failure) {
    outcome->thrown = failure;
    outcome->ended = true;
    loop.stop();
  });
  loop.restart();
  loop.run_for(kRunLimit);
  if (!outcome->ended) throw std::runtime_error("the exchange did not end within the run limit");
  if (outcome->thrown) std::rethrow_exception(outcome->thrown);
  return std::move(*outcome->value);
}

class BlockingConnection {
 public:
  // A connection on a loop of its own.
  BlockingConnection() : owned_(std::make_unique<boost::asio::io_context>(1)), loop_(owned_.get()), helper_(make()) {}
  // A connection on a loop that outlives it and that others share.
  explicit BlockingConnection(boost::asio::io_context& loop) : loop_(&loop), helper_(make()) {}

  // Host names are looked up with the system's configuration: tests give
  // only names from /etc/hosts.
  Result<void> Initialize(std::string_view protocol, std::string_view ip, uint16_t port, Duration timeout) {
    if (!resolver_) {
      auto made = internal::Resolver::Create(loop_->get_executor(), "");
      if (made.ok()) resolver_ = std::move(made).value();
    }
    return run(helper_->Initialize(protocol, std::string(ip), port, timeout, resolver_.get()));
  }
  void Adopt(int socket, bool stream, std::string_view ip, uint16_t port, Duration timeout) {
    helper_->Adopt(socket, stream, ip, port, timeout);
  }
  Result<void> Send(std::span<const uint8_t> data) { return run(helper_->Send(data)); }
  Result<internal::Packet> Receive() { return run(helper_->Receive()); }
  Result<void> Close() { return helper_->Close(); }
  const std::string& GetIP() const { return helper_->GetIP(); }
  uint16_t GetPort() const { return helper_->GetPort(); }

  internal::Connection& helper() { return *helper_; }
  template <class T>
  T run(internal::awaitable<T> task) {
    return runOn(*loop_, std::move(task));
  }

 private:
  std::unique_ptr<internal::Connection> make() {
    return std::make_unique<internal::Connection>(loop_->get_executor());
  }

  std::unique_ptr<boost::asio::io_context> owned_;  // null when the loop is shared
  boost::asio::io_context* loop_;
  std::unique_ptr<internal::Resolver> resolver_;
  std::unique_ptr<internal::Connection> helper_;
};

}  // namespace statprobe::testing
