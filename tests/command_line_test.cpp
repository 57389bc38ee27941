// SPDX-License-Identifier: MIT
// The built binary, as scripts see it: bytes on both streams and the status.
#include <gtest/gtest.h>

#include "settings.h"
#include "support/process.h"

namespace statprobe::testing {
namespace {

// Runs the built binary and compares its exit status and the bytes it writes with exact
// expectations. The expected usage text comes from cli::printUsage itself, so the tests pin when
// it appears, under which program name and after which message, but not its wording.
std::string usage(std::string_view program) {
  std::string text;
  cli::printUsage(text, program);
  return text;
}

TEST(CommandLine, HelpNameWritesUsageWithStatusZero) {
  // The first argument is argv[0], separate from the binary that is run, so the usage has to
  // repeat this made-up path.
  const ProgramRun run = runProgram(STATPROBE_BINARY, {"/some/where/statprobe", "-h"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, usage("/some/where/statprobe"));
}

TEST(CommandLine, UsageNeedsNoStandardOutput) {
  const ProgramRun run = runProgram(STATPROBE_BINARY, {"statprobe", "-h"}, outputTo(StandardOutput::Closed));
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, usage("statprobe"));
}

TEST(CommandLine, ReadsTheEnvironment) {
  const ProgramRun missing = runProgram(STATPROBE_BINARY, {"statprobe"}, {"SP_PORT=25565"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "please specify an IP\n\n" + usage("statprobe"));

  // The usage comes alone, with no message before it, and the status is 1, unlike the bare -h run
  // above.
  const ProgramRun settled = runProgram(STATPROBE_BINARY, {"statprobe", "-help"}, {"SP_IP=127.0.0.1", "SP_PORT=25565"});
  EXPECT_EQ(settled.status, 1);
  EXPECT_EQ(settled.err, usage("statprobe"));

  // One above the largest port: it reads as a number but is out of range, which gives status 1,
  // where text that is no number gives 2 below.
  const ProgramRun rejected = runProgram(STATPROBE_BINARY, {"statprobe"}, {"SP_IP=127.0.0.1", "SP_PORT=65536"});
  EXPECT_EQ(rejected.status, 1);
  EXPECT_EQ(rejected.err, "unable to process SP_PORT (65536)\n\n" + usage("statprobe"));
}

TEST(CommandLine, SyntaxErrorStatusTwo) {
  const ProgramRun run = runProgram(STATPROBE_BINARY, {"statprobe", "-ip", "127.0.0.1", "-port", "abc"});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "invalid value \"abc\" for flag -port: parse error\n" + usage("statprobe"));
}

TEST(CommandLine, QuotesNonAsciiByUnicodeClass) {
  // The built binary loads its Unicode classification on first need.
  const ProgramRun run = runProgram(STATPROBE_BINARY, {"statprobe", "-port", "caf\xc3\xa9\xc2\xa0\xe2\x80\xa8\x1b\xff"});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "invalid value \"caf\xc3\xa9\\u00a0\\u2028\\x1b\\xff\" for flag -port: parse error\n" + usage("statprobe"));
}

}  // namespace
}  // namespace statprobe::testing
