// SPDX-License-Identifier: MIT
// How: a detection is a coroutine that spawns one coroutine per attempt,
// each with a cancellation signal of its own, and waits on a timer that
// never expires until the last of them has ended; an attempt that ends
// cancels that timer. Where the answer stands is decided after every end by
// walking the attempts in rank order (the verdict).
#include "engine.h"

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <limits>
#include <new>
#include <numeric>

#include "internal/budget.h"
#include "internal/datagram_hub.h"
#include "internal/exchange_registry.h"
#include "internal/connection.h"
#include "internal/resolver.h"
#include "internal/text.h"
#include "registry.h"

namespace statprobe::internal {
namespace {

namespace asio = boost::asio;

struct AttemptEnd {
  std::optional<Error> error;
  std::unique_ptr<Response> response;  // on success, until a higher-ranked answer makes it moot
  Clock::time_point started{};
  Clock::time_point ended{};
  Duration latency{0};  // from the dial to the last reply
};

// Where a target's answer stands, walking its attempts by rank.
struct Verdict {
  enum class Kind { Open, Won, Failed, Local, Empty } kind;
  std::size_t attempt = 0;
};

// The budget of one detection's attempts.
Budget budgetOf(const DetectSettings& settings) { return Budget(settings.Timeout, settings.Retries, settings.Deadline); }

}  // namespace

Error errorOfException(const std::exception_ptr& failure) {
  const auto loopError = [](const auto& system) {
    return Error::Local("event loop: " + lowercaseFirst(system.code().message()));
  };
  try {
    std::rethrow_exception(failure);
  } catch (const std::bad_alloc&) {
    return Error::Local("out of memory");
  } catch (const std::system_error& system) {
    return loopError(system);
  } catch (const boost::system::system_error& system) {
    return loopError(system);
  } catch (const std::exception& exception) {
    return Error(std::string("unexpected failure: ") + exception.what());
  } catch (...) {
    return Error("unexpected failure");
  }
}

// --- ProtocolSet ---------------------------------------------------------------

ProtocolSet ProtocolSet::ByPriority(std::span<const Protocol* const> protocols) {
  ProtocolSet set = InOrder(protocols);
  std::stable_sort(set.rank_.begin(), set.rank_.end(), [&](std::size_t a, std::size_t b) {
    return protocols[a]->Facts.Priority > protocols[b]->Facts.Priority;
  });
  return set;
}

ProtocolSet ProtocolSet::InOrder(std::span<const Protocol* const> protocols) {
  ProtocolSet set;
  set.protocols_.assign(protocols.begin(), protocols.end());
  set.rank_.resize(protocols.size());
  std::iota(set.rank_.begin(), set.rank_.end(), std::size_t{0});
  return set;
}

ProtocolSet ProtocolSet::Aimed(std::span<const Protocol* const> protocols, std::span<const uint16_t> ports) {
  ProtocolSet set = InOrder(protocols);
  set.ports_.assign(ports.begin(), ports.end());
  set.ports_.resize(protocols.size(), 0);
  return set;
}

// --- one detection -------------------------------------------------------------

// The addresses of a target's host name, looked up once for all of its
// attempts: the first to ask looks up, the others wait for its answer or
// their own deadline. Other names go straight to the resolver.
class SharedAddresses final : public AddressLookup {
 public:
  void bind(Resolver* resolver, std::string host) {
    resolver_ = resolver;
    host_ = std::move(host);
  }

  awaitable<Result<std::vector<asio::ip::address>>> NameAddresses(std::string host,
                                                                 Clock::time_point deadline) override {
    if (resolver_ == nullptr) co_return Error("cannot start the resolver");
    if (host != host_) co_return co_await resolver_->NameAddresses(std::move(host), deadline);
    if (!started_) {
      started_ = true;
      auto found = co_await resolver_->NameAddresses(std::move(host), deadline);
      answer_.emplace(found);
      for (asio::steady_timer* waiter : waiters_) waiter->cancel();
      co_return found;
    }
    while (!answer_) {
      asio::steady_timer wake(co_await asio::this_coro::executor, deadline);
      waiters_.push_back(&wake);
      const auto [expired] = co_await wake.async_wait(kNoThrow);
      std::erase(waiters_, &wake);
      if (answer_) break;
      if (!expired) co_return Error("i/o timeout");
      co_return Error("operation canceled");
    }
    co_return *answer_;
  }

 private:
  Resolver* resolver_ = nullptr;
  std::string host_;
  bool started_ = false;
  std::optional<Result<std::vector<asio::ip::address>>> answer_;
  std::vector<asio::steady_timer*> waiters_;
};

struct Engine::TargetRun {
  TargetRun(const Executor& executor, ProtocolSet protocolSet, DetectSettings detectSettings)
      : protocols(std::move(protocolSet)),
        settings(std::move(detectSettings)),
        ends(protocols.size()),
        ended(protocols.size(), 0),
        signals(std::make_unique<asio::cancellation_signal[]>(protocols.size())),
        pending(protocols.size()),
        allEnded(executor, Clock::time_point::max()) {}

  // The detection's own copies, which every attempt reads through its share
  // of this run: they live as long as the last attempt.
  const ProtocolSet protocols;
  const DetectSettings settings;

  DialTarget host;  // its port: 0 for each protocol's usual one
  Target target;
  Clock::time_point started = Clock::now();
  SharedAddresses addresses;
  std::vector<AttemptEnd> ends;
  std::vector<char> ended;
  std::unique_ptr<asio::cancellation_signal[]> signals;
  std::size_t pending;
  // Its place in the engine's list of detections in flight, while listed.
  std::size_t listed = std::numeric_limits<std::size_t>::max();
  bool settled = false;
  asio::steady_timer allEnded;  // never expires: cancelled when the last attempt ends

  void cancelOpen() {
    for (std::size_t i = 0; i < ends.size(); ++i) {
      if (!ended[i]) signals[i].emit(asio::cancellation_type::terminal);
    }
  }
};

namespace {

Verdict verdictOf(const Engine::TargetRun& run) {
  const ProtocolSet& protocols = run.protocols;
  if (protocols.empty()) return {Verdict::Kind::Empty};
  for (const std::size_t i : protocols.ranked()) {
    if (!run.ended[i]) return {Verdict::Kind::Open, i};
    const auto& error = run.ends[i].error;
    if (!error) return {Verdict::Kind::Won, i};
    if (error->local()) return {Verdict::Kind::Local, i};
  }
  return {Verdict::Kind::Failed, protocols.ranked().front()};
}

// How much an attempt's failure tells of the server, most first: bytes that
// were no game reply (something answers there), a closed port, another
// failure to reach it, silence, a name that did not resolve, the rest.
int telling(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Decode:
      return 5;
    case ErrorKind::Refused:
      return 4;
    case ErrorKind::Network:
      return 3;
    case ErrorKind::Timeout:
      return 2;
    case ErrorKind::Lookup:
      return 1;
    default:
      return 0;
  }
}

// A failed target's error: the text of its highest-ranked attempt, the
// kind of the most telling of all.
Error failureOf(const Engine::TargetRun& run, std::size_t highest) {
  ErrorKind kind = run.ends[highest].error->kind();
  for (const AttemptEnd& end : run.ends) {
    if (end.error && telling(end.error->kind()) > telling(kind)) kind = end.error->kind();
  }
  return run.ends[highest].error->as(kind);
}

}  // namespace

Engine::Engine(const Executor& executor, Settings settings) : executor_(executor), settings_(std::move(settings)) {
  if (settings_.SharedSockets) {
    hub_ = std::make_unique<DatagramHub>(executor_, knownReplyLeads());
    hub_->HoldArrivalStamps();
    exchanges_ = settings_.Exchanges ? settings_.Exchanges : ExchangeRegistry::Create();
  }
}

Engine::~Engine() = default;

std::size_t Engine::SharedSocketsOpen() const { return hub_ ? hub_->Sockets() : 0; }

Result<std::unique_ptr<Engine>> Engine::Create(const Executor& executor, Settings settings) {
  try {
    std::unique_ptr<Engine> engine(new Engine(executor, std::move(settings)));
    if (!engine->settings_.DnsServer.empty()) {
      auto made = Resolver::Create(executor, engine->settings_.DnsServer);
      if (!made.ok()) return made.error();
      engine->resolver_ = std::move(made).value();
    }
    return engine;
  } catch (...) {
    return errorOfException(std::current_exception());
  }
}

Resolver* Engine::resolver() {
  if (!resolver_ && !resolverFailed_) {
    auto made = Resolver::Create(executor_, settings_.DnsServer);
    if (made.ok()) {
      resolver_ = std::move(made).value();
    } else {
      resolverFailed_ = true;
    }
  }
  return resolver_.get();
}

void Engine::CancelAll() {
  for (TargetRun* run : *running_) run->cancelOpen();
}

namespace {

// What an exchange's error says to an attempt that shared it: the address
// its own messages name in place of the owner's (two names of one server).
std::string renamedFor(const std::string& text, const std::string& network, const std::string& from,
                       const std::string& to) {
  if (from == to) return text;
  const std::string was = network + " " + escapeForMessage(from) + ": ";
  const auto at = text.find(was);
  if (at == std::string::npos) return text;
  return text.substr(0, at) + network + " " + escapeForMessage(to) + ": " + text.substr(at + was.size());
}

// Whether an exchange that timed out with the owner's budget stands for
// this attempt's: its limit and resends were at least this one's, and it
// was not cut short by a cap earlier than this one's.
bool covers(const SharedEnd& owner, const Budget& mine, Clock::time_point myCap) {
  if (owner.limit < mine.Limit() || owner.retries < mine.Retries()) return false;
  return !owner.cutShort || owner.cap >= myCap;
}

// The exchange over a connection that was opened (or its dial's error),
// and its close, into end.
awaitable<void> exchangeOver(AttemptEnd& end, Connection& connection, Result<void> opened, const Protocol& protocol,
                             const ExecuteOptions& options) {
  if (!opened.ok()) {
    end.error = opened.error();
    co_return;
  }
  auto answer = co_await protocol.Execute(connection, options);
  end.latency = connection.LastReply() - end.started;
  (void)connection.Close();
  if (answer.ok()) {
    end.response = std::move(answer).value();
  } else {
    // What the exchange itself finds wrong is the server's answer.
    end.error = answer.error().kind() == ErrorKind::Other ? answer.error().as(ErrorKind::Decode) : answer.error();
  }
}

// The exchange of an attempt that owns it, published to those that joined.
// A cancelled owner that got no answer hands the exchange to a joiner.
awaitable<void> ownExchange(AttemptEnd& end, Connection& connection, const Protocol& protocol,
                            const DetectSettings& settings, DialTarget target, uint16_t port,
                            Connection::Resolved resolved, DatagramHub* hub, ExchangeRegistry::Ticket ticket,
                            Clock::time_point cap, std::string address) {
  auto opened = co_await connection.Connect(protocol.Facts.Network, target, port, settings.Timeout, std::move(resolved),
                                        hub, protocol.Facts.Replies.Routing());
  co_await exchangeOver(end, connection, std::move(opened), protocol, settings.Exchange);
  const auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
  if (cancelled != asio::cancellation_type::none && end.error) {
    ticket.Abandon();
    co_return;
  }
  SharedEnd shared;
  shared.error = end.error;
  shared.latency = end.latency;
  shared.address = std::move(address);
  shared.limit = settings.Timeout;
  shared.retries = settings.Retries;
  shared.cap = cap;
  shared.cutShort = Clock::now() >= cap;
  ticket.Publish(std::move(shared), end.response.get());
}

// An attempt of the many-servers path: the server's address first, then
// the exchange with it, this attempt's own or one that another attempt of
// this process runs with the same server and request. A joiner waits no
// longer than its own cap, and then fails as its own exchange would.
awaitable<void> sharedExchange(AttemptEnd& end, Connection& connection, const Protocol& protocol,
                               const DetectSettings& settings, DialTarget target, uint16_t port, AddressLookup* lookup,
                               DatagramHub* hub, ExchangeRegistry& exchanges) {
  const Budget budget = budgetOf(settings);
  const Clock::time_point cap = budget.AttemptCap(end.started);
  const std::string address = target.host.host + ":" + std::to_string(port);
  const std::string network(protocol.Facts.Network);
  auto resolved = co_await connection.Resolve(network, target, port, settings.Timeout, lookup);
  if (!resolved.ok()) {
    end.error = resolved.error();
    co_return;
  }
  // A stream's handshake names the host as dialled; a datagram request does not.
  const ExchangeKey key(resolved.value().endpoints.front(), protocol, settings.Exchange,
                        network == "tcp" ? target.host.host : std::string());
  const Executor executor = co_await asio::this_coro::executor;
  while (true) {
    ExchangeRegistry::Ticket ticket = exchanges.Enter(key, executor);
    if (!ticket.owns()) {
      const auto awaited = co_await ticket.Await(cap);
      if (awaited == ExchangeRegistry::Awaited::TimedOut || awaited == ExchangeRegistry::Awaited::Cancelled) {
        end.error = connectionError("read", network, address,
                                    awaited == ExchangeRegistry::Awaited::TimedOut ? ETIMEDOUT : ECANCELED);
        co_return;
      }
      if (awaited == ExchangeRegistry::Awaited::Ended) {
        const SharedEnd& shared = *ticket.end();
        // The owner gave up sooner than this attempt would have: it asks
        // again, with what is left of its own budget.
        if (shared.error && shared.error->kind() == ErrorKind::Timeout && !covers(shared, budget, cap) &&
            Clock::now() < cap) {
          continue;
        }
        end.latency = shared.latency;
        connection.TraceNote(TraceEvent::Kind::Shared, address);
        if (shared.error) {
          end.error = Error(renamedFor(shared.error->text(), network, shared.address, address), shared.error->kind());
        } else if (shared.response) {
          end.response = std::make_unique<Response>(*shared.response);
        } else {
          end.error = Error("unexpected failure: an answer without a response");
        }
        co_return;
      }
      // Handed over: this attempt runs the exchange now.
    }
    co_await ownExchange(end, connection, protocol, settings, target, port, resolved.value(), hub, std::move(ticket), cap,
                         address);
    co_return;
  }
}

// What came of an attempt's SRV record, for its trace.
template <class Record>
void traceSrv(const Connection& connection, const std::string& service, const Record& record, bool used,
              const DialTarget& target, uint16_t port) {
  std::string text = "SRV " + escapeForMessage(service) + ": ";
  if (!record.ok()) {
    connection.TraceNote(TraceEvent::Kind::Srv, text + "failed, so the usual port", &record.error());
    return;
  }
  if (used) {
    text += target.host.host + ":" + std::to_string(port);
  } else {
    text += record.value() ? "unusable, so the usual port" : "none, so the usual port";
  }
  connection.TraceNote(TraceEvent::Kind::Srv, text);
}

// One protocol's attempt of a target: its dial (after the SRV record, where
// it has one), its exchange and its close. The protocol and the settings are
// the run's, which this attempt's share keeps alive.
awaitable<AttemptEnd> attempt(std::shared_ptr<Engine::TargetRun> run, std::size_t index, Resolver* resolver,
                              DatagramHub* hub, ExchangeRegistry* exchanges) {
  co_await asio::this_coro::throw_if_cancelled(false);
  const Protocol& protocol = run->protocols[index];
  const DetectSettings& settings = run->settings;
  AttemptEnd end;
  end.started = Clock::now();
  try {
    const Duration timeout = settings.Timeout;
    const uint16_t givenPort = run->host.host.port;
    DialTarget target = run->host;
    // An attempt aimed at a port of its own (a game's query port) asks no SRV record.
    const uint16_t aimed = run->protocols.port(index);
    uint16_t port = aimed != 0 ? aimed : givenPort != 0 ? givenPort : protocol.Facts.DefaultPort;
    Connection connection(co_await asio::this_coro::executor);
    if (settings.Trace) {
      connection.TraceTo(settings.Trace.get(), index, protocol.Facts.Name);
      connection.TraceNote(TraceEvent::Kind::Attempt, target.host.host, nullptr, port);
    }
    if (givenPort == 0 && aimed == 0 && settings.LookupSrv && !protocol.Facts.SrvService.empty() &&
        !target.host.literal && !target.malformed && resolver) {
      const auto deadline = budgetOf(settings).OperationDeadline(end.started);
      const std::string service = std::string(protocol.Facts.SrvService) + target.name();
      auto record = co_await resolver->Srv(service, deadline);
      // A missing, failed or unusable record falls back to the usual port:
      // its target must be an address by the same strict rules as any.
      bool used = false;
      if (record.ok() && record.value() && record.value()->port != 0) {
        if (auto named = ParseHost(record.value()->host, true); named.ok()) {
          target = DialTarget(std::move(named).value());
          port = record.value()->port;
          used = true;
        }
      }
      if (settings.Trace) traceSrv(connection, service, record, used, target, port);
    }
    connection.CapDeadlines(budgetOf(settings).AttemptCap(end.started));
    connection.SetRetries(settings.Retries);
    // With shared sockets (many targets) other attempts free descriptors all
    // the time: a dial short of one waits for it rather than fail its target.
    connection.WaitForDescriptors(hub != nullptr);
    AddressLookup* lookup = target.host.literal ? nullptr : &run->addresses;
    if (exchanges != nullptr && hub != nullptr && !budgetOf(settings).ZeroLimit()) {
      co_await sharedExchange(end, connection, protocol, settings, std::move(target), port, lookup, hub, *exchanges);
      end.ended = Clock::now();
      co_return end;
    }
    auto opened = co_await connection.Dial(protocol.Facts.Network, target, port, timeout, lookup, hub,
                                       protocol.Facts.Replies.Routing());
    co_await exchangeOver(end, connection, std::move(opened), protocol, settings.Exchange);
  } catch (...) {
    end.response.reset();
    end.error = errorOfException(std::current_exception());
  }
  end.ended = Clock::now();
  co_return end;
}

}  // namespace

namespace {

// The outcome of a detection that could not start.
awaitable<Outcome> failedDetection(Error error) {
  Outcome failed;
  failed.detection = std::move(error);
  co_return failed;
}

}  // namespace

// Plain functions that hand back run's awaitable, so a detection in flight
// has one frame of its own, not two.
awaitable<Outcome> Engine::Detect(Address address, std::string label, ProtocolSet protocols, DetectSettings settings) {
  try {
    Target target{address, address.port, std::move(label)};
    return Detect(DialTarget(std::move(address)), std::move(target), std::move(protocols), std::move(settings));
  } catch (...) {
    return failedDetection(errorOfException(std::current_exception()));
  }
}

awaitable<Outcome> Engine::Detect(DialTarget host, Target target, ProtocolSet protocols, DetectSettings settings) {
  try {
    auto run = std::make_shared<TargetRun>(executor_, std::move(protocols), std::move(settings));
    run->host = std::move(host);
    run->target = std::move(target);
    return this->run(std::move(run));
  } catch (...) {
    return failedDetection(errorOfException(std::current_exception()));
  }
}

namespace {

void traceOutcome(const Engine::TargetRun& run, std::size_t index, const AttemptEnd& end) {
  TraceEvent event;
  event.kind = TraceEvent::Kind::Outcome;
  event.attempt = index;
  event.protocol = run.protocols[index].Facts.Name;
  event.at = Clock::now();  // when the detection learns of it, so the trace stays in order
  event.error = end.error ? &*end.error : nullptr;
  run.settings.Trace->Record(event);
}

// Why the detection's answer is the one it is, for its trace: the text is
// a constant, so telling it costs nothing.
void traceChoice(const Engine::TargetRun& run, const Verdict& found) {
  TraceEvent event;
  event.kind = TraceEvent::Kind::Choice;
  event.attempt = found.attempt;
  event.at = Clock::now();
  switch (found.kind) {
    case Verdict::Kind::Empty:
      event.text = "no protocols to try";
      break;
    case Verdict::Kind::Won:
      event.text = "its answer: the highest-priority protocol that answered";
      break;
    case Verdict::Kind::Local:
      event.text = "its error: this machine ran short before any higher-priority answer";
      break;
    default:
      event.text = "its error: no protocol answered, and it has the highest priority";
  }
  if (found.kind != Verdict::Kind::Empty) event.protocol = run.protocols[found.attempt].Facts.Name;
  run.settings.Trace->Record(event);
}

// How an attempt's end reaches its detection. Destroyed uncalled (memory
// ran out where Asio could only drop the attempt's coroutine), it ends the
// attempt as "out of memory", so that the detection still ends.
template <class Settle, class DropOutranked>
class AttemptCompletion {
 public:
  AttemptCompletion(std::shared_ptr<Engine::TargetRun> run, std::size_t index, Settle settle, DropOutranked drop)
      : run_(std::move(run)), index_(index), settle_(std::move(settle)), drop_(std::move(drop)) {}
  AttemptCompletion(AttemptCompletion&&) noexcept = default;
  AttemptCompletion& operator=(AttemptCompletion&&) = delete;
  // Settles nothing (the other attempts' cancellation may be torn down
  // already): the detection ends once they do.
  ~AttemptCompletion() {
    if (!run_) return;
    AttemptEnd end;
    try {
      end.error = Error::Local("out of memory");
    } catch (...) {
    }
    complete(std::move(end), false);
  }

  void operator()(std::exception_ptr failure, AttemptEnd end) {
    if (failure) end.error = errorOfException(failure);
    complete(std::move(end), true);
  }

 private:
  void complete(AttemptEnd end, bool settle) {
    const auto run = std::move(run_);
    run_.reset();
    if (!run) return;
    if (run->settings.Trace) traceOutcome(*run, index_, end);
    run->ends[index_] = std::move(end);
    run->ended[index_] = 1;
    if (settle) {
      drop_();
      settle_();
    }
    if (--run->pending == 0) run->allEnded.cancel();
  }

  std::shared_ptr<Engine::TargetRun> run_;
  std::size_t index_;
  Settle settle_;
  DropOutranked drop_;
};

// Takes a detection off the engine's list however its coroutine ends,
// finished or destroyed unfinished, while the engine lives. The last one
// listed takes its place: a thousand in flight cost no walk of the list.
struct Unlisted {
  std::weak_ptr<std::vector<Engine::TargetRun*>> running;
  Engine::TargetRun* run;
  ~Unlisted() {
    const auto list = running.lock();
    if (!list || run->listed >= list->size() || (*list)[run->listed] != run) return;
    Engine::TargetRun* last = list->back();
    (*list)[run->listed] = last;
    last->listed = run->listed;
    list->pop_back();
    run->listed = std::numeric_limits<std::size_t>::max();
  }
};

}  // namespace

std::optional<Error> Engine::spawnAttempts(const std::shared_ptr<TargetRun>& run) {
  const ProtocolSet& protocols = run->protocols;
  std::size_t spawned = 0;
  try {
    running_->push_back(run.get());
    run->listed = running_->size() - 1;
    const bool literal = run->host.host.literal;
    if (!literal && !run->host.malformed) run->addresses.bind(resolver(), run->host.name());
    Resolver* lookups = literal ? nullptr : resolver();
    const auto settle = [run]() {
      if (run->settled) return;
      const Verdict found = verdictOf(*run);
      if (found.kind == Verdict::Kind::Open) return;
      run->settled = true;
      if (run->settings.FinishEarly || found.kind == Verdict::Kind::Local) run->cancelOpen();
    };
    // An answer ranked below one that has come is never the winner: it goes
    // at once rather than with the detection.
    const auto dropOutranked = [run]() {
      bool answered = false;
      for (const std::size_t i : run->protocols.ranked()) {
        if (answered) run->ends[i].response.reset();
        answered = answered || (run->ended[i] && run->ends[i].response);
      }
    };
    for (std::size_t i = 0; i < protocols.size(); ++i) {
      asio::co_spawn(executor_, attempt(run, i, lookups, hub_.get(), exchanges_.get()),
                     asio::bind_cancellation_slot(run->signals[i].slot(),
                                                  AttemptCompletion<decltype(settle), decltype(dropOutranked)>(
                                                      run, i, settle, dropOutranked)));
      ++spawned;
    }
    if (protocols.empty()) settle();
    return std::nullopt;
  } catch (...) {
    // The attempts that did start end first: they refer to this detection.
    run->pending -= protocols.size() - spawned;
    for (std::size_t i = spawned; i < protocols.size(); ++i) run->ended[i] = 1;
    return errorOfException(std::current_exception());
  }
}

awaitable<Outcome> Engine::run(std::shared_ptr<TargetRun> run) {
  co_await asio::this_coro::throw_if_cancelled(false);
  ++inFlight_;
  const Unlisted unlisted{running_, run.get()};
  const std::optional<Error> failed = spawnAttempts(run);
  // Cancelled before it could wait: nothing would tell the wait below.
  const bool cancelledEarly = (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
  if (failed || cancelledEarly) run->cancelOpen();
  // Waiting allocates nothing, so it cannot fail.
  while (run->pending != 0) {
    (void)co_await run->allEnded.async_wait(kNoThrow);
    // Cancelled from outside: what is still open ends now.
    if (run->pending != 0) run->cancelOpen();
  }
  --inFlight_;
  if (failed) co_return outcomeOfFailure(*run, *failed);
  co_return outcomeOf(*run);
}

Outcome Engine::outcomeOfFailure(TargetRun& run, const Error& error) {
  Outcome outcome;
  outcome.detection = error;
  outcome.target = std::move(run.target);
  return outcome;
}

Outcome Engine::outcomeOf(TargetRun& run) {
  const ProtocolSet& protocols = run.protocols;
  Outcome outcome;
  try {
    outcome.elapsed = Clock::now() - run.started;
    const Verdict found = verdictOf(run);
    if (run.settings.Trace) traceChoice(run, found);
    switch (found.kind) {
      case Verdict::Kind::Empty:
        outcome.detection = Detection{};
        break;
      case Verdict::Kind::Won: {
        AttemptEnd& winner = run.ends[found.attempt];
        outcome.latency = winner.latency;
        outcome.detection = Detection{std::move(*winner.response), std::string(protocols[found.attempt].Facts.Name)};
        break;
      }
      case Verdict::Kind::Failed:
        outcome.detection = failureOf(run, found.attempt);
        break;
      default:
        outcome.detection = *run.ends[found.attempt].error;
    }
    if (run.settings.RecordAttempts) {
      for (const std::size_t i : protocols.ranked()) {
        const AttemptEnd& end = run.ends[i];
        outcome.attempts.push_back({std::string(protocols[i].Facts.Name),
                                    end.error ? end.ended - end.started : end.latency, end.error});
      }
    }
    outcome.target = std::move(run.target);
  } catch (...) {
    outcome.detection = errorOfException(std::current_exception());
  }
  return outcome;
}

}  // namespace statprobe::internal
