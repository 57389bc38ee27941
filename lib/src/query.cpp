// SPDX-License-Identifier: MIT
#include "query.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "registry.h"
#include "statprobe/text.h"
#include "sweep.h"

namespace statprobe {
namespace {

namespace asio = boost::asio;
using internal::awaitable;
using internal::Engine;
using internal::ProtocolSet;

// One thread runs the loop and nothing else touches it: no locks.
asio::io_context makeLoop() { return asio::io_context(BOOST_ASIO_CONCURRENCY_HINT_UNSAFE); }

// Runs the loop until its work is done. Should a handler throw, the frames
// still on the loop refer to the engine, which then dies with the loop,
// never before it.
void runToEnd(asio::io_context& loop, std::unique_ptr<Engine>& engine) {
  try {
    loop.run();
  } catch (...) {
    (void)engine.release();
    throw;
  }
}

Result<void> runMany(const TargetSource& next, const OutcomeSink& done, const ManyOptions& options,
                     std::span<const internal::Protocol* const> available) {
  auto protocols = chooseProtocols(available, options.Protocols);
  if (!protocols.ok()) return protocols.error();
  asio::io_context loop = makeLoop();
  auto made = Engine::Create(loop.get_executor(),
                             {.DnsServer = options.DnsServer, .SharedSockets = true});
  if (!made.ok()) return made.error();
  std::unique_ptr<Engine>& owned = made.value();
  Engine& engine = *owned;
  internal::Pacer pacer(options.Rate);
  internal::Sweep sweep(engine, protocols.value(),
                        {.Parallel = options.Parallel, .Detect = manySettingsOf(options), .Pacing = &pacer});

  // A target whose host is no valid address is its own outcome, at once.
  const auto source = [&]() -> awaitable<std::optional<internal::SweepItem>> {
    while (true) {
      std::optional<Target> target;
      try {
        target = next();
      } catch (...) {
        sweep.Fail(Error("the target source failed"));
        co_return std::nullopt;
      }
      if (!target) co_return std::nullopt;
      auto address = ParseHost(target->IP);
      if (address.ok()) {
        address.value().port = target->Port;
        co_return internal::SweepItem{std::move(address).value(), std::move(target->Label)};
      }
      Outcome invalid;
      invalid.detection = Error("invalid target: " + address.error().text());
      invalid.target = std::move(*target);
      try {
        done(std::move(invalid));
      } catch (...) {
        sweep.Fail(Error("the outcome sink failed"));
        co_return std::nullopt;
      }
    }
  };
  const auto sink = [&](Outcome&& outcome) { done(std::move(outcome)); };
  std::optional<Result<void>> ran;
  asio::co_spawn(loop, sweep.Run(source, sink), [&](std::exception_ptr failure, Result<void> result) {
    ran = failure ? Result<void>(internal::errorOfException(failure)) : std::move(result);
    // The engine's shared sockets wait for datagrams as long as they live.
    loop.stop();
  });
  runToEnd(loop, owned);
  if (!ran) return Error("the event loop ended early");
  return std::move(*ran);
}

}  // namespace

std::span<const internal::Protocol* const> queryProtocols() {
  static const auto usual = [] {
    std::vector<const internal::Protocol*> made;
    for (const internal::RegistryEntry& entry : internal::registry()) {
      if (entry.usual) made.push_back(&entry.make(entry.facts));
    }
    return made;
  }();
  return usual;
}

internal::DetectSettings manySettingsOf(const ManyOptions& options) {
  internal::DetectSettings settings;
  settings.Timeout = options.Timeout;
  settings.Retries = options.Retries;
  settings.FinishEarly = options.FinishEarly;
  settings.LookupSrv = options.LookupSrv;
  settings.RecordAttempts = options.RecordAttempts;
  settings.Exchange.Rules = options.Rules;
  settings.Exchange.ReadAsGame = true;
  return settings;
}

Result<ProtocolSet> protocolsNamed(std::span<const std::string> names) {
  return chooseProtocols(names.empty() ? queryProtocols() : internal::registeredProtocols(), names);
}

Result<ProtocolSet> chooseProtocols(std::span<const internal::Protocol* const> available,
                                    std::span<const std::string> names) {
  if (names.empty()) return ProtocolSet::ByPriority(available);
  std::vector<const internal::Protocol*> chosen;
  for (const std::string& name : names) {
    const internal::Protocol* found = nullptr;
    for (const internal::Protocol* protocol : available) {
      if (protocol->Facts.Name == name) found = protocol;
    }
    if (found == nullptr) return Error("unknown protocol " + quote(name));
    chosen.push_back(found);
  }
  return ProtocolSet::InOrder(chosen);
}

Result<void> queryMany(const TargetSource& next, const OutcomeSink& done, const ManyOptions& options,
                       std::span<const internal::Protocol* const> chosenProtocols) {
  try {
    return runMany(next, done, options, chosenProtocols);
  } catch (...) {
    return internal::errorOfException(std::current_exception());
  }
}

Result<Detection> query(const Request& request, std::span<const internal::Protocol* const> chosenProtocols) {
  try {
    asio::io_context loop = makeLoop();
    const Duration timeout = request.Timeout.value_or(kDefaultTimeout);
    auto made =
        Engine::Create(loop.get_executor(), {.DnsServer = {}, .SharedSockets = false});
    if (!made.ok()) return made.error();
    internal::DetectSettings settings;
    settings.Timeout = timeout;
    settings.FinishEarly = false;
    settings.LookupSrv = false;
    const ProtocolSet protocols = ProtocolSet::ByPriority(chosenProtocols);
    std::optional<Outcome> outcome;
    asio::co_spawn(loop, made.value()->DetectText(request.IP, request.Port, protocols, settings),
                   [&](std::exception_ptr failure, Outcome ended) {
                     if (failure) ended.detection = internal::errorOfException(failure);
                     outcome = std::move(ended);
                     loop.stop();
                   });
    runToEnd(loop, made.value());
    if (!outcome) return Error("the event loop ended early");
    return std::move(outcome->detection);
  } catch (...) {
    return internal::errorOfException(std::current_exception());
  }
}

}  // namespace statprobe
