// SPDX-License-Identifier: MIT
// The records of a detection run: what one detection found (Detection),
// one server of a run of many (Target), what became of it (Outcome) and how
// a run of many goes (ManyOptions).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "statprobe/address.h"
#include "statprobe/api/structs.h"
#include "statprobe/result.h"

namespace statprobe {

class GameList;  // statprobe/games.h

struct Detection {
  Response response;
  std::string protocol;  // the answering protocol's name, as the report prints it
};

// One server of a run of many.
struct Target {
  // A host name, a dotted-quad IPv4 address or an IPv6 literal in square
  // brackets, in the strict syntax of statprobe/address.h, parsed once when
  // the Target is made (from a text or an Address); anything else is the
  // target's own error ("invalid target: …"), with no traffic.
  Host IP;
  uint16_t Port = 0;  // 0: each protocol's usual port, and Minecraft status asks SRV first
  std::string Label;  // the caller's own name for the target, handed back unchanged
  // A game of the list (statprobe/games.h) by its id: its protocols at its
  // query port (for the game port Port) in place of the run's protocols;
  // empty for the run's game (ManyOptions::Game). An unknown or unavailable
  // game is the target's own error ("invalid target: …"), with no traffic.
  // In an outcome: the game's id when a game was used, else empty.
  std::string Game = {};
};

// How one protocol's attempt of a target ended, when a run records them.
struct AttemptOutcome {
  std::string Protocol;
  Duration Latency{0};       // from its start to its end
  std::optional<Error> Err;  // absent: it answered
};

// What became of one target.
struct Outcome {
  Target target;
  // On failure, as Detect's: the text of the highest-ranked attempt, the
  // most telling kind of all of them (Decode, Refused, Network, Timeout,
  // Lookup, Other).
  Result<Detection> detection = Error("not run");
  Duration elapsed{0};  // from the target's start to its result
  Duration latency{0};  // the winning attempt, from its dial to its last reply; 0 on failure
  // Every attempt in priority order, highest first, when the run records
  // them (ManyOptions::RecordAttempts); empty otherwise.
  std::vector<AttemptOutcome> attempts;
};

// Pulled whenever a slot is free; std::nullopt ends the input.
using TargetSource = std::function<std::optional<Target>()>;
// Called once per target, on the calling thread, as soon as it completes.
using OutcomeSink = std::function<void(Outcome&&)>;

struct ManyOptions {
  Duration Timeout = kDefaultTimeout;          // per dial, lookup, send and receive
  std::size_t Parallel = 256;                  // targets in flight at once, at least 1
  // The DNS server for every lookup of the run: "IP", "IP:PORT" or
  // "[IPv6]:PORT", parsed once when it is set (statprobe/address.h); empty
  // for the system's resolver configuration. An invalid one fails the run.
  NameServer DnsServer;
  // A target's remaining attempts end as soon as its answer is settled:
  // one attempt succeeded and every attempt that outranks it has ended.
  // Off, every attempt runs to its own end, as Detect does.
  bool FinishEarly = true;
  // A target without a port asks for the SRV record _minecraft._tcp.HOST
  // for its Minecraft status attempt, falling back to HOST:25565.
  bool LookupSrv = true;
  // A UDP request that got no answer within its time limit is sent again,
  // with the same bytes, up to this many times; each try has the whole
  // time limit, and a reply to any try counts.
  unsigned Retries = 0;
  // At most this many new targets started per second, spread evenly; 0 for
  // no limit.
  double Rate = 0;
  // The protocols to try by name, highest priority first; empty for the
  // usual three (minecraft_udp, source, minecraft_tcp). ProtocolNames()
  // lists every name, the three others (minecraft_bedrock, minecraft_legacy,
  // goldsrc) included. An unknown name fails the run before any traffic.
  std::vector<std::string> Protocols;
  // Source and GoldSrc attempts also ask for the server's rules (A2S_RULES),
  // and their Raw record is followed by Rules.
  bool Rules = false;
  // Every outcome lists its attempts (Outcome::attempts).
  bool RecordAttempts = false;
  // The game of every target that names none (Target::Game): its protocols
  // at its query port. Not with Protocols. An unknown or unavailable game
  // fails the run before any traffic.
  std::string Game = {};
  // The game list names are looked up in; none: GameList::Load(), read
  // once, when the run or a target first names a game.
  std::shared_ptr<const GameList> Games = nullptr;
};

}  // namespace statprobe
