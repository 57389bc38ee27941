// SPDX-License-Identifier: MIT
// Detection: which status protocol the server at an address speaks, and what
// it says; for one server or for many at once on one event loop.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "statprobe/api/detection.h"
#include "statprobe/api/structs.h"
#include "statprobe/result.h"

namespace statprobe {

// Tries every known protocol at once against the request's address and keeps
// the answer of the highest priority. Returns only once every attempt has
// ended; each attempt is bounded by the request's time limit per operation.
// When nothing answered, the error has the text of the highest-priority
// protocol's and the kind that tells most of all the attempts' (Decode:
// some attempt got bytes it could not read; then Refused, Network,
// Timeout, Lookup, Other), so a server that answers garbage on every
// protocol is Decode whichever protocol ranks first. An attempt that
// failed for a local reason (no descriptor, no memory) where it could have
// changed the answer fails the detection with that error, whose local() is
// true. Runs on the calling thread and starts no thread.
Result<Detection> Detect(const Request& request);

// Detects every target that next() yields, at most options.Parallel at once,
// all on one event loop on the calling thread. Memory is bounded by the
// concurrency, not by the number of targets. The callbacks run on that loop:
// while one of them blocks, no reply is read (a reply that arrived in time
// still counts, by the kernel's clock of its arrival), so keep them quick.
// A local failure (no descriptor, no memory) is never counted against a
// target: the target waits until something else has finished and the
// concurrency is lowered. The error is the run's own (the loop or the
// resolver cannot be set up, an unknown protocol name, or a target that ran
// short of descriptors while nothing else was in flight); outcomes already
// delivered stand. Replies are read as the game's own client reads them: a
// Minecraft status description that is a string, an object or an array is
// an answer, where Detect keeps to the single command's rules (an object).
Result<void> DetectMany(const TargetSource& next, const OutcomeSink& done, const ManyOptions& options);

// The server's message of the day as players read it: plain text without
// formatting codes (a section sign and the character after it), for the
// answers that have one: minecraft_tcp (the description, its chat
// components flattened: each component's text, or else its translate key,
// followed by its extra components in order), minecraft_udp (the hostname),
// minecraft_legacy (the motd) and minecraft_bedrock (the first line of the
// MOTD; the second is the level name, Raw.LevelName). Absent for source,
// goldsrc, quake3, mumble and fivem, and for an empty detection.
std::optional<std::string> MessageOfTheDay(const Detection& detection);

// Every protocol name DetectMany takes in ManyOptions::Protocols, in the
// library's registry order: source, minecraft_udp, minecraft_tcp, then the
// ones tried only when named.
std::span<const std::string_view> ProtocolNames();

// The protocols a run tries when it names none, highest priority first:
// minecraft_udp, source, minecraft_tcp. Detect always tries these.
std::span<const std::string_view> UsualProtocolNames();

}  // namespace statprobe
