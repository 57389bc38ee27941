// SPDX-License-Identifier: MIT
// Hostile and broken servers: garbage, every truncation, empty datagrams,
// floods, absurd nesting and sizes. Every exchange ends, with an answer or
// an error, well within what its time limits allow. Then the binary against
// hostile servers and a machine short of memory or descriptors.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "internal/protocols/minecraft_tcp.h"
#include "internal/protocols/minecraft_udp.h"
#include "internal/protocols/source_query.h"
#include "registry.h"
#include "support/hex.h"
#include "support/hostile_scripts.h"
#include "support/process.h"
#include "support/protocol_run.h"
#include "support/scripted_peer.h"

namespace statprobe::internal {
namespace {

using namespace std::chrono_literals;
using namespace statprobe::testing;

constexpr auto kTcp = ScriptedPeer::Transport::Tcp;
constexpr auto kUdp = ScriptedPeer::Transport::Udp;
constexpr auto kLimit = 250ms;
// Far beyond any exchange's own bound here: only a hang gets near it.
constexpr auto kHang = 5s;

Bytes prefix(const Bytes& data, std::size_t size) { return Bytes(data.begin(), data.begin() + static_cast<long>(size)); }

Bytes garbage(std::size_t size, uint32_t seed) {
  Bytes out(size);
  for (auto& byte : out) {
    seed ^= seed << 13, seed ^= seed >> 17, seed ^= seed << 5;
    byte = static_cast<uint8_t>(seed);
  }
  return out;
}

// Runs the exchange and checks that it ended in time; returns the outcome.
std::string bounded(const Protocol& protocol, std::vector<Step> script) {
  const auto transport = protocol.Facts.Network == "tcp" ? kTcp : kUdp;
  ScriptedPeer peer(transport, std::move(script));
  const auto start = Clock::now();
  const std::string outcome = reported(execute(protocol, peer.port(), kLimit));
  EXPECT_LT(Clock::now() - start, kHang) << outcome;
  return outcome;
}

std::function<Bytes(const Bytes&)> withSession(Bytes reply) {
  return [reply](const Bytes& request) mutable {
    if (reply.size() >= 5 && request.size() >= 7) std::copy(request.begin() + 3, request.begin() + 7, reply.begin() + 1);
    return reply;
  };
}

const Bytes kStatus = statusFrame(
    R"({"version":{"name":"1.20.4","protocol":765},"players":{"max":20,"online":1,"sample":[{"name":"a","id":"b"}]}})");
const Bytes kHandshake = concat({hex("09 00 00 00 00"), texts({"9513307"})});
const Bytes kStat = concat({hex("00 00 00 00 00"), texts({"splitnum", "\x80", "hostname", "A", "numplayers", "1", ""}),
                            hex("01"), texts({"player_", "", "a", ""})});
const Bytes kInfo = concat({hex("FF FF FF FF 49 11"), texts({"n", "m", "f", "g"}), hex("F0 00 01 02 00 64 6C 00 01"),
                            texts({"1.0"}), hex("B1 87 69 FF FF FF FF FF FF FF FF"), texts({"k"}),
                            hex("F0 00 00 00 00 00 00 00")});
const Bytes kPlayers = concat({hex("FF FF FF FF 44 01 00"), texts({"a"}), hex("01 00 00 00 00 00 80 3F")});

TEST(HostileServers, TheIntactRepliesAnswer) {
  EXPECT_EQ(bounded(registered<MinecraftTCP>(), {receive(18), send(kStatus)}).rfind("{", 0), 0u);
  EXPECT_EQ(bounded(registered<MinecraftUDP>(), {receive(), respond(withSession(kHandshake)), receive(), respond(withSession(kStat))})
                .rfind("{", 0),
            0u);
  EXPECT_EQ(bounded(registered<SourceQuery>(), {receive(), send(kInfo), receive(), send(kPlayers)}).rfind("{", 0), 0u);
}

TEST(HostileServers, EveryTruncationOfEveryReply) {
  for (std::size_t size = 0; size < kStatus.size(); ++size) {
    bounded(registered<MinecraftTCP>(), {receive(18), send(prefix(kStatus, size)), closeConnection()});
  }
  // A cut handshake or stat reply always fails: the last text lacks its end.
  for (std::size_t size = 0; size < kHandshake.size(); ++size) {
    EXPECT_EQ(bounded(registered<MinecraftUDP>(), {receive(), respond(withSession(prefix(kHandshake, size)))}).rfind("error: ", 0), 0u);
  }
  for (std::size_t size = 0; size < kStat.size(); ++size) {
    EXPECT_EQ(bounded(registered<MinecraftUDP>(), {receive(), respond(withSession(kHandshake)), receive(),
                                       respond(withSession(prefix(kStat, size)))})
                  .rfind("error: ", 0),
              0u)
        << size;
  }
  // An information reply cut right after its version is complete without extra data.
  for (std::size_t size = 0; size < kInfo.size(); ++size) bounded(registered<SourceQuery>(), {receive(), send(prefix(kInfo, size))});
  for (std::size_t size = 0; size < kPlayers.size(); ++size) {
    // The player list is a best effort: a cut reply still answers.
    EXPECT_EQ(bounded(registered<SourceQuery>(), {receive(), send(kInfo), receive(), send(prefix(kPlayers, size))}).rfind("{", 0), 0u);
  }
}

TEST(HostileServers, GarbageRepliesAndEmptyDatagrams) {
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    const Bytes junk = garbage(seed * 37, seed);
    bounded(registered<MinecraftTCP>(), {receive(18), send(junk), closeConnection()});
    bounded(registered<MinecraftUDP>(), {receive(), send(junk)});
    bounded(registered<MinecraftUDP>(), {receive(), respond(withSession(kHandshake)), receive(), respond(withSession(junk))});
    bounded(registered<SourceQuery>(), {receive(), send(junk)});
    bounded(registered<SourceQuery>(), {receive(), send(concat({hex("FE FF FF FF"), junk})), send(junk), send(junk)});
  }
  EXPECT_EQ(bounded(registered<MinecraftUDP>(), {receive(), send({})}),
            "error: sent a handshake, but didn't receive handshake response back");
  EXPECT_EQ(bounded(registered<SourceQuery>(), {receive(), send({})}), "error: unable to handle unknown packet type 0");
}

TEST(HostileServers, FloodsOfDatagrams) {
  std::vector<Step> flood{receive()};
  for (int i = 0; i < 2000; ++i) flood.push_back(send(garbage(64, static_cast<uint32_t>(i + 1))));
  bounded(registered<MinecraftUDP>(), flood);
  bounded(registered<SourceQuery>(), flood);

  std::vector<Step> fragments{receive()};
  for (int i = 0; i < 2000; ++i) fragments.push_back(send(concat({hex("FE FF FF FF 07 00 00 00 00"), Bytes{static_cast<uint8_t>(i)}, hex("01 00 00")})));
  EXPECT_EQ(bounded(registered<SourceQuery>(), fragments), "error: split packet response was malformed");
}

TEST(HostileServers, SplitFragmentsTricklingForever) {
  std::vector<Step> trickle{receive()};
  for (int i = 0; i < 300; ++i) {
    trickle.push_back(send(concat({hex("FE FF FF FF 07 00 00 00 00"), Bytes{static_cast<uint8_t>(i)}, hex("01 00 00")})));
  }
  EXPECT_EQ(bounded(registered<SourceQuery>(), trickle), "error: split packet response was malformed");
}

TEST(HostileServers, AbsurdStatusTexts) {
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  EXPECT_EQ(bounded(registered<MinecraftTCP>(), {receive(18), send(statusFrame(deep))}).rfind("error: invalid status JSON", 0), 0u);
  // Beyond the largest packet the protocol can frame: not waited for.
  const std::string huge = "{\"favicon\":\"" + std::string(3'000'000, 'f') + "\"}";
  EXPECT_EQ(bounded(registered<MinecraftTCP>(), {receive(18), send(statusFrame(huge))}).rfind("error: invalid status JSON", 0), 0u);
  // Just within it: read whole.
  const std::string large = "{\"favicon\":\"" + std::string(2'000'000, 'f') + "\"}";
  EXPECT_EQ(bounded(registered<MinecraftTCP>(), {receive(18), send(statusFrame(large))}).rfind("{", 0), 0u);
}

}  // namespace
}  // namespace statprobe::internal

// The same servers and worse against the binary itself: a hostile server or
// a machine short of memory or descriptors may make a detection fail, but
// never hang it, crash it, or turn it into a wrong answer with status 0.
namespace statprobe::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPrlimit = "/usr/bin/prlimit";
constexpr const char* kUnshare = "/usr/bin/unshare";

// The sanitizers cannot run short of memory or descriptors: AddressSanitizer
// reserves terabytes of address space, and UndefinedBehaviorSanitizer's type
// check opens a pipe to test memory, so with every descriptor taken it
// reports a fault that is none and ends the program.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// A byte a terminal could act on: C0 controls but the line end, DEL, and
// C1 controls as UTF-8 encodes them.
bool rawControlIn(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<uint8_t>(text[i]);
    if ((byte < 0x20 && byte != '\n') || byte == 0x7F) return true;
    if (byte == 0xC2 && i + 1 < text.size() && static_cast<uint8_t>(text[i + 1]) < 0xA0 &&
        static_cast<uint8_t>(text[i + 1]) >= 0x80) {
      return true;
    }
  }
  return false;
}

// What every run shows, whatever the server or the machine did: it ended
// by itself with status 0 or 2, standard output is empty or one strict JSON
// document, and standard error carries no raw control byte.
void expectWellFormed(const ProgramRun& run) {
  EXPECT_EQ(run.signal, 0) << run.err;
  EXPECT_TRUE(run.status == 0 || run.status == 2) << "status " << run.status << ": " << run.err;
  if (!run.out.empty()) {
    boost::system::error_code error;
    (void)boost::json::parse(run.out, error);
    EXPECT_FALSE(error) << error.message() << " in " << run.out.substr(0, 200);
  }
  EXPECT_FALSE(rawControlIn(run.err)) << run.err;
}

// statprobe on a loopback port, run by the given program (prlimit, unshare)
// when there is one.
ProgramRun probe(uint16_t port, int timeoutMs, const std::vector<std::string>& runner = {}, ProgramSetup setup = {}) {
  std::vector<std::string> args;
  std::string path = STATPROBE_BINARY;
  if (!runner.empty()) {
    path = runner.front();
    args = runner;
    args.push_back(STATPROBE_BINARY);
  } else {
    args.push_back("statprobe");
  }
  args.insert(args.end(), {"-ip", "127.0.0.1", "-port", std::to_string(port), "-timeout", std::to_string(timeoutMs)});
  return runProgram(path, args, setup);
}

std::vector<std::string> addressSpace(std::size_t bytes) { return {kPrlimit, "--as=" + std::to_string(bytes)}; }

// The report as JSON; an empty object if it is none.
boost::json::object reportIn(std::string_view text) {
  boost::system::error_code error;
  boost::json::value parsed = boost::json::parse(text, error);
  if (error || !parsed.is_object()) return {};
  return std::move(parsed.as_object());
}
boost::json::object reportOf(const ProgramRun& run) { return reportIn(run.out); }

std::string textAt(const boost::json::object& report, std::initializer_list<std::string_view> path) {
  const boost::json::value* at = nullptr;
  const boost::json::object* in = &report;
  for (const std::string_view key : path) {
    if (in == nullptr || (at = in->if_contains(key)) == nullptr) return "<absent>";
    in = at->if_object();
  }
  return at->is_string() ? std::string(at->get_string()) : "<not a text>";
}

// -------------------------------------------------------------------------
// Time: a split set is bounded from its first fragment, and a server that
// paces its replies cannot hold a detection.

struct TrickleCase {
  std::string_view name;
  bool info;
  bool players;
};
void PrintTo(const TrickleCase& c, std::ostream* os) { *os << c.name; }

class HostileTime : public ::testing::TestWithParam<TrickleCase> {};

TEST_P(HostileTime, ATricklingSplitSetCannotHoldTheDetection) {
  // One fragment every 0.8 time limits: each comes within the time limit of
  // the one before it, the set never within one time limit of its first.
  constexpr int kLimit = 100;
  HostileServer server(tricklingSplitSets(std::chrono::milliseconds(kLimit * 8 / 10), GetParam().info, GetParam().players));
  ProgramSetup setup;
  setup.limit = 60s;
  const ProgramRun run = probe(server.port(), kLimit, {}, setup);
  expectWellFormed(run);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(textAt(reportOf(run), {"Protocol"}), "minecraft_udp");
  EXPECT_EQ(textAt(reportOf(run), {"Name"}), kQueryHostname);
  // Only a guard against a hang: the whole set would take 100 time limits.
  EXPECT_LT(run.elapsed, std::chrono::milliseconds(20 * kLimit));
}

INSTANTIATE_TEST_SUITE_P(SplitSets, HostileTime,
                         ::testing::Values(TrickleCase{"information", true, false}, TrickleCase{"players", false, true},
                                           TrickleCase{"both", true, true}));

TEST(HostileTimeBounds, ASlowButHonestServerStillAnswers) {
  // Every reply 0.6 time limits after its request and each split set 0.6
  // more: 3.6 time limits in all, and each set ends 1.2 time limits after
  // its request. Neither bound may cut it.
  constexpr int kLimit = 500;
  HostileServer server(slowSource(std::chrono::milliseconds(kLimit * 6 / 10)));
  const ProgramRun run = probe(server.port(), kLimit);
  expectWellFormed(run);
  ASSERT_EQ(run.status, 0) << run.err;
  const auto report = reportOf(run);
  EXPECT_EQ(textAt(report, {"Protocol"}), "source");
  EXPECT_EQ(textAt(report, {"Name"}), "n");
  EXPECT_EQ(boost::json::serialize(report.at("Players")), R"({"Current":1,"Max":2,"Names":["a"]})");
}

// -------------------------------------------------------------------------
// Memory: an answer too large for the memory at hand is an "out of memory"
// failure with status 2, never an abort, and never a lower protocol's
// answer or error in its place.

const std::string kOutOfMemory[] = {"failed to query: out of memory\n\n",
                                    "failed to write the report: out of memory\n\n"};

bool outOfMemory(const ProgramRun& run) {
  return run.status == 2 && run.out.empty() && (run.err == kOutOfMemory[0] || run.err == kOutOfMemory[1]);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The report of hugeSplitName, read back from where it was written: every
// 0xFF of the name is U+FFFD, written as the escape \ufffd.
void expectHugeNameReport(const std::string& path) {
  const std::string written = readFile(path);
  EXPECT_EQ(written.rfind(R"({"Protocol":"source","Name":"\ufffd\ufffd\ufffd)", 0), 0u) << written.substr(0, 80);
  const auto report = reportIn(written);
  ASSERT_FALSE(report.empty()) << "not one strict JSON document";
  std::string name;
  name.reserve(3 * hugeSplitNameSize());
  for (std::size_t i = 0; i < hugeSplitNameSize(); ++i) name += "\xEF\xBF\xBD";
  EXPECT_TRUE(textAt(report, {"Name"}) == name);
  EXPECT_TRUE(textAt(report, {"Raw", "Name"}) == name);
  EXPECT_EQ(textAt(report, {"Raw", "Version"}), "1.0");
}

class HostileMemory : public ::testing::Test {
 protected:
  void TearDown() override { std::remove(reportFile_.c_str()); }

  // The huge split reply, its report written to a file.
  ProgramRun hugeSplitRun(const std::vector<std::string>& runner = {}) {
    ProgramSetup setup;
    setup.out = StandardOutput::File;
    setup.outputFile = reportFile_;
    return probe(hugeServer_.port(), 3000, runner, setup);
  }

  // The smallest address space, in steps of 256 KiB, in which statprobe
  // answers a small status text: below it the program cannot even start.
  static std::size_t smallestWorkingAddressSpace() {
    static const std::size_t found = [] {
      HostileServer small(statusOnly(R"({"version":{"name":"v","protocol":1}})"));
      const auto answers = [&](std::size_t bytes) { return probe(small.port(), 1000, addressSpace(bytes)).status == 0; };
      std::size_t fails = 1 << 20, works = 64 << 20;
      if (!answers(works)) return std::size_t{0};
      while (works - fails > (256 << 10)) {
        const std::size_t middle = fails + (works - fails) / 2;
        (answers(middle) ? works : fails) = middle;
      }
      return works;
    }();
    return found;
  }

  const std::string reportFile_ = ::testing::TempDir() + "hostile_report_" + std::to_string(::getpid());
  HostileServer hugeServer_{hugeSplitName()};
};

TEST_F(HostileMemory, AHugeSplitNameIsReportedWhole) {
  // 127 full datagrams of 0xFF: 8.3 MB in, about 100 MB of report out.
  const ProgramRun run = hugeSplitRun();
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  expectWellFormed(run);
  expectHugeNameReport(reportFile_);
}

TEST_F(HostileMemory, AHugeSplitNameWithinThreeHundredMegabytes) {
  if (kSanitized) GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit leaves";
  const ProgramRun run = hugeSplitRun(addressSpace(300'000'000));
  expectWellFormed(run);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  expectHugeNameReport(reportFile_);
}

TEST_F(HostileMemory, TooLittleMemoryForAHugeSplitNameIsAFailure) {
  if (kSanitized) GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit leaves";
  // From the least memory statprobe starts in up to the first that holds the
  // answer (about 4 and 40 MB here), in 4 MiB steps.
  const std::size_t floor = smallestWorkingAddressSpace();
  ASSERT_NE(floor, 0u) << "statprobe does not answer in 64 MiB";
  int failures = 0;
  for (std::size_t bytes = floor; bytes < floor + (300 << 20); bytes += 4 << 20) {
    SCOPED_TRACE(bytes);
    const ProgramRun run = hugeSplitRun(addressSpace(bytes));
    expectWellFormed(run);
    if (run.status == 0) {
      expectHugeNameReport(reportFile_);
      break;
    }
    EXPECT_TRUE(outOfMemory(run)) << run.status << ": " << run.err;
    ASSERT_EQ(readFile(reportFile_), "");
    ++failures;
  }
  EXPECT_GT(failures, 0) << "the least memory statprobe starts in held the whole answer";
}

TEST_F(HostileMemory, TooLittleMemoryForALargeStatusTextIsAFailure) {
  if (kSanitized) GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit leaves";
  // A 2 MB favicon, the largest frame the protocol has, with both UDP
  // protocols failing at once: from the least memory statprobe starts in
  // (about 4 MB here) up to the first that holds the answer (about 8 MB), in
  // 512 KiB steps. Before, the decoder's failure here aborted the program or
  // left the Minecraft query's error as the answer.
  const std::size_t floor = smallestWorkingAddressSpace();
  ASSERT_NE(floor, 0u) << "statprobe does not answer in 64 MiB";
  constexpr std::size_t kFavicon = 2'000'000;
  HostileServer server(statusOnly(R"({"favicon":")" + std::string(kFavicon, 'f') + R"("})"));
  int failures = 0;
  bool answered = false;
  for (std::size_t bytes = floor; bytes < floor + (64 << 20) && !answered; bytes += 512 << 10) {
    SCOPED_TRACE(bytes);
    const ProgramRun run = probe(server.port(), 1000, addressSpace(bytes));
    expectWellFormed(run);
    answered = run.status == 0;
    if (answered) {
      const auto report = reportOf(run);
      EXPECT_EQ(textAt(report, {"Protocol"}), "minecraft_tcp");
      EXPECT_EQ(textAt(report, {"Raw", "Favicon"}).size(), kFavicon);
      continue;
    }
    EXPECT_TRUE(outOfMemory(run)) << run.status << ": " << run.err;
    ++failures;
  }
  EXPECT_TRUE(answered);
  EXPECT_GT(failures, 0) << "the least memory statprobe starts in held the whole answer";
}

// -------------------------------------------------------------------------
// Descriptors: with too few, the detection fails for its local cause rather
// than answer with whichever protocol happened to get a socket.

class HostileDescriptors : public ::testing::TestWithParam<int> {};

TEST_P(HostileDescriptors, TooFewNeverGiveAnotherProtocolsAnswer) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers' own checks need descriptors";
  const int limit = GetParam();
  DemoServer demo;
  const std::string nofile = "--nofile=" + std::to_string(limit) + ":" + std::to_string(limit);
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    const ProgramRun run = probe(demo.port(), 200, {kPrlimit, nofile});
    if (limit == 3 && run.status == 127) {
      // Three descriptors leave the dynamic loader none to open the C
      // library with: the program never starts.
      EXPECT_EQ(run.out, "");
      continue;
    }
    expectWellFormed(run);
    if (run.status == 0) {
      EXPECT_EQ(run.err, "");
      EXPECT_EQ(textAt(reportOf(run), {"Protocol"}), "minecraft_udp");
      EXPECT_EQ(textAt(reportOf(run), {"Name"}), "A statprobe demo server");
      continue;
    }
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind("failed to query: ", 0), 0u) << run.err;
    const std::string_view cause = ": too many open files\n\n";
    EXPECT_TRUE(run.err.size() > cause.size() && run.err.ends_with(cause)) << run.err;
    // Ten are enough for the loop's three and one socket per protocol.
    EXPECT_LT(limit, 10) << run.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Limits, HostileDescriptors, ::testing::Range(3, 11));

// -------------------------------------------------------------------------
// Text: what a server or the command line says reaches standard error
// escaped, and a server's text is capped.

TEST(HostileText, AnEndlessChallengeTokenIsQuotedInPart) {
  std::string token;
  while (token.size() < 3000) token += "1234567890";
  HostileServer server(challengeToken(token));
  const ProgramRun run = probe(server.port(), 300);
  expectWellFormed(run);
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  // The Minecraft query's error, as the highest priority protocol's.
  EXPECT_EQ(run.err, "failed to query: parsing \"" + token.substr(0, 256) + "\"...: value out of range\n\n");
}

TEST(HostileText, ControlBytesInTheHostAreEscaped) {
  // Run in a network namespace of its own, so that a lookup of these names
  // cannot leave the machine: it has nothing but a loopback device.
  if (runProgram(kUnshare, {"unshare", "--net", "/bin/true"}).status != 0) {
    GTEST_SKIP() << "no network namespace can be made here";
  }
  const struct {
    std::string host;
    std::string message;  // the start of the message
  } cases[] = {
      {"x\x1b[31mred", "failed to query: dial udp x\\x1b[31mred:9: unexpected '[' in address\n\n"},
      {"x\x1bred\x01\xc2\x9b", "failed to query: dial udp x\\x1bred\\x01\\u009b:9: lookup x\\x1bred\\x01\\u009b: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const ProgramRun run = runProgram(
        kUnshare, {"unshare", "--net", STATPROBE_BINARY, "-ip", c.host, "-port", "9", "-timeout", "500"});
    expectWellFormed(run);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind(c.message, 0), 0u) << run.err;
  }
}

}  // namespace
}  // namespace statprobe::testing
