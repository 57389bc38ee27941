// SPDX-License-Identifier: MIT
// The engine's trace seam (internal/trace.h): what a sink is told of a
// detection of the demo server and of a closed port on shared sockets (the
// exporter's path), and that a traced detection answers exactly as an
// untraced one.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine.h"
#include "internal/endpoint.h"
#include "query.h"
#include "support/process.h"

namespace statprobe {
namespace {

using namespace std::chrono_literals;
using internal::TraceEvent;

// Runs whole detections against a local demo server and against a closed port, and checks the
// events a trace sink receives on the way. detect() builds a fresh loop and engine per call, hands
// the sink over in the settings and runs the loop until the detection ends. Recorder keeps a copy
// of what it is told, in order of arrival, and the tests read that list after detect() has
// returned. Comparing answerOf() of a traced and an untraced run shows that tracing leaves the
// answer alone.
struct Seen {
  TraceEvent::Kind kind;
  std::string protocol;
  std::string text;
  std::vector<uint8_t> data;
  std::optional<Error> error;
  std::string endpoint;  // Dial: the address dialled
  uint16_t port = 0;
};

class Recorder final : public internal::TraceSink {
 public:
  // Copies the text, bytes and error out of the event, so the list stays valid whatever becomes of
  // the objects the event refers to. The error and endpoint pointers may be null and then become
  // an empty optional and an empty string. There is no lock: calls must not overlap, which fits a
  // loop run on the test's own thread.
  void Record(const TraceEvent& event) override {
    seen.push_back({event.kind, std::string(event.protocol), std::string(event.text),
                    std::vector<uint8_t>(event.data.begin(), event.data.end()),
                    event.error ? std::optional<Error>(*event.error) : std::nullopt,
                    event.endpoint ? internal::endpointText(event.endpoint->key()) : std::string(), event.port});
  }
  std::vector<Seen> seen;
};

// The loop is declared before the engine and so outlives it. A null trace gives the untraced run.
Outcome detect(bool sharedSockets, uint16_t port, std::shared_ptr<internal::TraceSink> trace) {
  boost::asio::io_context loop;
  auto engine = internal::Engine::Create(loop.get_executor(), {.DnsServer = {}, .SharedSockets = sharedSockets});
  EXPECT_TRUE(engine.ok());
  auto protocols = protocolsNamed({});
  EXPECT_TRUE(protocols.ok());
  ManyOptions many;
  many.Timeout = 2s;
  internal::DetectSettings settings = manySettingsOf(many);
  settings.Trace = std::move(trace);
  Address address = ParseHost("127.0.0.1").value();
  address.port = port;
  // Stays empty until the completion handler runs, which tells a detection that never ended from
  // one that ended with an error.
  std::optional<Outcome> ended;
  boost::asio::co_spawn(loop, engine.value()->Detect(address, "t", protocols.value(), settings),
                        [&](std::exception_ptr, Outcome outcome) {
                          ended = std::move(outcome);
                          loop.stop();  // the engine's shared sockets would keep it running
                        });
  // Nothing of the coroutine runs before this call. It returns once the handler stops the loop, or
  // after 10 s, well above the 2 s timeout, so a hung detection fails the test instead of blocking
  // it.
  loop.run_for(10s);
  EXPECT_TRUE(ended);
  return ended ? std::move(*ended) : Outcome{};
}

// Reduces an outcome to the protocol and server name, or to the error text, so that two separate
// runs can be compared as strings.
std::string answerOf(const Outcome& outcome) {
  return outcome.detection.ok() ? outcome.detection.value().protocol + ": " + outcome.detection.value().response.Name
                                : "error: " + outcome.detection.error().text();
}

// Per protocol, the kinds it was told in order.
std::map<std::string, std::vector<TraceEvent::Kind>> kindsByProtocol(const std::vector<Seen>& seen) {
  std::map<std::string, std::vector<TraceEvent::Kind>> kinds;
  for (const Seen& event : seen) {
    // The choice carries the winner's name; kept, it would follow that protocol's Outcome and
    // break the check that Outcome comes last.
    if (event.kind != TraceEvent::Kind::Choice) kinds[event.protocol].push_back(event.kind);
  }
  return kinds;
}

TEST(Trace, ADetectionOfTheDemoTellsEveryAttemptsStepsAndItsChoiceAndAnswersAsUntraced) {
  testing::DemoServer demo;
  // On sockets of its own too, the trace changes nothing of the answer.
  EXPECT_EQ(answerOf(detect(false, demo.port(), std::make_shared<Recorder>())),
            answerOf(detect(false, demo.port(), nullptr)));
  {
    const Outcome untraced = detect(true, demo.port(), nullptr);
    auto recorder = std::make_shared<Recorder>();
    const Outcome traced = detect(true, demo.port(), recorder);
    EXPECT_EQ(answerOf(traced), answerOf(untraced));
    EXPECT_EQ(answerOf(traced), "minecraft_udp: A statprobe demo server");

    const auto& seen = recorder->seen;
    // Must stop the test here, since back() on an empty vector is undefined.
    ASSERT_FALSE(seen.empty());
    // The choice comes last, once, naming the winner.
    EXPECT_EQ(seen.back().kind, TraceEvent::Kind::Choice);
    EXPECT_EQ(seen.back().protocol, "minecraft_udp");
    EXPECT_NE(seen.back().text.find("the highest-priority protocol that answered"), std::string::npos)
        << seen.back().text;
    // Writing i + 1 < size() leaves out the last event, the choice itself.
    for (std::size_t i = 0; i + 1 < seen.size(); ++i) EXPECT_NE(seen[i].kind, TraceEvent::Kind::Choice);

    // Grouping by protocol makes the order checks independent of how the attempts interleave in
    // the list.
    const auto kinds = kindsByProtocol(seen);
    ASSERT_EQ(kinds.size(), 3u);
    for (const auto& [protocol, steps] : kinds) {
      SCOPED_TRACE(protocol);
      // Its start first, its dial next, its outcome last and once.
      ASSERT_GE(steps.size(), 3u);
      EXPECT_EQ(steps.front(), TraceEvent::Kind::Attempt);
      EXPECT_EQ(steps[1], TraceEvent::Kind::Dial);
      EXPECT_EQ(steps.back(), TraceEvent::Kind::Outcome);
      // With the last step known to be an Outcome, a count of one rules out an earlier one.
      EXPECT_EQ(std::count(steps.begin(), steps.end(), TraceEvent::Kind::Outcome), 1);
    }
    // The winner's exchange as the wire has it: the query handshake out,
    // its token back, the stat request out, the stat back, then its end.
    const std::vector<TraceEvent::Kind> query = {TraceEvent::Kind::Attempt, TraceEvent::Kind::Dial,
                                                 TraceEvent::Kind::Send,    TraceEvent::Kind::Receive,
                                                 TraceEvent::Kind::Send,    TraceEvent::Kind::Receive,
                                                 TraceEvent::Kind::Outcome};
    // Compared in full for the winner; the other protocols are held just to the start, dial and
    // outcome order above.
    EXPECT_EQ(kinds.at("minecraft_udp"), query);
    const auto first = std::find_if(seen.begin(), seen.end(), [](const Seen& event) {
      return event.protocol == "minecraft_udp" && event.kind == TraceEvent::Kind::Send;
    });
    ASSERT_NE(first, seen.end());
    // Guards the three index accesses below against a short payload.
    ASSERT_GE(first->data.size(), 3u);
    EXPECT_EQ(first->data[0], 0xFE);
    EXPECT_EQ(first->data[1], 0xFD);
    EXPECT_EQ(first->data[2], 0x09);
    for (const Seen& event : seen) {
      if (event.protocol == "minecraft_udp" && event.kind == TraceEvent::Kind::Outcome) {
        EXPECT_FALSE(event.error);
      }
      if (event.kind == TraceEvent::Kind::Attempt) {
        EXPECT_EQ(event.text + ":" + std::to_string(event.port), "127.0.0.1:" + std::to_string(demo.port()));
      }
      if (event.kind == TraceEvent::Kind::Dial) {
        // An Attempt event has the host as its text and the port beside it, while a Dial event has
        // the network as its text and the full address in endpoint.
        const std::string network = event.protocol == "minecraft_tcp" ? "tcp" : "udp";
        EXPECT_EQ(event.text, network);
        EXPECT_EQ(event.endpoint, "127.0.0.1:" + std::to_string(demo.port()));
      }
    }
  }
}

TEST(Trace, AClosedPortTellsEachFailureWithItsErrorAndTheChoiceOfTheHighestRankedError) {
  // A port nothing listens on: bound and closed again.
  uint16_t port = 0;
  {
    // The server is destroyed at the end of this scope, before detect() runs; just its port number
    // is kept.
    testing::DemoServer closing("minecraft_udp", 1);
    port = closing.port();
  }
  auto recorder = std::make_shared<Recorder>();
  const Outcome outcome = detect(true, port, recorder);
  // Stops here on an unexpected answer, because the error is read further down.
  ASSERT_FALSE(outcome.detection.ok());
  const auto& seen = recorder->seen;
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().kind, TraceEvent::Kind::Choice);
  EXPECT_EQ(seen.back().protocol, "minecraft_udp");
  EXPECT_NE(seen.back().text.find("no protocol answered, and it has the highest priority"), std::string::npos)
      << seen.back().text;
  std::size_t failedOutcomes = 0;
  bool refusedDial = false;
  for (const Seen& event : seen) {
    if (event.kind == TraceEvent::Kind::Outcome) {
      ASSERT_TRUE(event.error) << event.protocol;
      ++failedOutcomes;
      // The detection as a whole must report the error of the attempt the choice named, so the two
      // texts are compared.
      if (event.protocol == "minecraft_udp") {
        EXPECT_EQ(event.error->text(), outcome.detection.error().text());
      }
    }
    // A TCP connect to a closed port is refused during the dial itself. Connecting a UDP socket
    // sends nothing, so a refusal could show up there only after a send.
    if (event.kind == TraceEvent::Kind::Dial && event.protocol == "minecraft_tcp") {
      ASSERT_TRUE(event.error);
      EXPECT_EQ(event.error->kind(), ErrorKind::Refused);
      refusedDial = true;
    }
  }
  // One failed outcome for each of the three protocols tried.
  EXPECT_EQ(failedOutcomes, 3u);
  // Without this flag the test would pass even if no TCP dial had been recorded, as the checks in
  // the loop would be skipped.
  EXPECT_TRUE(refusedDial);
}

}  // namespace
}  // namespace statprobe
