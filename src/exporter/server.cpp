// SPDX-License-Identifier: MIT
// How: one coroutine accepts, one per connection reads a request at a time
// with Beast's parser (so pipelined requests wait in its buffer and are
// answered in order), routes it and writes the answer. A probe holds one
// of the -parallel slots while its detection runs; a probe that finds none
// free waits in line on a timer that expires at its own deadline. While a
// probe waits or runs, a read on its connection watches for the client's
// going; the two run as a parallel group, so whichever ends first cancels
// the other (the probe through Asio's per-operation cancellation, which
// the engine's detection and the slot's timer obey) and neither outlives
// the connection's coroutine.
#include "exporter/server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <limits>

#include "exporter/probe.h"
#include "exporter/status_page.h"
#include "game_targets.h"
#include "internal/budget.h"
#include "internal/connection.h"
#include "internal/resolver.h"
#include "query.h"
#include "runner/loop.h"
#include "internal/text.h"

namespace statprobe::exporter {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using internal::awaitable;
using internal::Clock;
using internal::kNoThrow;

// The buffer of one connection: a whole header and what a client
// pipelined after it.
constexpr std::size_t kBufferLimit = 2 * kHeaderLimit;

std::string addressText(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return host + ":" + std::to_string(endpoint.port());
}

// A literal Address of a looked-up address, for a probe that must go
// exactly where the check let it.
Address literalOf(const asio::ip::address& ip, uint16_t port) {
  Address address;
  address.literal = true;
  address.port = port;
  address.v6 = ip.is_v6();
  if (address.v6) {
    const auto bytes = ip.to_v6().to_bytes();
    std::copy(bytes.begin(), bytes.end(), address.ip.begin());
    address.host = "[" + ip.to_string() + "]";
  } else {
    const auto bytes = ip.to_v4().to_bytes();
    std::copy(bytes.begin(), bytes.end(), address.ip.begin());
    address.host = ip.to_string();
  }
  return address;
}

bool isHttpError(const boost::system::error_code& code) {
  return code.category() == http::make_error_code(http::error::end_of_stream).category();
}

bool allowedIp(const AllowList& allow, const asio::ip::address& ip) { return allow.allows(ip.is_v6(), literalOf(ip, 0).ip); }

// Whether an accept failed for want of descriptors, the process's or the system's.
bool outOfDescriptors(const boost::system::error_code& code) {
  return code == asio::error::no_descriptors || code == boost::system::errc::too_many_files_open_in_system;
}

// Whether the coroutine has been cancelled from outside (throw_if_cancelled
// is off where this is asked).
awaitable<bool> cancelled() {
  co_return (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
}

}  // namespace

struct Server::Session {
  beast::tcp_stream* stream = nullptr;
  beast::flat_buffer* buffer = nullptr;
  bool reserve = false;  // in the room kept for the endpoints that need no probe
  bool busy = false;     // between a request read and its answer written
  bool evicted = false;  // closed to make room for another
};

struct Server::SlotWaiter {
  asio::steady_timer timer;
  bool granted = false;
};

namespace {

Server::Answer textAnswer(http::status status, unsigned version, std::string body,
                          std::string_view type = "text/plain; charset=utf-8") {
  Server::Answer answer{status, version};
  answer.set(http::field::content_type, type);
  answer.body() = std::move(body);
  return answer;
}

}  // namespace

Server::Server(const internal::Executor& executor, const Options& options)
    : executor_(executor), options_(options), acceptor_(executor) {}

Server::~Server() = default;

Result<std::unique_ptr<Server>> Server::Create(const internal::Executor& executor, const Options& options,
                                               const NameServer& dnsServer, std::function<void(std::string_view)> log) {
  try {
    std::unique_ptr<Server> server(new Server(executor, options));
    server->metrics_ = std::make_unique<SelfMetrics>();
    server->logger_ = Logger(options.logLevel, std::move(log));
    // The engine of a run's loop, as the batch command's loops have: every
    // probe's UDP attempts share its sockets and its exchanges.
    auto engine = internal::engineOf(executor, {.DnsServer = dnsServer});
    if (!engine.ok()) return engine.error();
    server->engine_ = std::move(engine).value();
    if (!options.allow.everything()) {
      auto resolver = internal::Resolver::Create(executor, dnsServer);
      if (!resolver.ok()) return resolver.error();
      server->resolver_ = std::move(resolver).value();
    }
    const Address& listen = options.listen;
    std::string host = listen.host;
    if (listen.v6) host = host.substr(1, host.size() - 2);
    boost::system::error_code failed;
    const auto ip = asio::ip::make_address(host, failed);
    const tcp::endpoint endpoint(ip, listen.port);
    const auto cannot = [&](const boost::system::error_code& code) {
      return Error("cannot listen on " + listen.text() + ": " + lowercaseFirst(code.message()),
                   code == asio::error::no_descriptors ? ErrorKind::Local : ErrorKind::Other);
    };
    if (failed) return cannot(failed);
    if (server->acceptor_.open(endpoint.protocol(), failed)) return cannot(failed);
    (void)server->acceptor_.set_option(tcp::acceptor::reuse_address(true), failed);
    if (server->acceptor_.bind(endpoint, failed)) return cannot(failed);
    if (server->acceptor_.listen(asio::socket_base::max_listen_connections, failed)) return cannot(failed);
    return server;
  } catch (...) {
    return internal::errorOfException(std::current_exception());
  }
}

std::string Server::listeningOn() const {
  boost::system::error_code failed;
  const auto endpoint = acceptor_.local_endpoint(failed);
  return failed ? options_.listen.text() : addressText(endpoint);
}

void Server::Start() { asio::co_spawn(executor_, accept(), asio::detached); }

awaitable<void> Server::accept() {
  while (!stopping_) {
    auto [failed, socket] = co_await acceptor_.async_accept(kNoThrow);
    if (stopping_ || failed == asio::error::operation_aborted) break;
    if (failed) {
      // Out of descriptors: an idle connection gives its own up, so the
      // one waiting (a health check, perhaps) gets in. Else, or out of
      // memory: wait for some to come back rather than spin.
      if (outOfDescriptors(failed) && evictIdle(false)) continue;
      asio::steady_timer pause(executor_, std::chrono::milliseconds(50));
      (void)co_await pause.async_wait(kNoThrow);
      continue;
    }
    const bool reserve = connections_ >= options_.connections;
    if (reserve && reserveConnections_ >= kReservedConnections && !evictIdle(true)) {
      metrics_->rejected(Rejection::Connections);
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    // Counted here, not when the connection's coroutine first runs, so a
    // burst of accepts cannot pass the limit.
    std::size_t& count = reserve ? reserveConnections_ : connections_;
    ++count;
    try {
      asio::co_spawn(executor_, serve(std::move(socket), reserve), asio::detached);
    } catch (...) {
      --count;  // no memory for it: the socket closes with the failed frame
    }
  }
}

bool Server::evictIdle(bool reserveOnly) {
  for (std::list<Session*>* list : {&reserveSessions_, &sessions_}) {
    if (reserveOnly && list == &sessions_) break;
    for (Session* session : *list) {
      if (session->busy || session->evicted) continue;
      // Closed now, so its descriptor is free for the next accept; its
      // coroutine ends when its read completes.
      session->evicted = true;
      session->stream->close();
      metrics_->rejected(Rejection::Connections);
      return true;
    }
  }
  return false;
}

awaitable<void> Server::serve(tcp::socket socket, bool reserve) {
  Session session;
  session.reserve = reserve;
  std::list<Session*>& list = reserve ? reserveSessions_ : sessions_;
  struct Leave {
    Server& server;
    std::list<Session*>& list;
    bool reserve;
    std::optional<std::list<Session*>::iterator> entry;
    ~Leave() {
      if (entry) list.erase(*entry);
      --(reserve ? server.reserveConnections_ : server.connections_);
    }
  } leave{*this, list, reserve, std::nullopt};
  try {
    beast::tcp_stream stream(std::move(socket));
    session.stream = &stream;
    beast::flat_buffer buffer(kBufferLimit);
    session.buffer = &buffer;
    leave.entry = list.insert(list.end(), &session);
    bool first = true;
    while (!stopping_) {
      http::request_parser<http::empty_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(kHeaderLimit));
      stream.expires_after(reserve ? kReserveRequestLimit : kRequestLimit);
      session.busy = false;
      // Waiting for a request from now: the last in line to give way.
      list.splice(list.end(), list, *leave.entry);
      auto [failed, ignored] = co_await http::async_read(stream, buffer, parser, kNoThrow);
      session.busy = true;
      const Clock::time_point arrived = Clock::now();
      std::optional<Answer> answer;
      if (failed) {
        if (session.evicted) break;
        if (failed == beast::error::timeout) {
          if (parser.got_some() || first) metrics_->rejected(Rejection::RequestTimeout);
          break;
        }
        if (failed == http::error::header_limit || failed == http::error::buffer_overflow) {
          metrics_->rejected(Rejection::TooLarge);
          answer = textAnswer(http::status::request_header_fields_too_large, 11, "request header too large\n");
        } else if (isHttpError(failed) && failed != http::error::end_of_stream &&
                   failed != http::error::partial_message) {
          metrics_->rejected(Rejection::BadRequest);
          answer = textAnswer(http::status::bad_request, 11, "malformed request: " + failed.message() + "\n");
        } else {
          break;  // closed, reset, or stopping
        }
        answer->keep_alive(false);
      } else {
        first = false;
        const Request request = parser.release();
        answer = co_await route(request, arrived, session);
        if (!answer) break;  // the client has gone
        answer->keep_alive(request.keep_alive() && !stopping_ && !reserve);
        if (request.method() == http::verb::head) {
          // The same header, the GET answer's length, and no body.
          const std::size_t length = answer->body().size();
          answer->body().clear();
          answer->content_length(length);
        } else {
          answer->prepare_payload();
        }
      }
      if (failed) answer->prepare_payload();
      answer->set("X-Content-Type-Options", "nosniff");
      answer->set("Content-Security-Policy", kContentSecurityPolicy);
      stream.expires_after(kWriteLimit);
      const auto [notWritten, written] = co_await http::async_write(stream, *answer, kNoThrow);
      if (notWritten || !answer->keep_alive()) break;
    }
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  } catch (...) {
    // Out of memory for one connection: it is closed, the others go on.
  }
}

awaitable<std::optional<Server::Answer>> Server::route(const Request& request, Clock::time_point arrived,
                                                       Session& session) {
  const unsigned version = request.version();
  if (request.method() != http::verb::get && request.method() != http::verb::head) {
    metrics_->rejected(Rejection::MethodNotAllowed);
    Answer answer = textAnswer(http::status::method_not_allowed, version, "only GET and HEAD are served\n");
    answer.set(http::field::allow, "GET, HEAD");
    co_return answer;
  }
  // A copy that ends in a NUL byte: Boost.URL 1.81 reads a query's last
  // parameter up to one (see parseProbeQuery).
  const std::string target(request.target().data(), request.target().size());
  const auto url = boost::urls::parse_origin_form(target);
  if (!url) {
    metrics_->rejected(Rejection::BadRequest);
    co_return textAnswer(http::status::bad_request, version,
                         "malformed request target: " + lowercaseFirst(url.error().message()) + "\n");
  }
  const std::string_view path = url->encoded_path();
  if (path == "/probe") co_return co_await probe(request, url->encoded_query(), arrived, session);
  if (path == "/metrics") co_return textAnswer(http::status::ok, version, metrics_->text(), kMetricsContentType);
  if (path == "/") {
    co_return textAnswer(http::status::ok, version, statusPage(options_, listeningOn(), history_),
                         "text/html; charset=utf-8");
  }
  if (path == "/log") co_return logPage(url->encoded_query(), version);
  if (path == "/-/healthy") co_return textAnswer(http::status::ok, version, "OK\n");
  metrics_->rejected(Rejection::NotFound);
  co_return textAnswer(http::status::not_found, version, "not found: serves /probe, /metrics and /\n");
}

Server::Answer Server::logPage(std::string_view query, unsigned version) const {
  constexpr std::string_view kPrefix = "id=";
  const ProbeRecord* record = nullptr;
  if (query.substr(0, kPrefix.size()) == kPrefix) {
    const Decimal id = parseDecimal(query.substr(kPrefix.size()), 1, std::numeric_limits<int64_t>::max());
    if (id.status == DecimalStatus::Ok) record = history_.find(static_cast<uint64_t>(id.value));
  }
  if (record == nullptr) {
    metrics_->rejected(Rejection::NotFound);
    return textAnswer(http::status::not_found, version,
                      "no such probe: the status page keeps the last " + std::to_string(ProbeHistory::kKept) + "\n");
  }
  return textAnswer(http::status::ok, version,
                    "Logs for the probe of " + quote(record->target) + " (probe " + std::to_string(record->id) +
                        "):\n" + record->log->text());
}

Server::Answer Server::probeAnswer(const ProbeRequest& wanted, const Outcome& outcome,
                                   std::shared_ptr<const ProbeLog> log, Duration took, unsigned version) {
  const bool invalid = wanted.invalidTarget.has_value();
  std::string metrics = invalid ? invalidTargetText(took) : probeText(outcome, took);
  ProbeRecord record;
  record.when = std::chrono::system_clock::now();
  record.target = wanted.label;
  record.success = !invalid && outcome.detection.ok();
  record.duration = took;
  if (record.success) {
    record.protocol = outcome.detection.value().protocol;
    record.name = outcome.detection.value().response.Name;
  } else {
    record.protocol = log->chosenProtocol();
    record.reason = invalid ? "invalid" : errorKindName(outcome.detection.error().kind());
  }
  record.log = log;
  const ProbeRecord& kept = history_.add(std::move(record));
  logProbe(logger_, kept,
           invalid ? wanted.invalidTarget->text() : (kept.success ? "" : outcome.detection.error().text()));
  if (wanted.debug) return textAnswer(http::status::ok, version, debugText(*log, metrics));
  return textAnswer(http::status::ok, version, std::move(metrics), kMetricsContentType);
}

awaitable<std::optional<Server::Answer>> Server::probe(const Request& request, std::string_view query,
                                                       Clock::time_point arrived, Session& session) {
  const unsigned version = request.version();
  const auto refuse = [&](Rejection why, http::status status, std::string text) {
    metrics_->rejected(why);
    return textAnswer(status, version, std::move(text) + "\n");
  };
  if (session.reserve) {
    co_return refuse(Rejection::Connections, http::status::service_unavailable,
                     "every connection for probes is taken (-connections)");
  }
  auto parsed = parseProbeQuery(query);
  if (!parsed.ok()) co_return refuse(Rejection::BadRequest, http::status::bad_request, parsed.error().text());
  ProbeRequest& wanted = parsed.value();
  if (wanted.invalidTarget) {
    // The probe's own failure, as one that ran: no traffic, no slot.
    auto log = std::make_shared<ProbeLog>(arrived);
    log->Note(wanted.invalidTarget->text());
    metrics_->probeStarted();
    const Duration took = Clock::now() - arrived;
    metrics_->probeEnded(false, took);
    co_return probeAnswer(wanted, Outcome{}, log, took, version);
  }
  const auto header = request.find("X-Prometheus-Scrape-Timeout-Seconds");
  std::optional<std::string_view> scrapeTimeout;
  if (header != request.end()) scrapeTimeout = std::string_view(header->value().data(), header->value().size());
  const ProbeLimits limits = probeLimits(wanted, scrapeTimeout, std::chrono::milliseconds(options_.scrapeMarginMillis),
                                         std::chrono::milliseconds(options_.timeoutMillis), arrived);
  // A probe is a run of many of one target, on the server's engine.
  ManyOptions many;
  many.Timeout = limits.operationLimit;
  many.Retries = wanted.retries.value_or(0);
  many.Protocols = std::move(wanted.protocols);
  auto run = internal::loopSettingsOf(many, protocolsAvailable(many.Protocols));
  if (!run.ok()) co_return refuse(Rejection::BadRequest, http::status::bad_request, run.error().text());
  internal::ProtocolSet protocols = std::move(run.value().Protocols);
  if (!wanted.game.empty()) {
    auto aimed = gameProtocols(wanted);
    if (!aimed.ok()) co_return refuse(Rejection::BadRequest, http::status::bad_request, aimed.error().text());
    protocols = std::move(aimed).value();
  }
  internal::DetectSettings settings = std::move(run.value().Detect);
  settings.Deadline = limits.deadline;

  // The session outlives both: the group ends before this coroutine goes on.
  namespace experimental = asio::experimental;
  auto [order, workFailed, answer, watchFailed] =
      co_await experimental::make_parallel_group(
          asio::co_spawn(executor_, probeWork(std::move(wanted), std::move(protocols), settings, version, arrived),
                         asio::deferred),
          asio::co_spawn(executor_, watchClient(session), asio::deferred))
          .async_wait(experimental::wait_for_one(), asio::use_awaitable);
  if (workFailed) std::rethrow_exception(workFailed);
  if (order[0] == 1) co_return std::nullopt;
  co_return std::move(answer);
}

Result<internal::ProtocolSet> Server::gameProtocols(const ProbeRequest& wanted) const {
  if (!options_.games) return Error(options_.gamesError);
  auto game = options_.games->Usable(wanted.game);
  if (!game.ok()) return game.error();
  auto aimed = internal::gameProtocols(*game.value(), wanted.address.port);
  if (!aimed.ok()) return aimed.error();
  return aimed;
}

awaitable<Server::Answer> Server::probeWork(ProbeRequest wanted, internal::ProtocolSet protocols,
                                            internal::DetectSettings settings, unsigned version,
                                            Clock::time_point arrived) {
  // Cancelled (the client went), the probe still ends its own way, so its
  // slot and its place in line are given back.
  co_await asio::this_coro::throw_if_cancelled(false);
  const auto refuse = [&](Rejection why, http::status status, std::string text) {
    metrics_->rejected(why);
    return textAnswer(status, version, std::move(text) + "\n");
  };
  // What a client that has gone is answered: nothing, nobody reads it.
  const auto abandoned = [&] {
    metrics_->rejected(Rejection::ClientGone);
    return Answer{};
  };
  Destination where = co_await destination(wanted, settings, arrived);
  if (co_await cancelled()) co_return abandoned();
  if (where.forbidden) {
    co_return refuse(Rejection::Forbidden, http::status::forbidden,
                     "target " + quote(wanted.label) + " is outside the networks that may be probed (-allow)");
  }
  settings.LookupSrv = where.lookupSrv;

  const bool slot = co_await takeSlot(settings.Deadline);
  const bool gone = co_await cancelled();
  if (slot && (stopping_ || gone)) releaseSlot();
  if (gone) co_return abandoned();
  if (!slot || stopping_) {
    co_return refuse(Rejection::Busy, http::status::service_unavailable,
                     stopping_ ? "the exporter is stopping" : "no probe slot became free within the scrape's time limit");
  }
  struct SlotHold {
    Server& server;
    ~SlotHold() { server.releaseSlot(); }
  } hold{*this};
  metrics_->probeStarted();
  // Every probe keeps its log, for the status page's link to it.
  auto log = std::make_shared<ProbeLog>(arrived);
  Outcome outcome;
  if (where.lookupFailed) {
    log->Note("-allow: " + where.lookupFailed->text());
    outcome.detection = *where.lookupFailed;
  } else {
    settings.Trace = log;
    outcome = co_await detect(where.address, wanted.label, protocols, settings);
  }
  if (co_await cancelled()) {
    metrics_->probeCancelled();
    co_return Answer{};
  }
  const Duration took = Clock::now() - arrived;
  metrics_->probeEnded(outcome.detection.ok(), took);
  co_return probeAnswer(wanted, outcome, std::move(log), took, version);
}

awaitable<void> Server::watchClient(Session& session) {
  co_await asio::this_coro::throw_if_cancelled(false);
  beast::flat_buffer& buffer = *session.buffer;
  while (buffer.size() < buffer.max_size()) {
    auto [failed, got] =
        co_await session.stream->socket().async_read_some(buffer.prepare(buffer.max_size() - buffer.size()), kNoThrow);
    if (failed) co_return;  // gone, or cancelled because the probe has ended
    buffer.commit(got);
  }
  // The buffer is full of pipelined requests: nothing more can be read
  // until they are answered, so the probe ends by its budget alone.
  asio::steady_timer never(executor_, Clock::time_point::max());
  (void)co_await never.async_wait(kNoThrow);
}

awaitable<Outcome> Server::detect(const Address& address, const std::string& label,
                                  const internal::ProtocolSet& protocols, const internal::DetectSettings& settings) {
  // The engine ends a detection by its deadline; should it not, the probe
  // does not wait past the overrun but ends with what its attempts have.
  asio::steady_timer overrun(executor_, internal::Budget(settings.Timeout, settings.Retries, settings.Deadline).Overrun());
  namespace experimental = asio::experimental;
  auto [order, failed, outcome, expired] =
      co_await experimental::make_parallel_group(
          asio::co_spawn(executor_, engine_->Detect(address, label, protocols, settings), asio::deferred),
          overrun.async_wait(asio::deferred))
          .async_wait(experimental::wait_for_one(), asio::use_awaitable);
  if (failed) outcome.detection = internal::errorOfException(failed);
  co_return std::move(outcome);
}

// -allow: a literal as it is; a name by every address it has, and the probe
// then goes to the first of them, so a second lookup cannot send it
// elsewhere (nor can an SRV record, which is not asked).
awaitable<Server::Destination> Server::destination(const ProbeRequest& wanted, const internal::DetectSettings& settings,
                                                   Clock::time_point arrived) {
  Destination where;
  where.address = wanted.address;
  if (options_.allow.everything()) co_return where;
  const Address& address = wanted.address;
  if (address.literal) {
    where.forbidden = !options_.allow.allows(address.v6, address.ip);
    co_return where;
  }
  Clock::time_point until = settings.Deadline;
  if (settings.Timeout > Duration::zero()) until = std::min(until, internal::saturatingAdd(arrived, settings.Timeout));
  auto found = co_await resolver_->NameAddresses(address.host, until);
  const std::string lookup = "lookup " + escapeForMessage(address.host) + ": ";
  if (!found.ok()) {
    where.lookupFailed = Error(lookup + found.error().text(), found.error().local() ? ErrorKind::Local : ErrorKind::Lookup);
    co_return where;
  }
  if (found.value().empty()) {
    where.lookupFailed = Error(lookup + "no address associated with hostname", ErrorKind::Lookup);
    co_return where;
  }
  for (const auto& ip : found.value()) {
    if (!allowedIp(options_.allow, ip)) {
      where.forbidden = true;
      co_return where;
    }
  }
  where.address = literalOf(found.value().front(), address.port);
  where.lookupSrv = false;
  co_return where;
}

awaitable<bool> Server::takeSlot(Clock::time_point deadline) {
  if (stopping_) co_return false;
  if (probing_ < options_.parallel && waiters_.empty()) {
    ++probing_;
    co_return true;
  }
  SlotWaiter waiter{asio::steady_timer(executor_, deadline)};
  const auto entry = waiters_.insert(waiters_.end(), &waiter);
  metrics_->waiting(waiters_.size());
  // Ends when a slot is handed over, at the deadline, or cancelled (the
  // client has gone, or the exporter stops).
  (void)co_await waiter.timer.async_wait(kNoThrow);
  // A slot handed over is this waiter's even if its timer expired meanwhile.
  if (!waiter.granted) waiters_.erase(entry);
  metrics_->waiting(waiters_.size());
  co_return waiter.granted;
}

void Server::releaseSlot() {
  if (!waiters_.empty() && !stopping_) {
    SlotWaiter* next = waiters_.front();
    waiters_.pop_front();
    metrics_->waiting(waiters_.size());
    next->granted = true;
    next->timer.cancel();
    return;
  }
  --probing_;
}

void Server::Stop(std::function<void(bool drained)> done) {
  if (stopping_) return;
  stopping_ = true;
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  engine_->CancelAll();
  for (SlotWaiter* waiter : waiters_) waiter->timer.cancel();
  for (const std::list<Session*>* list : {&sessions_, &reserveSessions_}) {
    for (Session* session : *list) {
      if (!session->busy && session->stream != nullptr) session->stream->cancel();
    }
  }
  asio::co_spawn(executor_, drain(std::move(done)), asio::detached);
}

awaitable<void> Server::drain(std::function<void(bool)> done) {
  const Duration limit = std::max<Duration>(std::chrono::milliseconds(options_.timeoutMillis), std::chrono::seconds(1));
  const Clock::time_point grace = Clock::now() + limit;
  bool closed = false;
  asio::steady_timer tick(executor_);
  while (!sessions_.empty() || !reserveSessions_.empty()) {
    const Clock::time_point now = Clock::now();
    if (now >= grace && !closed) {
      // Whatever still holds a connection (a client that does not read
      // its answer) loses it now.
      closed = true;
      for (const std::list<Session*>* list : {&sessions_, &reserveSessions_}) {
        for (Session* session : *list) {
          if (session->stream != nullptr) session->stream->close();
        }
      }
    }
    if (now >= grace + std::chrono::seconds(1)) break;
    tick.expires_after(std::chrono::milliseconds(10));
    (void)co_await tick.async_wait(kNoThrow);
  }
  done(sessions_.empty() && reserveSessions_.empty());
}

}  // namespace statprobe::exporter
