// SPDX-License-Identifier: MIT
// What a detection did, step by step, for a caller that wants to show it
// (the exporter's debug log): each attempt's start, every address it dialled,
// every send and receipt, how it ended, and which answer the detection chose
// and why. The engine and the connection code report to a TraceSink that the
// detection's settings name; without one (the default) each of those places
// costs one branch and nothing is formatted.
//
// Not part of the public API: the sink sees bytes and errors as they are, and
// quoting or bounding them is its own job.
//
// Threading: the sink is called on the detection's loop only, from within the
// engine's own steps, never re-entrantly.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "internal/loop.h"
#include "statprobe/result.h"

namespace statprobe::internal {

struct Endpoint;

struct TraceEvent {
  enum class Kind {
    Attempt,   // an attempt starts; text and port: the host and port it asks
    Srv,       // its SRV record was asked; text: what came of it
    Dial,      // an address dialled (endpoint; text: the network); error when the dial failed
    Shared,    // it takes the answer of the same exchange another attempt runs (text: the address)
    Send,      // bytes sent (data); error when the send failed
    Receive,   // bytes received (data); error when nothing came
    Outcome,   // the attempt ended: answered (no error), or its error
    Choice,    // the detection's answer: attempt is the winner, or the one whose error it is;
               // text: why, a constant that lives as long as the program
  };
  Kind kind = Kind::Attempt;
  std::size_t attempt = 0;     // index into the detection's protocols
  std::string_view protocol;   // that attempt's protocol name
  Clock::time_point at{};
  std::string_view text;
  std::span<const uint8_t> data;
  const Error* error = nullptr;
  uint16_t port = 0;                   // Attempt
  const Endpoint* endpoint = nullptr;  // Dial
  bool sharedSocket = false;           // Dial: a socket shared with other attempts
};

class TraceSink {
 public:
  virtual ~TraceSink() = default;
  // Whatever the event points at lives only for the call.
  virtual void Record(const TraceEvent& event) = 0;
};

// "127.0.0.1:25565", "[::1]:19132", of an endpoint's key (Endpoint::key()).
std::string endpointText(const std::array<uint8_t, 19>& key);

}  // namespace statprobe::internal
