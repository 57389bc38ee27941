// SPDX-License-Identifier: MIT
#include "query.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "registry.h"
#include "internal/text.h"
#include "sweep.h"

namespace statprobe {
namespace {

namespace asio = boost::asio;
using internal::awaitable;
using internal::Engine;
using internal::ProtocolSet;

// One thread runs the loop and nothing else touches it: no locks.
asio::io_context makeLoop() { return asio::io_context(BOOST_ASIO_CONCURRENCY_HINT_UNSAFE); }

// Runs one operation of asio.h on a loop of its own on this thread, to its
// end: start(completion) starts it, and its value ends the loop.
template <class Value, class Start>
Result<Value> runAlone(Start start) {
  asio::io_context loop = makeLoop();
  const asio::any_io_executor executor = loop.get_executor();
  // Stays empty until the operation completes, which is how the code after run() tells a result
  // from a loop that merely ran out of work.
  std::optional<Value> ended;
  detail::initiate<Value>(
      executor,
      [&](Value value) {
        // Stored before the loop is stopped, because run() returns soon after and the value is
        // read from here.
        ended.emplace(std::move(value));
        // A run's shared sockets would wait for datagrams as long as they live.
        loop.stop();
      },
      [&](auto done) { return start(executor, std::move(done)); });
  loop.run();
  if (!ended) return Error("the event loop ended early");
  return std::move(*ended);
}

}  // namespace

std::span<const internal::Protocol* const> queryProtocols() {
  // Built on the first call and kept for the rest of the program, so the returned span stays
  // valid. The pointers lead to the one instance that each entry's make returns.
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

std::span<const internal::Protocol* const> protocolsAvailable(std::span<const std::string> names) {
  // Naming even one protocol widens the choice to the whole registry, so a protocol that isn't
  // usual can be found by name.
  return names.empty() ? queryProtocols() : internal::registeredProtocols();
}

Result<ProtocolSet> protocolsNamed(std::span<const std::string> names) {
  return chooseProtocols(protocolsAvailable(names), names);
}

Result<ProtocolSet> chooseProtocols(std::span<const internal::Protocol* const> available,
                                    std::span<const std::string> names) {
  // Only this path ranks all of available; the loop below gathers just the protocols asked for.
  if (names.empty()) return ProtocolSet::ByPriority(available);
  std::vector<const internal::Protocol*> chosen;
  for (const std::string& name : names) {
    const internal::Protocol* found = nullptr;
    for (const internal::Protocol* protocol : available) {
      // The comparison is exact, case included. The search goes on after a match, so if two
      // available protocols shared a name, the later one would be taken.
      if (protocol->Facts.Name == name) found = protocol;
    }
    // One unknown name fails the whole choice, even when other names were found; no partial set is
    // returned.
    if (found == nullptr) return Error("unknown protocol " + quote(name));
    // A name given twice is added twice, as nothing here removes duplicates.
    chosen.push_back(found);
  }
  return ProtocolSet::InOrder(chosen);
}

Result<void> queryMany(const TargetSource& next, const OutcomeSink& done, const ManyOptions& options,
                       std::span<const internal::Protocol* const> chosenProtocols) {
  try {
    // The caller's own callbacks, not copies: they run only while this waits.
    auto ran = runAlone<Result<void>>([&](const asio::any_io_executor& executor, auto ended) {
      // The wrappers hold references to next and done, which is sound because runAlone blocks
      // until the run has ended or the loop has stopped, and queryMany's arguments outlive that.
      return detail::startManyOver(
          executor, [&next] { return next(); }, [&done](Outcome&& outcome) { done(std::move(outcome)); }, options,
          chosenProtocols, std::move(ended));
    });
    // Two results are nested: the outer one fails when the loop ended without a completion, the
    // inner one is the run's own outcome. Both reach the caller as a plain error.
    if (!ran.ok()) return ran.error();
    return std::move(ran).value();
  } catch (...) {
    // An exception thrown while starting, or by a handler inside the loop, comes out of run() and
    // ends here as an error value.
    return internal::errorOfException(std::current_exception());
  }
}

Result<Detection> query(const Request& request, std::span<const internal::Protocol* const> chosenProtocols) {
  try {
    auto ran = runAlone<Result<Detection>>([&](const asio::any_io_executor& executor, auto done) {
      // startQuery takes the request by value, so the detection works on its own copy.
      return detail::startQuery(executor, request, chosenProtocols, std::move(done));
    });
    // As in queryMany, the loop's own failure is told apart first; what remains is the detection
    // or its error.
    if (!ran.ok()) return ran.error();
    return std::move(ran).value();
  } catch (...) {
    return internal::errorOfException(std::current_exception());
  }
}

}  // namespace statprobe
