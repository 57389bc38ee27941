// SPDX-License-Identifier: MIT
// The exporter's own metrics, served on /metrics: probes by result, probes
// in flight, probe durations, rejected requests by reason, the build
// (statprobe_exporter_build_info, build_info.h), and the usual process
// metrics read from /proc. Kept in a prometheus-cpp registry and
// written by its text serializer.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "statprobe/api/detection.h"

namespace prometheus {
class Counter;
class Gauge;
class Histogram;
class Registry;
template <typename T>
class Family;
}  // namespace prometheus

namespace statprobe::exporter {

// Why a request got no probe.
enum class Rejection {
  BadRequest,        // 400: a bad target, parameter or HTTP request
  Forbidden,         // 403: the target is outside -allow
  Busy,              // 503: no probe slot before the scrape's time ran out, or stopping
  NotFound,          // 404
  MethodNotAllowed,  // 405
  TooLarge,          // 431: the request's header is too large
  RequestTimeout,    // the request did not arrive in time; the connection was closed
  Connections,       // the connection limit was reached: the connection was closed, or (on a connection of
                     // the room kept for the other endpoints) a probe was answered 503
  ClientGone,        // the client went before its probe's answer: the probe was cancelled, or left the line
};

class SelfMetrics {
 public:
  // May throw std::bad_alloc only.
  SelfMetrics();
  ~SelfMetrics();
  SelfMetrics(const SelfMetrics&) = delete;
  SelfMetrics& operator=(const SelfMetrics&) = delete;

  void probeStarted();
  void probeEnded(bool success, Duration duration);
  // A probe cancelled because its client went: no longer in flight, and
  // counted as a rejection (ClientGone), not as a result.
  void probeCancelled();
  // Probe requests waiting for a free probe slot.
  void waiting(std::size_t count);
  void rejected(Rejection why);

  // Everything, in the text format 0.0.4.
  std::string text() const;

 private:
  std::shared_ptr<prometheus::Registry> registry_;
  double startedAt_;
  prometheus::Counter* success_;
  prometheus::Counter* failure_;
  prometheus::Gauge* inFlight_;
  prometheus::Gauge* waiting_;
  prometheus::Histogram* duration_;
  prometheus::Family<prometheus::Counter>* rejected_;
};

// The names of the Rejection reasons as the rejected counter labels them.
std::string_view rejectionName(Rejection why);

}  // namespace statprobe::exporter
