// SPDX-License-Identifier: MIT
// One /probe request, as pure functions of its texts: the query's
// parameters, the time the probe may take, and the answer's metrics.
// Nothing here does I/O.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/loop.h"
#include "statprobe/address.h"
#include "statprobe/api/detection.h"
#include "statprobe/result.h"

namespace statprobe::exporter {

struct ProbeRequest {
  Address address;
  std::string label;                    // the target as given, trimmed
  // A target given but not a valid one ("invalid target: …"): the probe's
  // own failure, answered as such (reason "invalid"), with no traffic.
  std::optional<Error> invalidTarget;
  std::vector<std::string> protocols;   // names from protocols=, each once; empty for the usual ones
  std::optional<int64_t> timeoutMillis;  // timeout=
  std::optional<unsigned> retries;       // retries=
  bool debug = false;                    // debug=true: the answer is the probe's log, then its metrics
  std::string game;  // game= or module=, or the target's GAME://; empty for none
};

inline constexpr unsigned kMaxRetries = 10;

// The query of a /probe request as sent (percent-encoded, without "?"):
// target=HOST[:PORT] (required, once), protocols=NAME,NAME,…, timeout=MS,
// retries=N, debug=true (any other value is false); other parameters are
// ignored. The target is read exactly as
// an input line of statprobe-batch; one it refuses is invalidTarget (the
// batch command's reasons), not an error. Errors are the text of the 400
// answer:
//   "missing target: give target=HOST[:PORT]" (absent, empty or blank)
//   "target= is given more than once" (and so for the others)
//   `invalid value "X" for timeout: parse error` (or "value out of range")
//   "too many protocols: N names given, there are M" (protocols= may name
//   each registered protocol once; a name given again is dropped, the
//   first occurrence keeps its place, but the list may not be longer)
//   "malformed query: …"
// game=NAME (or module=NAME, the word of the blackbox exporter) names the
// target's game, as GAME:// in the target may: not with protocols=, and
// two that differ are refused ("game= and module= name different games",
// "game= and the target name different games").
Result<ProbeRequest> parseProbeQuery(std::string_view encodedQuery);

// The limits of one probe that arrived at `arrived`, under the exporter's
// own time limit ownLimit (-timeout): each operation's limit is timeout=
// capped at ownLimit (ownLimit without it), and the probe ends by its
// budget (probeBudget) but never later than the bound of one detection at
// ownLimit from its arrival, whatever the client asked for.
struct ProbeLimits {
  Duration operationLimit{};
  internal::Clock::time_point deadline;
};
ProbeLimits probeLimits(const ProbeRequest& wanted, std::optional<std::string_view> scrapeTimeoutSeconds,
                        Duration margin, Duration ownLimit, internal::Clock::time_point arrived);

// The time a whole probe may take. A scrape's own time limit, the value
// of X-Prometheus-Scrape-Timeout-Seconds (decimal seconds), less the
// margin, but never less than half of it; without a usable header, 8
// operation limits, the bound of one detection.
Duration probeBudget(std::optional<std::string_view> scrapeTimeoutSeconds, Duration margin, Duration operationLimit);

// The answer to a probe, in the text format 0.0.4: the probe families of
// common/prometheus.h without a target label and without the attempts'
// (statprobe_info{protocol,version} and statprobe_name_info{name} among
// them), every label value bounded, so the text is a few kilobytes
// whatever the server sent. A text that cannot be made whole (memory ran
// out) is the probe's failure with reason "local" instead: never a
// probe_success 1 with samples missing.
std::string probeText(const Outcome& outcome, Duration duration);
// The answer to a probe of an invalid target: probe_success 0,
// probe_duration_seconds and statprobe_failure{reason="invalid"} 1.
std::string invalidTargetText(Duration duration);

// The content type of the text format.
inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace statprobe::exporter
