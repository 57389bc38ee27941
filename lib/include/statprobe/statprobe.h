// SPDX-License-Identifier: MIT
// Detection: which status protocol the server at an address speaks, and what
// it says; for one server or for many at once on one event loop.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "statprobe/api/structs.h"
#include "statprobe/result.h"

namespace statprobe {

struct Detection {
  Response response;
  std::string protocol;  // "source", "minecraft_udp" or "minecraft_tcp"
};

// Tries every known protocol at once against the request's address and keeps
// the answer of the highest priority. Returns only once every attempt has
// ended; each attempt is bounded by the request's time limit per operation.
// When nothing answered, the error is the one of the highest-priority
// protocol. An attempt that failed for a local reason (no descriptor, no
// memory) where it could have changed the answer fails the detection with
// that error, whose local() is true. Runs on the calling thread and starts
// no thread.
Result<Detection> Detect(const Request& request);

// One server of a run of many.
struct Target {
  std::string IP;     // an IP literal (IPv6 in square brackets) or a host name
  uint16_t Port = 0;  // 0: each protocol's usual port, and Minecraft status asks SRV first
  std::string Label;  // the caller's own name for the target, handed back unchanged
};

// What became of one target.
struct Outcome {
  Target target;
  Result<Detection> detection = Error("not run");
  Duration elapsed{0};  // from the target's start to its result
  Duration latency{0};  // the winning attempt, from its dial to its last reply; 0 on failure
};

struct ManyOptions {
  Duration Timeout = std::chrono::seconds(5);  // per dial, lookup, send and receive
  std::size_t Parallel = 256;                  // targets in flight at once, at least 1
  // The DNS server for every lookup of the run: "IP", "IP:PORT" or
  // "[IPv6]:PORT"; empty for the system's resolver configuration.
  std::string DnsServer;
  // A target's remaining attempts end as soon as its answer is settled:
  // one attempt succeeded and every attempt that outranks it has ended.
  // Off, every attempt runs to its own end, as Detect does.
  bool FinishEarly = true;
  // A target without a port asks for the SRV record _minecraft._tcp.HOST
  // for its Minecraft status attempt, falling back to HOST:25565.
  bool LookupSrv = true;
};

// Pulled whenever a slot is free; std::nullopt ends the input.
using TargetSource = std::function<std::optional<Target>()>;
// Called once per target, on the calling thread, as soon as it completes.
using OutcomeSink = std::function<void(Outcome&&)>;

// Detects every target that next() yields, at most options.Parallel at once,
// all on one event loop on the calling thread. Memory is bounded by the
// concurrency, not by the number of targets. A local failure (no descriptor,
// no memory) is never counted against a target: the target waits for a
// slot to free up and the concurrency is lowered. The error is the run's
// own (the loop or the resolver cannot be set up, or no descriptor can be
// had even with nothing else in flight); outcomes already delivered stand.
Result<void> DetectMany(const TargetSource& next, const OutcomeSink& done, const ManyOptions& options);

}  // namespace statprobe
