// SPDX-License-Identifier: MIT
// The resolver against a real DNS server on loopback (dnsmasq), a server
// that never answers, and /etc/hosts. No lookup here reaches the machine's
// own DNS server: every resolver but the /etc/hosts one is given a server.
#include "internal/resolver.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <optional>

#include "internal/dns_message.h"
#include "internal/text.h"
#include "support/dns_server.h"
#include "support/hex.h"

namespace statprobe::internal {
namespace {

namespace asio = boost::asio;
using statprobe::testing::DnsServer;
using statprobe::testing::SilentUdpServer;
using Clock = Resolver::Clock;
using Addresses = std::vector<asio::ip::address>;

// Serves both as the deadline of lookups that are expected to finish and as the bound on running
// the loop. A loop run returns as soon as the loop has no work left, so the bound costs time only
// when something hangs.
constexpr auto kLongWait = std::chrono::seconds(10);  // never reached when all is well

Clock::time_point in(std::chrono::milliseconds limit) { return Clock::now() + limit; }

// Queries given up run on for at most about this long.
constexpr auto kQueryLimit = std::chrono::milliseconds(40);

// Throws on failure because gtest's ASSERT macros work only in functions returning void; gtest
// reports an exception that leaves a test body as a failure of that test.
std::unique_ptr<Resolver> resolverFor(asio::io_context& loop, const std::string& server) {
  auto created = Resolver::Create(loop.get_executor(), server);
  if (!created.ok()) throw std::runtime_error(created.error().text());
  return std::move(created).value();
}

// Runs the loop until the queries that lookups gave up have ended by
// themselves (within their bound), and gives what the resolver then holds.
Resolver::Holdings afterQueriesEnd(asio::io_context& loop, Resolver& resolver) {
  // The clock check bounds the wait even if the queries never end. The caller then gets the
  // nonzero counts back and fails on them, instead of hanging.
  const auto until = Clock::now() + kLongWait;
  while (resolver.holdings().queries != 0 && Clock::now() < until) loop.run_one_for(kLongWait);
  // A loop that ran out of work is stopped, and a stopped loop returns from every later run at
  // once. Each helper therefore restarts it, so that the next lookup on the same loop really runs.
  loop.restart();
  return resolver.holdings();
}

// Runs one awaitable on the loop to its end (bounded) and gives its value.
template <class T>
std::optional<T> runOne(asio::io_context& loop, asio::awaitable<T> operation) {
  // Empty until the awaitable finishes, so callers check the optional first: an empty one means
  // the operation never ended within the bound, which is different from ending with an error.
  std::optional<T> outcome;
  // The completion handler receives any exception that leaves the coroutine. Lookups are meant to
  // report failure through their Result, so an exception is a test failure in itself.
  asio::co_spawn(
      loop, [&]() -> asio::awaitable<void> { outcome.emplace(co_await std::move(operation)); },
      [](std::exception_ptr thrown) { EXPECT_FALSE(thrown) << "an exception left the lookup"; });
  loop.run_for(kLongWait);
  loop.restart();
  return outcome;
}

std::string textOf(const Result<Addresses>& result) {
  if (!result.ok()) return "error: " + result.error().text();
  std::string text;
  for (const auto& address : result.value()) {
    if (!text.empty()) text += ' ';
    text += address.to_string();
  }
  return text;
}

// Keeps three outcomes apart: the lookup failed ("error: ..."), it succeeded without finding a
// service ("none"), or it found one, as in "mc.test:25599".
std::string textOf(const Result<std::optional<SrvTarget>>& result) {
  if (!result.ok()) return "error: " + result.error().text();
  if (!result.value()) return "none";
  return result.value()->host + ":" + std::to_string(result.value()->port);
}

// A skip in SetUp keeps gtest from running the test body, so tests on this fixture and on those
// derived from it need no check of their own.
class ResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!DnsServer::available()) GTEST_SKIP() << "dnsmasq is not installed";
  }
};

// One dnsmasq process serves the whole suite, as starting it for each test would be slow, while
// gtest builds a new fixture object, and so a new loop_, for each test. No test may therefore
// change the server's state.
class DnsmasqTest : public ResolverTest {
 protected:
  static void SetUpTestSuite() {
    // Runs before the SetUp of the first test, so it needs its own check. server_ then stays null,
    // and the skip in SetUp keeps the test bodies from dereferencing it.
    if (!DnsServer::available()) return;
    // An --srv-host option reads name, target, port, priority. For ranked.test the backup
    // (priority 20) is listed before main (priority 10), so the expected answer can't come from
    // taking the first option given.
    server_ = new DnsServer({
        "--local=/test/",  // names under .test that are not listed do not exist
        "--address=/mc.test/127.0.0.1",
        "--host-record=both.test,127.0.0.2,::1",
        "--txt-record=noaddr.test,no address here",
        "--srv-host=_minecraft._tcp.mc.test,mc.test,25599",
        "--srv-host=_minecraft._tcp.ranked.test,backup.test,25601,20",
        "--srv-host=_minecraft._tcp.ranked.test,main.test,25600,10",
        "--srv-host=_minecraft._tcp.gone.test,.",
    });
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static DnsServer* server_;
  asio::io_context loop_;
};
DnsServer* DnsmasqTest::server_ = nullptr;

TEST_F(DnsmasqTest, AddressesAsTheServerAnswers) {
  struct Case {
    std::string host;
    std::string expected;
  };
  const Case cases[] = {
      {"mc.test", "127.0.0.1"},
      {"both.test", "127.0.0.2 ::1"},  // IPv4 first
      {"nope.test", "error: name or service not known"},
      {"noaddr.test", "error: no address associated with hostname"},
      {"elsewhere.example", "error: temporary failure in name resolution"},  // refused: no upstream
      {std::string("mc.test\0.evil", 12), "error: name or service not known"},
      {"127.0.0.9", "127.0.0.9"},  // a literal needs no lookup
      {"::2", "::2"},
  };
  auto resolver = resolverFor(loop_, server_->address());
  for (const Case& c : cases) {
    const auto outcome = runOne(loop_, resolver->Addresses(c.host, in(kLongWait)));
    ASSERT_TRUE(outcome) << c.host;
    EXPECT_EQ(textOf(*outcome), c.expected) << c.host;
  }
  // With the lookups done, the sockets are closed but the channel stays, ready for the next
  // lookup. Seven lookups in a row that each opened a channel would show here.
  const auto held = resolver->holdings();
  EXPECT_EQ(held.lookups, 0u);
  EXPECT_EQ(held.queries, 0u);
  EXPECT_EQ(held.sockets, 0u);
  EXPECT_EQ(held.channels, 1u) << "the lookups share one channel";
}

TEST_F(DnsmasqTest, SrvRecordsAsTheServerAnswers) {
  struct Case {
    std::string name;
    std::string expected;
  };
  // A missing name, a name without SRV records and a target of "." are all successful answers that
  // say there is no service. Only the refused query is an error, because it leaves open whether a
  // record exists.
  const Case cases[] = {
      {"_minecraft._tcp.mc.test", "mc.test:25599"},
      {"_minecraft._tcp.ranked.test", "main.test:25600"},  // the lowest priority
      {"_minecraft._tcp.nope.test", "none"},               // no such name
      {"mc.test", "none"},                                 // a name without SRV record
      {"_minecraft._tcp.gone.test", "none"},               // "." : decidedly not offered
      {"_minecraft._tcp.elsewhere.example", "error: temporary failure in name resolution"},
  };
  auto resolver = resolverFor(loop_, server_->address());
  for (const Case& c : cases) {
    const auto outcome = runOne(loop_, resolver->Srv(c.name, in(kLongWait)));
    ASSERT_TRUE(outcome) << c.name;
    EXPECT_EQ(textOf(*outcome), c.expected) << c.name;
  }
}

TEST_F(DnsmasqTest, LookupsSideBySideEachGetTheirOwnAnswer) {
  auto resolver = resolverFor(loop_, server_->address());
  // Sized up front so that each coroutine writes to its own slot. The comparison then follows the
  // order of hosts, whatever order the lookups end in.
  std::vector<std::string> answers(3);
  const std::string hosts[] = {"mc.test", "both.test", "nope.test"};
  for (std::size_t i = 0; i < 3; ++i) {
    // The coroutines start only once the loop runs, after the for loop has ended, so i must be
    // captured by value. The objects captured by reference all outlive that run.
    asio::co_spawn(
        loop_,
        [&, i]() -> asio::awaitable<void> { answers[i] = textOf(co_await resolver->Addresses(hosts[i], in(kLongWait))); },
        asio::detached);
  }
  loop_.run_for(kLongWait);
  EXPECT_EQ(answers, (std::vector<std::string>{"127.0.0.1", "127.0.0.2 ::1", "error: name or service not known"}));
  EXPECT_EQ(resolver->holdings().channels, 1u) << "lookups side by side share one channel";
  EXPECT_EQ(afterQueriesEnd(loop_, *resolver).sockets, 0u);
}

TEST_F(ResolverTest, HostsFileWithTheSystemConfiguration) {
  // c-ares reads /etc/hosts first ("hosts: files dns" here) and answers
  // "localhost" with loopback itself when the file lacks it, without DNS.
  asio::io_context loop;
  auto resolver = resolverFor(loop, "");
  const auto outcome = runOne(loop, resolver->Addresses("localhost", in(kLongWait)));
  ASSERT_TRUE(outcome);
  ASSERT_TRUE(outcome->ok()) << outcome->error().text();
  // Without this check an empty list would pass, as the loop below would have nothing to test.
  // Either loopback family is accepted, since the hosts file decides which ones appear.
  ASSERT_FALSE(outcome->value().empty());
  for (const auto& address : outcome->value()) EXPECT_TRUE(address.is_loopback()) << address.to_string();
}

TEST_F(ResolverTest, SilentServerTimesOutAtTheDeadline) {
  SilentUdpServer silent;
  asio::io_context loop;
  auto resolver = resolverFor(loop, silent.address());
  // Kept in a variable so that the clock can be compared with the very instant the lookup was
  // given.
  const auto deadline = in(std::chrono::milliseconds(30));
  const auto addresses = runOne(loop, resolver->Addresses("mc.test", deadline));
  ASSERT_TRUE(addresses);
  EXPECT_EQ(textOf(*addresses), "error: i/o timeout");
  EXPECT_GE(Clock::now(), deadline) << "ended before its deadline";
  const auto srv = runOne(loop, resolver->Srv("_minecraft._tcp.mc.test", in(std::chrono::milliseconds(30))));
  ASSERT_TRUE(srv);
  EXPECT_EQ(textOf(*srv), "error: i/o timeout");
  // This deadline has already passed by the time the lookup starts. It must end with the same
  // timeout text, not with a different error or a hang.
  const auto late = runOne(loop, resolver->Addresses("mc.test", Clock::now()));
  ASSERT_TRUE(late);
  EXPECT_EQ(textOf(*late), "error: i/o timeout");
  // Lookups and queries are counted apart: a lookup is over at its deadline, while the query it
  // gave up may still hold a socket for a short while. Hence the lookup count is checked at once
  // and the sockets only after waiting.
  EXPECT_EQ(resolver->holdings().lookups, 0u);
  EXPECT_EQ(afterQueriesEnd(loop, *resolver).sockets, 0u) << "the queries given up end by themselves";
}

// Runs 20 waves of 100 lookups, 2,000 in all, and checks the holdings after each wave. Anything
// left behind by timed-out lookups shows in the wave where it first happens instead of only as a
// total at the end.
TEST_F(ResolverTest, ThousandsOfTimedOutLookupsHoldNothingMore) {
  SilentUdpServer silent;
  asio::io_context loop;
  auto resolver = resolverFor(loop, silent.address());
  constexpr int kWaves = 20;
  constexpr int kAtOnce = 100;
  int timedOut = 0;
  for (int wave = 0; wave < kWaves; ++wave) {
    for (int i = 0; i < kAtOnce; ++i) {
      // Odd numbers ask for SRV records and even ones for addresses, so each wave times out 50 of
      // each kind, mixed on the same channel.
      const bool srv = i % 2 == 1;
      asio::co_spawn(
          loop,
          [&, srv]() -> asio::awaitable<void> {
            // g++ 12 mishandles co_await inside a conditional expression.
            const auto deadline = in(std::chrono::milliseconds(5));
            std::string text;
            if (srv) {
              text = textOf(co_await resolver->Srv("_minecraft._tcp.mc.test", deadline));
            } else {
              text = textOf(co_await resolver->Addresses("mc.test", deadline));
            }
            if (text == "error: i/o timeout") ++timedOut;
          },
          asio::detached);
    }
    // timedOut runs on across waves, so the third wave (index 2) waits for 300. A lookup that
    // ended with another text is not counted; the loop then stops when run_one_for returns 0, and
    // the total after the last wave shows the shortfall.
    while (timedOut < (wave + 1) * kAtOnce && loop.run_one_for(kLongWait) != 0) {
    }
    loop.restart();
    // Checked before waiting for the queries: as soon as the last coroutine has its text, no
    // lookup may still be registered, even if queries are under way.
    ASSERT_EQ(resolver->holdings().lookups, 0u);
    const auto held = afterQueriesEnd(loop, *resolver);
    ASSERT_EQ(held.queries, 0u) << "wave " << wave;
    ASSERT_EQ(held.sockets, 0u) << "wave " << wave;
    ASSERT_EQ(held.channels, 1u) << "wave " << wave;
  }
  EXPECT_EQ(timedOut, kWaves * kAtOnce);
}

TEST_F(ResolverTest, CancellationThroughABoundSlotEndsTheLookup) {
  SilentUdpServer silent;
  asio::io_context loop;
  auto resolver = resolverFor(loop, silent.address());
  asio::cancellation_signal signal;
  std::optional<std::string> text;
  // The slot is bound to co_spawn's completion token, and asio passes a signal emitted there on to
  // whatever the coroutine is awaiting, here the lookup. The lookup itself must react to it, as
  // nothing else ends the wait before the 10 second deadline.
  asio::co_spawn(
      loop, [&]() -> asio::awaitable<void> { text = textOf(co_await resolver->Addresses("mc.test", in(kLongWait))); },
      asio::bind_cancellation_slot(signal.slot(), asio::detached));
  // Until the query is out and the lookup waits on its socket.
  while (resolver->holdings().sockets == 0 && loop.run_one_for(kLongWait) != 0) {
  }
  // One address lookup counts as one query here although it asks for both A and AAAA. This also
  // confirms that the signal below meets a query that is under way.
  ASSERT_EQ(resolver->holdings().queries, 1u);
  // A coroutine started by co_spawn reacts only to terminal cancellation unless it changes its
  // cancellation state, so a weaker type would be filtered out before it reached the lookup.
  signal.emit(asio::cancellation_type::terminal);
  // Stops as soon as the text is there, without running the loop dry. The lookup count below is
  // thus read right after the cancellation, while the query given up may still be running.
  while (!text && loop.run_one_for(kLongWait) != 0) {
  }
  loop.restart();
  EXPECT_EQ(text, "error: operation canceled");
  EXPECT_EQ(resolver->holdings().lookups, 0u) << "the lookup ends at once";
  const auto held = afterQueriesEnd(loop, *resolver);
  EXPECT_EQ(held.sockets, 0u);
  EXPECT_EQ(held.channels, 1u) << "a cancelled lookup's channel is the one all share";
}

TEST_F(ResolverTest, CancellationByARacingTimerEndsTheLookup) {
  using namespace asio::experimental::awaitable_operators;
  SilentUdpServer silent;
  asio::io_context loop;
  auto resolver = resolverFor(loop, silent.address());
  bool timerWon = false;
  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(loop, std::chrono::milliseconds(20));
        // The || operator cancels the side that loses and resumes only when both sides have ended.
        // A lookup that ignored the cancellation would hold this coroutine until its own 10 second
        // deadline.
        const auto winner = co_await (resolver->Srv("_minecraft._tcp.mc.test", in(kLongWait)) ||
                                      timer.async_wait(asio::use_awaitable));
        // The variant's index follows the operands: 0 is the lookup, 1 the timer. timerWon also
        // stays false if the coroutine never resumes, so the check below covers both failures.
        timerWon = winner.index() == 1;
      },
      [](std::exception_ptr thrown) { EXPECT_FALSE(thrown); });
  loop.run_for(kLongWait);
  EXPECT_TRUE(timerWon);
  EXPECT_EQ(resolver->holdings().lookups, 0u);
  const auto held = afterQueriesEnd(loop, *resolver);
  EXPECT_EQ(held.queries, 0u);
  EXPECT_EQ(held.sockets, 0u);
}

TEST_F(ResolverTest, DestroyingTheResolverEndsItsLookups) {
  SilentUdpServer silent;
  asio::io_context loop;
  auto resolver = resolverFor(loop, silent.address());
  // The two lookups may end in either order. Both must give the same text, so the order of
  // push_back doesn't matter.
  std::vector<std::string> texts;
  for (int i = 0; i < 2; ++i) {
    asio::co_spawn(
        loop,
        [&, i]() -> asio::awaitable<void> {
          if (i == 0) {
            texts.push_back(textOf(co_await resolver->Addresses("mc.test", in(kLongWait))));
          } else {
            texts.push_back(textOf(co_await resolver->Srv("_minecraft._tcp.mc.test", in(kLongWait))));
          }
        },
        asio::detached);
  }
  // Until both lookups' queries are out on the channel's one socket.
  while ((resolver->holdings().sockets < 1 || resolver->holdings().queries < 2) && loop.run_one_for(kLongWait) != 0) {
  }
  // Destroys the resolver while both coroutines are suspended inside its lookups; the wait above
  // makes sure they got that far. The loop run after it must still resume each of them with an
  // error, so their completion can't depend on the resolver being alive.
  resolver.reset();
  loop.run_for(kLongWait);
  EXPECT_EQ(texts, (std::vector<std::string>{"error: resolver closed", "error: resolver closed"}));
}

// --- Against a scripted DNS server ----------------------------------------

using statprobe::testing::DnsQuestion;
using statprobe::testing::DnsRecord;
using statprobe::testing::DnsResponse;
using statprobe::testing::DnsShape;
using statprobe::testing::ScriptedDnsServer;
using statprobe::testing::dnsA;
using statprobe::testing::dnsAaaa;
using statprobe::testing::dnsCname;
using statprobe::testing::dnsReply;
using statprobe::testing::dnsSrv;

// Record type numbers as DNS puts them in a question; the scripts below use them to choose a
// reply.
constexpr uint16_t kA = 1;
constexpr uint16_t kAaaa = 28;
constexpr uint16_t kSrv = 33;

// Answers every name: A 127.0.0.1, no AAAA, and SRV "_mc._tcp.NAME" with
// NAME:25600.
DnsResponse plainAnswer(const DnsQuestion& question) {
  // The outer braces make the response, the next ones its list of datagrams. One reply is one
  // datagram; a response with no datagrams is a server that stays silent.
  if (question.type == kA) return {{dnsReply(question, {dnsA(question.name, "127.0.0.1")})}};
  if (question.type == kSrv) {
    // "_mc._tcp." is 9 characters long, so "_mc._tcp.n3.test" gives the target "n3.test". An SRV
    // name shorter than that would make substr throw, so tests using this answer must ask with
    // that prefix.
    return {{dnsReply(question, {dnsSrv(question.name, 10, 1, 25600, question.name.substr(9))})}};
  }
  return {{dnsReply(question, {})}};
}

// Runs one lookup per name side by side (every fourth an SRV lookup of
// "_mc._tcp.NAME") and gives how many did not end as plainAnswer answers,
// with the first of those texts.
std::pair<std::size_t, std::string> lookUpAll(Resolver& resolver, asio::io_context& loop, int names,
                                              std::chrono::milliseconds limit) {
  std::size_t wrong = 0;
  std::string first;
  int ended = 0;
  for (int i = 0; i < names; ++i) {
    asio::co_spawn(
        loop,
        [&, i]() -> asio::awaitable<void> {
          const std::string name = "n" + std::to_string(i) + ".test";
          std::string text;
          std::string expected;
          // Names n3, n7, n11 and so on are SRV lookups with one question each; the others ask
          // two, A and AAAA. For 400 names that is 100 + 2 * 300 = 700 questions.
          if (i % 4 == 3) {
            text = textOf(co_await resolver.Srv("_mc._tcp." + name, in(limit)));
            expected = name + ":25600";
          } else {
            text = textOf(co_await resolver.Addresses(name, in(limit)));
            expected = "127.0.0.1";
          }
          if (text != expected) {
            // Only the first wrong text is kept, first in the order of ending and not of
            // numbering. It goes into the failure message, where thousands of texts would be
            // unreadable.
            if (wrong++ == 0) first = name + ": " + text;
          }
          ++ended;
        },
        asio::detached);
  }
  while (ended < names && loop.run_one_for(kLongWait) != 0) {
  }
  loop.restart();
  return {wrong, first};
}

TEST(ResolverScripted, EveryNameIsAnsweredWhenTheFirstQueryOfEachQuestionIsLost) {
  // A relay that loses the first query of every question of every client.
  ScriptedDnsServer server([](const DnsQuestion& question) -> DnsResponse {
    // seen counts how often this question has come, starting at 1. Every lookup here can succeed
    // only by asking again, within its 1.5 seconds.
    if (question.seen == 1) return {};
    return plainAnswer(question);
  });
  asio::io_context loop;
  auto resolver = resolverFor(loop, server.address());
  const auto [wrong, first] = lookUpAll(*resolver, loop, 400, std::chrono::milliseconds(1500));
  EXPECT_EQ(wrong, 0u) << first;
  EXPECT_EQ(resolver->holdings().sockets, 0u);
}

TEST(ResolverScripted, EachLookupsTriesFollowItsOwnDeadline) {
  // Only the third query of a question is answered: every lookup, short or
  // long, asks it three times before its own deadline.
  ScriptedDnsServer server([](const DnsQuestion& question) -> DnsResponse {
    if (question.seen < 3) return {};
    return plainAnswer(question);
  });
  asio::io_context loop;
  auto resolver = resolverFor(loop, server.address());
  // The two limits are a factor of ten apart, so a fixed interval between tries that suits 1,500
  // ms would not fit three tries into 150 ms. The limit is part of the name so that the second
  // lookup is a new question, with its count starting again at 1.
  for (const auto limit : {std::chrono::milliseconds(150), std::chrono::milliseconds(1500)}) {
    const auto outcome = runOne(loop, resolver->Addresses("n" + std::to_string(limit.count()) + ".test", in(limit)));
    ASSERT_TRUE(outcome);
    EXPECT_EQ(textOf(*outcome), "127.0.0.1") << limit.count() << " ms";
  }
}

TEST(ResolverScripted, ABurstDoesNotOverflowAServerThatHoldsFewQueries) {
  // The server holds each query 5 ms (less than the pace window) and drops
  // what comes while it holds as many as the resolver paces to it. 3,000 lookups (5,250
  // questions) at once: without pacing, each of the three tries would see
  // only the first ones through.
  ScriptedDnsServer server(
      [](const DnsQuestion& question) {
        DnsResponse response = plainAnswer(question);
        response.after = std::chrono::milliseconds(5);
        return response;
      },
      Resolver::kMostOutstanding);
  asio::io_context loop;
  auto resolver = resolverFor(loop, server.address());
  const auto [wrong, first] = lookUpAll(*resolver, loop, 3000, std::chrono::milliseconds(3000));
  // The counts only explain a failure. A dropped query is allowed as long as a later try gets the
  // name answered in time.
  const auto counts = server.counts();
  EXPECT_EQ(wrong, 0u) << first << " (" << counts.dropped << " queries dropped of " << counts.queries << ")";
}

// The question of a query as a server reads it; nullopt for anything else.
std::optional<DnsQuestion> questionOf(std::span<const uint8_t> query) {
  // A DNS header is 12 bytes, and the question follows it directly. For "a.test" the labels start
  // at 12 (length 1) and 14 (length 4), the closing zero is at 19, the type at 20 and the class at
  // 22, so the question ends at 24.
  if (query.size() < 12) return std::nullopt;
  DnsQuestion question;
  question.id = static_cast<uint16_t>(query[0] << 8 | query[1]);
  std::size_t at = 12;
  while (at < query.size() && query[at] != 0) {
    const std::size_t length = query[at];
    // A label has at most 63 bytes; larger length bytes mark compression pointers and are refused
    // here. The second check keeps the append below inside the datagram.
    if (length > 63 || at + 1 + length > query.size()) return std::nullopt;
    if (!question.name.empty()) question.name += '.';
    question.name.append(reinterpret_cast<const char*>(query.data() + at + 1), length);
    at += 1 + length;
  }
  // Needs the closing zero, two bytes of type and two of class. It also refuses a name that runs
  // to the end without a closing zero, since at then equals the size.
  if (at + 5 > query.size()) return std::nullopt;
  question.type = static_cast<uint16_t>(query[at + 1] << 8 | query[at + 2]);
  return question;
}

TEST(ResolverScripted, EveryReplyThatHasComeIsReadInOneTurnOfTheLoop) {
  // A server on the resolver's own loop: each of its turns answers every
  // query that has come, then goes to the back of the loop's queue, so at
  // each of its turns the replies to all it answered before are there to be
  // read. A resolver that read one reply a turn of the loop would let the
  // line move by one question a turn: on a loop busy with thousands of
  // targets, too slowly for the names to be answered in time.
  asio::io_context loop;
  // Port 0 lets the system choose a free port, which is read back below to form the resolver's
  // server text.
  asio::ip::udp::socket server(loop, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  // Resolver and server share one thread. A blocking receive on an empty socket would stop both;
  // instead it returns an error, which ends the inner loop below.
  server.non_blocking(true);
  auto resolver = resolverFor(loop, "127.0.0.1:" + std::to_string(server.local_endpoint().port()));
  std::size_t turns = 0;
  std::size_t answered = 0;
  bool over = false;
  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        std::vector<uint8_t> query(4096);
        while (!over) {
          // Turns that find no query count as well. The server keeps posting itself while it is
          // idle, so time the resolver lets pass with replies unread or questions unsent adds to
          // the total too.
          ++turns;
          while (true) {
            asio::ip::udp::endpoint from;
            boost::system::error_code error;
            const std::size_t length = server.receive_from(asio::buffer(query), from, 0, error);
            if (error) break;
            const auto question = questionOf(std::span(query.data(), length));
            if (!question) continue;
            server.send_to(asio::buffer(plainAnswer(*question).datagrams.front()), from, 0, error);
            ++answered;
          }
          co_await asio::post(loop, asio::use_awaitable);
        }
      },
      asio::detached);
  constexpr int kNames = 1000;  // 1,750 questions: 14 windows
  const auto [wrong, first] = lookUpAll(*resolver, loop, kNames, std::chrono::milliseconds(5000));
  // The server coroutine refers to locals of this test and posts itself again for as long as over
  // is false. The flag and the run after it let it leave its loop before those locals go away.
  over = true;
  loop.run_for(std::chrono::seconds(1));
  EXPECT_EQ(wrong, 0u) << first;
  // A few turns a window of kMostOutstanding; one a question would be 1,750.
  EXPECT_LE(turns, 4 * (answered / Resolver::kMostOutstanding + 1)) << answered << " questions answered";
}

TEST(ResolverScripted, OneFamilysSilenceNeverFailsANameTheOtherAnswered) {
  struct Case {
    std::string name;
    std::function<DnsResponse(const DnsQuestion&)> script;
    std::string expected;
  };
  // An address from one family is enough, whether the other is silent or fails. In the last case
  // neither gives one: A has no data but AAAA was refused, so the name might still have an
  // address, and the lookup must report a temporary failure instead of "no address".
  const Case cases[] = {
      {"A answered, AAAA silent",
       [](const DnsQuestion& q) -> DnsResponse {
         if (q.type == kA) return {{dnsReply(q, {dnsA(q.name, "127.0.0.1")})}};
         return {};
       },
       "127.0.0.1"},
      {"AAAA answered, A silent",
       [](const DnsQuestion& q) -> DnsResponse {
         if (q.type == kAaaa) return {{dnsReply(q, {dnsAaaa(q.name, "::1")})}};
         return {};
       },
       "::1"},
      {"A answered, AAAA failed",
       [](const DnsQuestion& q) -> DnsResponse {
         if (q.type == kA) return {{dnsReply(q, {dnsA(q.name, "127.0.0.1")})}};
         return {{dnsReply(q, {}, {.rcode = 2})}};
       },
       "127.0.0.1"},
      {"AAAA answered, A failed",
       [](const DnsQuestion& q) -> DnsResponse {
         if (q.type == kAaaa) return {{dnsReply(q, {dnsAaaa(q.name, "::1")})}};
         return {{dnsReply(q, {}, {.rcode = 2})}};
       },
       "::1"},
      {"no data for A, AAAA failed",
       [](const DnsQuestion& q) -> DnsResponse {
         if (q.type == kA) return {{dnsReply(q, {})}};
         return {{dnsReply(q, {}, {.rcode = 5})}};
       },
       "error: temporary failure in name resolution"},
  };
  for (const Case& c : cases) {
    ScriptedDnsServer server(c.script);
    asio::io_context loop;
    auto resolver = resolverFor(loop, server.address());
    // The same outcome is required with a short and a long limit, so it can't depend on how much
    // time remains for trying the missing family again.
    for (const auto limit : {std::chrono::milliseconds(500), std::chrono::milliseconds(3000)}) {
      const auto outcome = runOne(loop, resolver->Addresses("a.test", in(limit)));
      ASSERT_TRUE(outcome) << c.name;
      EXPECT_EQ(textOf(*outcome), c.expected) << c.name << " within " << limit.count() << " ms";
    }
  }
}

TEST(ResolverScripted, OnlyAReplyToTheQuestionAskedIsAnAnswer) {
  // Each forged datagram comes right before the true answer (127.0.0.1); a
  // resolver that took it would dial 127.0.0.66.
  using Forge = std::function<std::vector<uint8_t>(const DnsQuestion&)>;
  // Takes the question by value and changes the copy, so a forged reply differs from the true one
  // in the one field under test, and the caller's question stays as it was for the true answer.
  const auto other = [](DnsQuestion q, auto change) {
    change(q);
    return q;
  };
  struct Case {
    std::string name;
    Forge forge;
  };
  const Case cases[] = {
      {"QR clear: a query", [](const DnsQuestion& q) { return dnsReply(q, {dnsA(q.name, "127.0.0.66")}, {.response = false}); }},
      {"AAAA record in the A reply", [](const DnsQuestion& q) { return dnsReply(q, {dnsAaaa(q.name, "::ffff:127.0.0.66")}); }},
      {"A record of another name", [](const DnsQuestion& q) { return dnsReply(q, {dnsA("other.test", "127.0.0.66")}); }},
      {"another id",
       [&](const DnsQuestion& q) {
         return dnsReply(other(q, [](DnsQuestion& f) { f.id ^= 0x5a5a; }), {dnsA(q.name, "127.0.0.66")});
       }},
      {"another name",
       [&](const DnsQuestion& q) {
         return dnsReply(other(q, [](DnsQuestion& f) { f.name = "evil.test"; }), {dnsA(q.name, "127.0.0.66")});
       }},
      {"another type",
       [&](const DnsQuestion& q) {
         return dnsReply(other(q, [](DnsQuestion& f) { f.type = kAaaa; }), {dnsA(q.name, "127.0.0.66")});
       }},
      {"no question",
       [](const DnsQuestion& q) {
         // Builds a header alone and puts an answer record after it. Bytes 5 and 7 are the low
         // bytes of the question and answer counts. The record is cut from a full reply after the
         // header (12), the written name (its length plus a first length byte and the closing
         // zero) and type and class (4): for "a.test" that is 12 + 8 + 4 = 24.
         auto reply = dnsReply(q, {});
         reply.resize(12);
         reply[5] = 0;
         reply[7] = 1;  // one answer, no question
         const auto record = dnsReply(q, {dnsA(q.name, "127.0.0.66")});
         reply.insert(reply.end(), record.begin() + 12 + static_cast<long>(q.name.size()) + 2 + 4, record.end());
         return reply;
       }},
  };
  for (const Case& c : cases) {
    ScriptedDnsServer server([&](const DnsQuestion& q) -> DnsResponse {
      // AAAA gets an honest empty reply, so the outcome rests on the A question alone.
      if (q.type != kA) return {{dnsReply(q, {})}};
      // The forged datagram goes first. To pass, the resolver must neither use it nor take it as a
      // failure of the question, but go on to the true reply.
      return {{c.forge(q), dnsReply(q, {dnsA(q.name, "127.0.0.1")})}};
    });
    asio::io_context loop;
    auto resolver = resolverFor(loop, server.address());
    const auto outcome = runOne(loop, resolver->Addresses("a.test", in(std::chrono::milliseconds(3000))));
    ASSERT_TRUE(outcome) << c.name;
    EXPECT_EQ(textOf(*outcome), "127.0.0.1") << c.name;
  }
}

TEST(ResolverScripted, CnamesAreFollowedAndOnlyTheirTargetsRecordsUsed) {
  ScriptedDnsServer server([](const DnsQuestion& q) -> DnsResponse {
    // The AAAA reply holds an alias whose target has no AAAA record. That counts as no data for
    // this family and must not spoil the A answer.
    if (q.type != kA) return {{dnsReply(q, {dnsCname(q.name, "real.test")})}};
    return {{dnsReply(q, {dnsA("stray.test", "127.0.0.66"), dnsCname(q.name, "mid.test"),
                          dnsCname("mid.test", "real.test"), dnsA("real.test", "127.0.0.1")})}};
  });
  asio::io_context loop;
  auto resolver = resolverFor(loop, server.address());
  const auto outcome = runOne(loop, resolver->Addresses("alias.test", in(std::chrono::milliseconds(3000))));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(textOf(*outcome), "127.0.0.1");
}

TEST(ResolverScripted, ALargeSrvReplyIsReadWholeOverUdpAndAfterTruncationOverTcp) {
  // 1,000 records, one of them of the lowest priority: 58 KB, as the test
  // server writes every name whole.
  const auto records = [](const DnsQuestion& q) {
    std::vector<DnsRecord> answers;
    // 999 records of priority 20 and one of priority 10 put in at position 500. A reader that
    // stops within the first 500 records would choose a backup on port 25601 instead.
    for (int i = 0; i < 999; ++i) answers.push_back(dnsSrv(q.name, 20, 1, 25601, "backup" + std::to_string(i) + ".test"));
    answers.insert(answers.begin() + 500, dnsSrv(q.name, 10, 1, 25600, "chosen.test"));
    return answers;
  };
  struct Case {
    std::string name;
    std::function<DnsResponse(const DnsQuestion&)> script;
  };
  const Case cases[] = {
      {"one UDP datagram", [&](const DnsQuestion& q) -> DnsResponse { return {{dnsReply(q, records(q))}}; }},
      {"truncated, then TCP",
       [&](const DnsQuestion& q) -> DnsResponse {
         // The UDP reply is empty with its truncation flag set, so the records can be had only by
         // asking again over TCP. Taking the UDP reply as it stands would give "none".
         if (!q.overTcp) return {{dnsReply(q, {}, {.truncated = true})}};
         return {{dnsReply(q, records(q))}};
       }},
  };
  for (const Case& c : cases) {
    ScriptedDnsServer server(c.script);
    asio::io_context loop;
    auto resolver = resolverFor(loop, server.address());
    const auto outcome = runOne(loop, resolver->Srv("_minecraft._tcp.big.test", in(std::chrono::milliseconds(3000))));
    ASSERT_TRUE(outcome) << c.name;
    EXPECT_EQ(textOf(*outcome), "chosen.test:25600") << c.name;
    EXPECT_EQ(afterQueriesEnd(loop, *resolver).sockets, 0u) << c.name;
  }
}

TEST(ResolverScripted, ARepliesThatCannotBeReadAreTemporaryFailures) {
  using Break = std::function<void(std::vector<uint8_t>&)>;
  struct Case {
    std::string name;
    Break breakIt;
  };
  // Each edit relies on the single answer record being the last thing in the reply. Byte 7 is the
  // low byte of the answer count, so the second case announces 2 records where there is 1.
  const Case cases[] = {
      {"a record's length past the end", [](std::vector<uint8_t>& reply) { reply.resize(reply.size() - 2); }},
      {"more answers counted than there are", [](std::vector<uint8_t>& reply) { ++reply[7]; }},
      {"an A record of 3 bytes",
       [](std::vector<uint8_t>& reply) {
         // After the last address byte is gone, the 3 left are preceded by the low byte of the
         // record's length, at size - 4. In an AAAA reply that position falls inside the address;
         // its length still says 16 with 15 bytes left, so it is unreadable as well.
         reply.pop_back();
         --reply[reply.size() - 4];  // its length, 4, becomes 3
       }},
  };
  for (const Case& c : cases) {
    ScriptedDnsServer server([&](const DnsQuestion& q) -> DnsResponse {
      std::vector<DnsRecord> answers;
      if (q.type == kA) answers.push_back(dnsA(q.name, "127.0.0.1"));
      // Both families are sent in broken form, because one readable address would be enough for
      // the lookup to succeed.
      if (q.type == kAaaa) answers.push_back(dnsAaaa(q.name, "::1"));
      if (q.type == kSrv) answers.push_back(dnsSrv(q.name, 1, 1, 25600, "t.test"));
      auto reply = dnsReply(q, answers);
      if (q.type != kSrv || c.name != "an A record of 3 bytes") c.breakIt(reply);
      return {{reply}};
    });
    asio::io_context loop;
    auto resolver = resolverFor(loop, server.address());
    const auto addresses = runOne(loop, resolver->Addresses("a.test", in(std::chrono::milliseconds(3000))));
    ASSERT_TRUE(addresses) << c.name;
    EXPECT_EQ(textOf(*addresses), "error: temporary failure in name resolution") << c.name;
    if (c.name == "an A record of 3 bytes") continue;
    const auto srv = runOne(loop, resolver->Srv("_minecraft._tcp.a.test", in(std::chrono::milliseconds(3000))));
    ASSERT_TRUE(srv) << c.name;
    EXPECT_EQ(textOf(*srv), "error: temporary failure in name resolution") << c.name;
  }
}

TEST(DnsMessage, CompressedNamesAreFollowedAndLoopsRefused) {
  // The reply to "a.test" A, id 0x1234, with one answer whose owner is
  // written as NAME; the question at offset 12, the answer at 24.
  const auto reply = [](std::string_view question, std::string_view name) {
    // After the 12 header bytes and the question come the answer's owner, type A, class IN, a
    // lifetime of 0x3c = 60 seconds, a data length of 4 and 127.0.0.1. With a two-byte owner the
    // message is 24 + 2 + 10 + 4 = 40 bytes long.
    return statprobe::testing::hex("1234 8180 0001 0001 0000 0000" + std::string(question) + "0001 0001" +
                                   std::string(name) + "0001 0001 0000003c 0004 7f000001");
  };
  const std::string asked = "01 61 04 74 65 73 74 00";
  struct Case {
    std::string name;
    std::vector<uint8_t> message;
    dns::Reply::Kind kind;
  };
  // A pointer is 0xc000 plus an offset. c00c leads to 12, the whole name; "01 61 c00e" is the
  // label "a" followed by the name at 14, "test". c018 is 24, the pointer itself; c020 is 32,
  // further on inside the same record; c0ff is 255, beyond the 40 bytes. A question for b.test is
  // Foreign, not Unreadable: it is well formed but answers something else.
  const Case cases[] = {
      {"a pointer to the question", reply(asked, "c00c"), dns::Reply::Kind::Answer},
      {"the question in capitals", reply("01 41 04 54 45 53 54 00", "c00c"), dns::Reply::Kind::Answer},
      {"a label, then a pointer", reply(asked, "01 61 c00e"), dns::Reply::Kind::Answer},
      {"a pointer to itself", reply(asked, "c018"), dns::Reply::Kind::Unreadable},
      {"a pointer forward", reply(asked, "c020"), dns::Reply::Kind::Unreadable},
      {"a pointer past the end", reply(asked, "c0ff"), dns::Reply::Kind::Unreadable},
      {"a label past the end", statprobe::testing::hex("1234 8180 0001 0001 0000 0000" + asked + "0001 0001 3f61"),
       dns::Reply::Kind::Unreadable},
      {"another question", reply("01 62 04 74 65 73 74 00", "c00c"), dns::Reply::Kind::Foreign},
  };
  const auto name = dns::encodeName("a.test.");
  ASSERT_TRUE(name);
  for (const Case& c : cases) {
    const auto read = dns::readReply(c.message, 0x1234, *name, dns::kTypeA);
    EXPECT_EQ(read.kind, c.kind) << c.name;
    if (c.kind == dns::Reply::Kind::Answer) {
      EXPECT_EQ(textOf(read.addresses), "127.0.0.1") << c.name;
    }
  }
  // Refused are names without any label, a name with an empty label in the middle and a label of
  // 64 bytes, one more than a length byte can state. The single closing dot in "a.test." above is
  // accepted.
  for (const std::string& bad : std::vector<std::string>{"", ".", "a..test", std::string(64, 'x') + ".test"}) {
    EXPECT_FALSE(dns::encodeName(bad)) << bad;
  }
}

TEST(ResolverServerText, InvalidServersAreRefused) {
  struct Case {
    std::string server;
    std::string reason;
  };
  const std::string forms = "want IPv4, IPv4:PORT, [IPv6] or [IPv6]:PORT";
  const std::string port = "the port must be a number from 1 to 65535";
  const Case cases[] = {
      {"127.1", forms},  // inet_aton would read 127.0.0.1
      {"0x7f.0.0.1", forms},
      {"2130706433", forms},
      {"256.0.0.1", forms},
      {"localhost", forms},
      {"::1", forms},  // IPv6 needs brackets
      {"[::1", forms},
      {"[::1]53", forms},
      {"[127.0.0.1]", forms},
      {"127.0.0.1:53:53", forms},
      {std::string("127.0.0.1\0", 10), forms},
      {"127.0.0.1:", port},
      {"127.0.0.1:0", port},
      {"127.0.0.1:65536", port},
      {"127.0.0.1:+53", port},
      {"[::1]:x", port},
      {"\x1b[31m", forms},
  };
  asio::io_context loop;
  for (const Case& c : cases) {
    // Bad text is refused by Create itself, before the loop has run, so a caller learns of it
    // without starting a lookup.
    const auto created = Resolver::Create(loop.get_executor(), c.server);
    ASSERT_FALSE(created.ok()) << c.server;
    // The expected message passes the server text through the same quote function, so this checks
    // the wording and that the text is quoted, not how quote writes unusual bytes.
    EXPECT_EQ(created.error().text(), "invalid DNS server " + quote(c.server) + ": " + c.reason);
  }
  for (const std::string valid : {"127.0.0.1", "127.0.0.1:5353", "[::1]", "[::1]:65535"}) {
    EXPECT_TRUE(Resolver::Create(loop.get_executor(), valid).ok()) << valid;
  }
}

TEST(ResolverSrvChoice, LowestPriorityThenWeight) {
  // The numbers are priority, weight and port. late.test has by far the largest weight but
  // priority 20, so it must never be chosen while records of priority 10 exist.
  const std::vector<SrvRecord> records = {
      {"late.test", 20, 100, 1},
      {"light.test", 10, 1, 2},
      {"heavy.test", 10, 3, 3},
      {"zero.test", 10, 0, 4},
  };
  // Weight 0 first, then in order: running sums 0, 1, 4 over [0, 4].
  struct Case {
    uint64_t draw;
    std::string host;
  };
  // The draw is reduced modulo the total weight plus one, here 5, and the first record whose
  // running sum reaches it wins. Draw 2 passes the sums 0 and 1 and stops at 4, heavy.test; draw 5
  // becomes 0 and gives zero.test.
  const Case cases[] = {{0, "zero.test"}, {1, "light.test"}, {2, "heavy.test"}, {4, "heavy.test"}, {5, "zero.test"}};
  for (const Case& c : cases) {
    const auto chosen = chooseSrv(records, c.draw);
    ASSERT_TRUE(chosen) << c.draw;
    EXPECT_EQ(chosen->host, c.host) << c.draw;
  }
  EXPECT_EQ(chooseSrv({}, 0), std::nullopt);
  const std::vector<SrvRecord> refused = {{"", 0, 0, 0}};
  EXPECT_EQ(chooseSrv(refused, 7), std::nullopt);
}

}  // namespace
}  // namespace statprobe::internal
