// SPDX-License-Identifier: MIT
// Runs one protocol's exchange the way the engine does: open a connection
// (to a loopback port, or to a paired peer), lend it to Execute, close it.
#pragma once

#include <string>

#include "internal/protocol.h"
#include "support/blocking_connection.h"
#include "support/paired_peer.h"
#include "statprobe/report.h"

namespace statprobe::testing {

// The exchange's answer as a value.
inline Result<Response> answerOf(Result<internal::Answer> answer) {
  if (!answer.ok()) return answer.error();
  return std::move(*answer.value());
}

inline Result<Response> execute(const internal::Protocol& protocol, uint16_t port,
                                Duration timeout = std::chrono::milliseconds(500)) {
  BlockingConnection helper;
  if (auto opened = helper.Initialize(protocol.Facts.Network, "127.0.0.1", port, timeout); !opened.ok()) {
    return opened.error();
  }
  auto result = helper.run(protocol.Execute(helper.helper(), {}));
  (void)helper.Close();
  return answerOf(std::move(result));
}

inline Result<Response> execute(const internal::Protocol& protocol, PairedPeer& peer,
                                Duration timeout = std::chrono::milliseconds(500),
                                const internal::ExecuteOptions& options = {}) {
  BlockingConnection& helper = peer.connect(timeout);
  auto result = helper.run(protocol.Execute(helper.helper(), options));
  (void)helper.Close();
  return answerOf(std::move(result));
}

// A Minecraft status response frame around a status text.
inline std::vector<uint8_t> statusFrame(std::string_view text) {
  internal::Packet body;
  body.WriteVarint(0);
  body.WriteVarint(static_cast<int64_t>(text.size()));
  body.WriteString(text);
  internal::Packet frame;
  frame.WriteVarint(body.Length());
  frame.WriteRaw(body.GetBuffer());
  return frame.GetBuffer();
}

// The answer as the report writes it, or "error: " and the message.
inline std::string reported(const Result<Response>& result) {
  if (!result.ok()) return "error: " + result.error().text();
  return encodeJson(results{"", result.value()}).value();
}

}  // namespace statprobe::testing
