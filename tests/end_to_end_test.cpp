// SPDX-License-Identifier: MIT
// The binary against the demo server: the whole report, byte for byte.
#include <gtest/gtest.h>

#include <csignal>

#include "support/hex.h"
#include "support/process.h"

namespace statprobe::testing {
namespace {

// Starts the built program as a child process against a demo server on loopback and checks its
// exit status, standard output and standard error. A report gives status 0, while a failed query
// or a failed write gives status 2 with the reason on standard error. This helper holds the usual
// arguments and appends extra ones; tests that need a special output or environment call
// runProgram themselves. Each demo server has to outlive the run that queries it, except where a
// closed port is wanted.
ProgramRun probe(uint16_t port, std::vector<std::string> extra = {}) {
  std::vector<std::string> args{"statprobe", "-ip", "127.0.0.1", "-port", std::to_string(port), "-timeout", "1000"};
  args.insert(args.end(), extra.begin(), extra.end());
  return runProgram(STATPROBE_BINARY, args);
}

TEST(EndToEnd, MinecraftQueryWinsWhenEverythingAnswers) {
  DemoServer demo;
  const ProgramRun run = probe(demo.port());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  // The final line breaks stand in an ordinary literal because \n inside a raw string would stay a
  // backslash and an n.
  EXPECT_EQ(run.out, withPort(R"({"Protocol":"minecraft_udp","Name":"A statprobe demo server","Players":{"Current":3,"Max":20,)"
                              R"("Names":["Alice","Bob","Carol"]},"Raw":{"Hostname":"A statprobe demo server","GameType":"SMP",)"
                              R"("GameID":"MINECRAFT","Version":"1.20.4","Plugins":"Paper on 1.20.4: Essentials 2.20.1",)"
                              R"("Map":"world","NumPlayers":3,"MaxPlayers":20,"HostPort":PORT,"HostIP":"127.0.0.1",)"
                              R"("Players":["Alice","Bob","Carol"]}})"
                              "\n\n",
                              demo.port()));
}

// Neither protocol outranks the other, as both have priority 1, so the one earlier in the registry
// wins.
TEST(EndToEnd, SourceWinsOverMinecraftStatus) {
  DemoServer demo("source,minecraft_tcp");
  const ProgramRun run = probe(demo.port(), {"-indent"});
  EXPECT_EQ(run.status, 0) << run.err;
  // The raw string's own line breaks are part of the expected text, and the empty line before its
  // end gives the two closing newlines. SteamID is the largest unsigned 64-bit value, so printing
  // it as a signed or floating-point number would fail here.
  EXPECT_EQ(run.out, withPort(R"({
   "Protocol": "source",
   "Name": "statprobe demo",
   "Players": {
      "Current": 3,
      "Max": 20,
      "Names": [
         "Alice",
         "Bob",
         "Carol"
      ]
   },
   "Raw": {
      "Protocol": 17,
      "Name": "statprobe demo",
      "Map": "de_dust2",
      "Folder": "cstrike",
      "Game": "Counter-Strike: Source",
      "ID": 240,
      "Players": 3,
      "MaxPlayers": 20,
      "Bots": 0,
      "ServerType": 100,
      "Environment": 108,
      "Visibility": 0,
      "VAC": 1,
      "Version": "1.0.0.0",
      "EDF": 241,
      "ExtraData": {
         "Port": PORT,
         "SteamID": 18446744073709551615,
         "SourceTVPort": 27020,
         "SourceTVName": "statprobe TV",
         "Keywords": "demo,loopback",
         "GameID": 240
      }
   }
}

)",
                              demo.port()));
}

TEST(EndToEnd, MinecraftStatusAlone) {
  DemoServer demo("minecraft_tcp");
  const ProgramRun run = probe(demo.port());
  EXPECT_EQ(run.status, 0) << run.err;
  const std::string head =
      R"({"Protocol":"minecraft_tcp","Name":"Paper 1.20.4","Players":{"Current":3,"Max":20,"Names":["Alice","Bob","Carol"]},)"
      R"("Raw":{"Version":{"Name":"Paper 1.20.4","Protocol":765},"Players":{"Max":20,"Online":3,"Sample":[)"
      R"({"Name":"Alice","ID":"00000000-0000-4000-8000-000000000001"},{"Name":"Bob","ID":"00000000-0000-4000-8000-000000000002"},)"
      R"({"Name":"Carol","ID":"00000000-0000-4000-8000-000000000003"}]},"Description":{"Text":"A statprobe demo server"},)"
      R"("Favicon":"data:image/png;base64,)";
  std::string favicon;
  // The 64-character alphabet repeats up to 12000 characters: 187 full rounds make 11968, and the
  // remaining 32 end at "f".
  for (int i = 0; i < 12000; ++i) favicon += "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[i % 64];
  // Closes the favicon string, then Raw, then the whole object.
  EXPECT_EQ(run.out, head + favicon + "\"}}\n\n");
}

TEST(EndToEnd, ClosedPortReportsTheMinecraftQueryError) {
  // Declared outside the block so that the number outlasts the server, which has to be gone before
  // the program runs.
  uint16_t port;
  {
    DemoServer gone("none", 0.2);  // a loopback port that was free a moment ago
    port = gone.port();
  }
  const ProgramRun run = probe(port);
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  // A UDP socket learns of a closed port only from the refusal sent back to its datagram, so the
  // error comes from the read and not from the dial.
  EXPECT_EQ(run.err, withPort("failed to query: read udp 127.0.0.1:PORT: connection refused\n\n", port));
}

// Here the port stays held but silent, so the read ends at the time limit instead of being
// refused.
TEST(EndToEnd, NothingAnswersReportsTheMinecraftQueryError) {
  DemoServer silent("none");
  const ProgramRun run = probe(silent.port());
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, withPort("failed to query: read udp 127.0.0.1:PORT: i/o timeout\n\n", silent.port()));
}

struct WriteFailureCase {
  std::string_view name;
  StandardOutput out;
  // Matters for the closed pipe only: under the default action the signal would end the program
  // before it could report a reason.
  BrokenPipeSignal sigpipe;
  std::string_view reason;
};
void PrintTo(const WriteFailureCase& c, std::ostream* os) { *os << c.name; }

class ReportWriteFailure : public ::testing::TestWithParam<WriteFailureCase> {};

TEST_P(ReportWriteFailure, IsStatusTwoWithTheReason) {
  DemoServer demo;
  // Both forms of the report have to fail in the same way.
  for (const bool indent : {false, true}) {
    std::vector<std::string> args{"statprobe", "-ip", "127.0.0.1", "-port", std::to_string(demo.port()), "-timeout", "1000"};
    if (indent) args.push_back("-indent");
    const ProgramRun run = runProgram(STATPROBE_BINARY, args, outputTo(GetParam().out, GetParam().sigpipe));
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "failed to write the report: " + std::string(GetParam().reason) + "\n\n");
  }
}

// Names with spaces are not valid in test names, so the cases keep their numbers and PrintTo shows
// the name. Writing to a closed descriptor and to a read-only one gives the same system error,
// hence the equal reasons.
INSTANTIATE_TEST_SUITE_P(
    Outputs, ReportWriteFailure,
    ::testing::Values(
        WriteFailureCase{"full device", StandardOutput::DevFull, BrokenPipeSignal::Default, "no space left on device"},
        WriteFailureCase{"closed", StandardOutput::Closed, BrokenPipeSignal::Default, "bad file descriptor"},
        WriteFailureCase{"read only", StandardOutput::ReadOnly, BrokenPipeSignal::Default, "bad file descriptor"},
        WriteFailureCase{"closed pipe", StandardOutput::ClosedPipe, BrokenPipeSignal::Ignored, "broken pipe"}));

TEST(EndToEnd, AReportWhoseOutputFailsAtItsCloseIsStatusTwo) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer must be the first library a program loads";
#endif
  // Some file systems say that a write failed only when the file is closed.
  DemoServer demo;
  ProgramSetup setup;
  // Loads the library into the child only, ahead of the C library, so the test's own process is
  // not affected.
  setup.environment = {std::string("LD_PRELOAD=") + STATPROBE_FAILING_CLOSE};
  const ProgramRun run = runProgram(
      STATPROBE_BINARY, {"statprobe", "-ip", "127.0.0.1", "-port", std::to_string(demo.port()), "-timeout", "1000"},
      setup);
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "failed to write the report: input/output error\n\n");
  // rfind with position 0 can match only at the very start, so this tests for a prefix without
  // searching the rest.
  EXPECT_EQ(run.out.rfind("{\"Protocol\":\"minecraft_udp\"", 0), 0u) << "what was written stays";
}

TEST(EndToEnd, ClosedPipeWithTheDefaultSignalEndsTheProgram) {
  DemoServer demo;
  const ProgramRun run = runProgram(
      STATPROBE_BINARY, {"statprobe", "-ip", "127.0.0.1", "-port", std::to_string(demo.port()), "-timeout", "1000"},
      outputTo(StandardOutput::ClosedPipe, BrokenPipeSignal::Default));
  // The signal ends the program during the write, so there is no exit status to check and no
  // message on standard error.
  EXPECT_EQ(run.signal, SIGPIPE);
  EXPECT_EQ(run.err, "");
}

// With no answer there is no report to write, so the closed output must not replace the query's
// error. The limit is only 100 ms because the silent server makes the run wait it out.
TEST(EndToEnd, AFailedQueryIsReportedAsSuchWhateverTheOutput) {
  DemoServer silent("none");
  const ProgramRun run = runProgram(
      STATPROBE_BINARY, {"statprobe", "-ip", "127.0.0.1", "-port", std::to_string(silent.port()), "-timeout", "100"},
      outputTo(StandardOutput::Closed));
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, withPort("failed to query: read udp 127.0.0.1:PORT: i/o timeout\n\n", silent.port()));
}

}  // namespace
}  // namespace statprobe::testing
