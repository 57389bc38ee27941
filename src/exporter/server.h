// SPDX-License-Identifier: MIT
// The exporter's HTTP server on the engine's own event loop: /probe runs
// one detection of the target within the scrape's time limit and answers
// its metrics (with debug=true, its log first); /metrics answers the
// exporter's own; / is the status page (status_page.h) and /log?id=N the
// log of a probe it lists; /-/healthy answers 200. Every answer carries
// X-Content-Type-Options: nosniff and the page's Content-Security-Policy.
// A failed probe is a line of the log (log.h), every probe one at debug.
//
// Against hostile clients: at most Options::connections connections, and
// kReservedConnections more kept for the endpoints that need no probe, so
// /metrics and /-/healthy answer while probes hold every other connection.
// A connection of that room serves one request that must arrive within
// kReserveRequestLimit, and answers /probe with 503; when the room is full
// too, the one of it that has waited longest for its request gives way
// (and when descriptors run out, the connection idle longest), else a new
// connection is closed at once. A probe is cancelled, and frees its slot
// or its place in line, as soon as its client goes (its connection ends or
// fails), and it never outlasts its budget.
// A request's header of at most kHeaderLimit bytes
// (431, and the connection is closed); a request, and the wait for the
// next one on a kept-alive connection, must arrive whole within
// kRequestLimit (the connection is closed); an answer must be taken within
// kWriteLimit. Requests are answered in order (pipelining), GET and HEAD
// only (405 for any other method), 404 for unknown paths. No text from a
// server or a client reaches an answer unescaped: label values as the
// text format wants them, reasons quoted as messages quote them.
//
// Threading: everything runs on the executor's loop, which one thread
// runs; nothing here may be called from another thread.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>

#include "engine.h"
#include "exporter/log.h"
#include "exporter/options.h"
#include "exporter/probe.h"
#include "exporter/probe_log.h"
#include "exporter/self_metrics.h"
#include "exporter/status_page.h"
#include "internal/loop.h"
#include "statprobe/result.h"

namespace statprobe::internal {
class Resolver;
}

namespace statprobe::exporter {

inline constexpr std::size_t kHeaderLimit = 8 * 1024;
inline constexpr std::chrono::seconds kRequestLimit{5};
inline constexpr std::chrono::seconds kWriteLimit{10};
inline constexpr std::size_t kReservedConnections = 32;
inline constexpr std::chrono::seconds kReserveRequestLimit{1};

class Server {
 public:
  // Binds the listener and makes the engine. Errors: "cannot listen on
  // ADDR: REASON", the engine's and the resolver's own (an invalid -dns).
  // log takes each line of the log (main writes them to standard error).
  static Result<std::unique_ptr<Server>> Create(const internal::Executor& executor, const Options& options,
                                                const NameServer& dnsServer,
                                                std::function<void(std::string_view)> log = nullptr);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // "127.0.0.1:9763", "[::1]:9763": where it listens, port as bound.
  std::string listeningOn() const;

  // Starts accepting connections.
  void Start();

  // Stops accepting; probes in flight are cancelled (and answered with
  // what they had), probes waiting for a slot are answered 503, idle
  // connections are closed. done(true) runs once every connection has
  // ended; done(false) if some had not within the grace (one operation
  // limit, at least a second): their sockets were closed.
  void Stop(std::function<void(bool drained)> done);

  const SelfMetrics& metrics() const { return *metrics_; }

 private:
  struct Session;
  struct SlotWaiter;

 public:
  using Request = boost::beast::http::request<boost::beast::http::empty_body>;
  using Answer = boost::beast::http::response<boost::beast::http::string_body>;

 private:
  Server(const internal::Executor& executor, const Options& options);

  internal::awaitable<void> accept();
  internal::awaitable<void> serve(boost::asio::ip::tcp::socket socket, bool reserve);
  // Closes the connection that has waited longest for a request (of the
  // reserved room only, or any); false if every connection is busy.
  bool evictIdle(bool reserveOnly);
  // Nothing: the client went before its answer.
  internal::awaitable<std::optional<Answer>> route(const Request& request, internal::Clock::time_point arrived,
                                                   Session& session);
  internal::awaitable<std::optional<Answer>> probe(const Request& request, std::string_view query,
                                                   internal::Clock::time_point arrived, Session& session);
  // The probe itself, from the -allow check to its answer; run beside
  // watchClient, which cancels it when the client goes.
  // The attempts of the probe's game; the 400 answer's text when there are none.
  Result<internal::ProtocolSet> gameProtocols(const ProbeRequest& wanted) const;
  internal::awaitable<Answer> probeWork(ProbeRequest wanted, internal::ProtocolSet protocols,
                                        internal::DetectSettings settings, unsigned version,
                                        internal::Clock::time_point arrived);
  // Ends when the client has gone (the end of its stream or an error);
  // what it sends meanwhile stays in the session's buffer for the requests
  // that follow.
  internal::awaitable<void> watchClient(Session& session);
  // The detection, cut short if it runs past its deadline's overrun.
  internal::awaitable<Outcome> detect(const Address& address, const std::string& label,
                                      const internal::ProtocolSet& protocols,
                                      const internal::DetectSettings& settings);
  internal::awaitable<void> drain(std::function<void(bool)> done);
  // The answer to a probe that ran (or whose target was invalid): kept in
  // the history, logged, and its metrics or (debug) its log and metrics.
  Answer probeAnswer(const ProbeRequest& wanted, const Outcome& outcome, std::shared_ptr<const ProbeLog> log,
                     Duration took, unsigned version);
  Answer logPage(std::string_view query, unsigned version) const;
  // Where a probe goes: the target, or under -allow the checked address of
  // its name; or that it may not go anywhere, or that its name did not
  // resolve (the probe's own failure).
  struct Destination {
    Address address;
    bool lookupSrv = true;
    bool forbidden = false;
    std::optional<Error> lookupFailed;
  };
  internal::awaitable<Destination> destination(const ProbeRequest& wanted, const internal::DetectSettings& settings,
                                               internal::Clock::time_point arrived);
  internal::awaitable<bool> takeSlot(internal::Clock::time_point deadline);
  void releaseSlot();

  internal::Executor executor_;
  Options options_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::unique_ptr<internal::Engine> engine_;
  std::unique_ptr<internal::Resolver> resolver_;  // for -allow's check of names
  std::unique_ptr<SelfMetrics> metrics_;
  Logger logger_{LogLevel::Info, nullptr};
  ProbeHistory history_;
  // Every connection, each kind in a list of its own, the one that has
  // waited longest for a request first.
  std::list<Session*> sessions_;
  std::list<Session*> reserveSessions_;
  std::size_t connections_ = 0;  // accepted and not yet closed, within Options::connections
  std::size_t reserveConnections_ = 0;  // the same, in the room kept for the other endpoints
  std::list<SlotWaiter*> waiters_;
  std::size_t probing_ = 0;
  bool stopping_ = false;
};

}  // namespace statprobe::exporter
