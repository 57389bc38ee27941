// SPDX-License-Identifier: MIT
// statprobe-batch as a user runs it: against demo servers on loopback,
// with hostile input, broken inputs and outputs, a real DNS server for SRV
// records, promtool and node_exporter for the Prometheus text, and a pty
// for the progress line.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "batch_support.h"
#include "support/dns_server.h"
#include "support/process.h"

namespace statprobe::testing {
namespace {

// Path of the program under test. The argument list goes to runFed apart from it, so each list
// below begins with the program's name as argv[0].
const std::string kBatch = STATPROBE_BATCH_BINARY;

// Splits at newlines without inventing an empty last line: "a\nb\n" gives a and b, "a\n\nb" gives
// a, an empty line and b, and empty text gives nothing. Tests count results by the size of this
// list, so a trailing newline must not add one.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    // For a last line without a newline end is npos, and the huge count that results is cut by
    // substr to the rest of the text.
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

// Every line is one JSON object; they are returned by their Target.
std::map<std::string, boost::json::object> resultsOf(const std::string& out) {
  // Two lines with the same Target fall together here, the later one winning, so the size of the
  // map counts distinct targets. Tests that feed one target twice count linesOf instead.
  std::map<std::string, boost::json::object> results;
  for (const std::string& line : linesOf(out)) {
    boost::system::error_code error;
    const boost::json::value value = boost::json::parse(line, error);
    EXPECT_FALSE(error) << line;
    // The failure is already recorded above; going on lets the remaining lines still be checked.
    if (error || !value.is_object()) continue;
    const auto& object = value.as_object();
    // A boost::json::object keeps its members in the order they were parsed, so the first one is
    // what the program printed first.
    EXPECT_TRUE(object.begin() != object.end() && object.begin()->key() == "Target") << line;
    results[std::string(object.at("Target").as_string())] = object;
  }
  return results;
}

// Empty text stands for a result without an Error member, so comparing with "" asks whether the
// target failed at all.
std::string errorOf(const boost::json::object& result) {
  return result.contains("Error") ? std::string(result.at("Error").as_string()) : "";
}

// A directory of the test's own, removed with all it holds when the object goes. Objects declared
// after it are destroyed first, so a program started later in the same scope is let go before its
// files vanish.
struct TempDir {
  std::string path;
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so the name has to be a writable array and
    // not a pointer to a literal.
    char name[] = "/tmp/statprobe-batch-e2e.XXXXXX";
    path = ::mkdtemp(name);
  }
  // The negation counts as a use of system's result, which a plain cast to void does not for GCC
  // when the function is marked as one whose result must be used.
  ~TempDir() { (void)!std::system(("rm -rf '" + path + "'").c_str()); }
  // Creates or empties the named file, writes the text in one call and returns the full path,
  // ready to be passed as an argument.
  std::string write(const std::string& name, const std::string& text) const {
    const std::string file = path + "/" + name;
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
    return file;
  }
};

// Builds a target as it is written in the input. The program gives it back unchanged as Target, so
// the same call is also the key for looking a result up in resultsOf.
std::string at(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// Of the eight input lines one is a comment and two are blank or end up so, leaving five targets:
// three that answer, one closed port and one malformed address. Status 2 shows that an invalid
// line outweighs the plain failure of the closed port, which alone gives 1.
TEST(BatchEndToEnd, OneResultPerLineAgainstSeveralServers) {
  DemoServer all, source("source"), tcp("minecraft_tcp");
  const uint16_t closed = freePort();
  // The spaces before and the tab after the second target have to be trimmed, because its result
  // is looked up below by the bare address.
  const std::string input = "# servers\n" + at(all.port()) + "\n  " + at(source.port()) + "\t\n\n" +
                            "localhost:" + std::to_string(tcp.port()) + "\n" + at(closed) + "\n" + "::1\n";
  const FedRun run = runFed(kBatch, {"statprobe-batch", "-timeout", "500"}, input);
  EXPECT_EQ(run.status, 2) << run.err;
  EXPECT_EQ(run.err, "");
  auto results = resultsOf(run.out);
  ASSERT_EQ(results.size(), 5u) << run.out;
  EXPECT_EQ(results[at(all.port())].at("Protocol"), "minecraft_udp");
  EXPECT_EQ(results[at(source.port())].at("Protocol"), "source");
  EXPECT_EQ(results["localhost:" + std::to_string(tcp.port())].at("Protocol"), "minecraft_tcp");
  EXPECT_NE(errorOf(results[at(closed)]), "");
  EXPECT_EQ(errorOf(results["::1"]), "invalid target: an IPv6 address must be in square brackets");
  for (auto& [target, result] : results) {
    // Failed targets carry an Error and none of the report's members, so the order is checked for
    // answered ones alone.
    if (!result.contains("Protocol")) continue;
    // Target first, then the report's members in order, then Latency.
    std::vector<std::string> keys;
    for (const auto& member : result) keys.emplace_back(member.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"Target", "Protocol", "Name", "Players", "Raw", "MOTD", "Version", "Latency"}));
    EXPECT_GT(result.at("Latency").to_number<double>(), 0.0);
  }
}

// Runs both programs against the same closed port with the same time limit, so that their reasons
// can be compared word for word.
TEST(BatchEndToEnd, ErrorsAreTheReasonsStatprobePrints) {
  const uint16_t closed = freePort();
  const FedRun batch = runFed(kBatch, {"statprobe-batch", "-timeout", "300"}, at(closed) + "\n");
  const ProgramRun single =
      runProgram(STATPROBE_BINARY, {"statprobe", "-ip", "127.0.0.1", "-port", std::to_string(closed), "-timeout", "300"});
  EXPECT_EQ(batch.status, 1);
  // Searching backwards from position 0 can match only at the start, so this is a test for a
  // prefix; the same form is used throughout.
  ASSERT_EQ(single.err.rfind("failed to query: ", 0), 0u) << single.err;
  // The prefix "failed to query: " is 17 characters long. The reason runs from there to the end of
  // the first line, hence the 17 taken off the newline's position to get a length.
  const std::string reason = single.err.substr(17, single.err.find('\n') - 17);
  EXPECT_EQ(errorOf(resultsOf(batch.out)[at(closed)]), reason);
}

// The list of statprobe(1)'s "while read -r host port" example, with the
// comments people put in: HOST PORT is HOST:PORT.
TEST(BatchEndToEnd, HostPortLinesWithCommentsAreTargets) {
  DemoServer demo;
  const std::string port = std::to_string(demo.port());
  const FedRun run = runFed(kBatch, {"statprobe-batch", "-timeout", "500"},
                            "# host port\n127.0.0.1 " + port + "   # the demo\n127.0.0.1:" + port + "\t# again\n");
  EXPECT_EQ(run.status, 0) << run.out;
  // Both lines name the same target, which resultsOf would merge into one entry, so the lines are
  // counted and parsed one by one.
  const auto lines = linesOf(run.out);
  ASSERT_EQ(lines.size(), 2u) << run.out;
  for (const std::string& line : lines) {
    const auto result = boost::json::parse(line).as_object();
    EXPECT_EQ(result.at("Target").as_string(), at(demo.port())) << line;
    EXPECT_EQ(result.at("Protocol"), "minecraft_udp") << line;
  }
}

// Seven lines go in: an overlong one, the demo, random bytes, a NUL inside a name, bytes that are
// not UTF-8, a terminal title sequence, and the demo again without a final newline. The second
// demo answer proves that the program got past everything before it.
TEST(BatchEndToEnd, HostileInputGivesOneValidLinePerBadLineAndGoesOn) {
  DemoServer demo;
  // The fixed seed makes the bytes the same on every run, as the standard fixes the sequence of
  // mt19937.
  std::mt19937 random(12345);
  std::string binary(3000, '\0');
  // One line holding a NUL, so no piece of it can pass for a host name.
  for (char& c : binary) c = static_cast<char>(random() & 0xFF);
  // A newline among the random bytes would split them into several input lines, so each becomes a
  // NUL. The assignment after this loop puts one in even if the random bytes held neither.
  for (char& c : binary) c = c == '\n' ? '\0' : c;
  binary[1500] = '\0';
  // The piece with the NUL is built with an explicit length, 11 bytes with its newline, since a
  // string made from the bare literal would stop at the NUL.
  std::string input = std::string(10'000'000, 'A') + "\n" + at(demo.port()) + "\n" + binary + "\n" +
                      std::string("nul\0byte:1\n", 11) + "\xff\xfe\xfd:1\n" + "\x1b]0;title\x07:1\n" + at(demo.port());
  const FedRun run = runFed(kBatch, {"statprobe-batch", "-timeout", "500"}, input);
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "");
  std::size_t lines = 0, answered = 0;
  for (const std::string& line : linesOf(run.out)) {
    ++lines;
    // JSON must escape control characters, so no byte below 0x20 may appear in a line. The cast
    // matters where char is signed: the bytes of UTF-8 text would otherwise be negative and fail
    // the comparison.
    for (const char c : line) EXPECT_GE(static_cast<unsigned char>(c), 0x20) << "raw control byte in " << line;
    boost::system::error_code error;
    const auto value = boost::json::parse(line, error);
    ASSERT_FALSE(error) << line;
    if (value.as_object().contains("Protocol")) {
      ++answered;
    } else {
      EXPECT_EQ(errorOf(value.as_object()).rfind("invalid target: ", 0), 0u) << line;
    }
  }
  EXPECT_EQ(answered, 2u);
  EXPECT_GE(lines, 6u);
  const auto results = resultsOf(run.out);
  // An overlong line is not echoed whole: its Target is the first 64 bytes followed by three dots,
  // here 64 of the ten million letters.
  ASSERT_TRUE(results.count(std::string(64, 'A') + "..."));
  EXPECT_EQ(errorOf(results.at(std::string(64, 'A') + "...")), "invalid target: line is longer than 4096 bytes");
  // The length is 10 here, one less than in the input, because the newline is not part of the
  // target. The NUL itself survives the trip through JSON.
  EXPECT_EQ(errorOf(results.at(std::string("nul\0byte:1", 10))), "invalid target: NUL byte in the line");
  // Each byte that is not valid UTF-8 is replaced by U+FFFD, which is EF BF BD in UTF-8, so three
  // bad bytes give three such groups.
  EXPECT_TRUE(results.count("\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd:1"));
}

// A path that does not exist and a directory stand before the good file, so its result shows that
// neither stops the run. Status 4 is kept although the one target that was read answered.
TEST(BatchEndToEnd, AnUnreadableFileIsStatusFourAndTheRestIsStillDone) {
  DemoServer demo;
  TempDir dir;
  const std::string good = dir.write("good.txt", at(demo.port()) + "\n");
  const FedRun run = runFed(kBatch, {"statprobe-batch", dir.path + "/missing.txt", dir.path, good}, "");
  EXPECT_EQ(run.status, 4);
  // The two complaints come in the order of the arguments, one line each, with nothing else on
  // standard error.
  EXPECT_EQ(run.err, "cannot read \"" + dir.path + "/missing.txt\": no such file or directory\ncannot read \"" +
                         dir.path + "\": is a directory\n");
  EXPECT_EQ(resultsOf(run.out).count(at(demo.port())), 1u);
}

TEST(BatchEndToEnd, AnOutputThatCannotBeWrittenIsStatusFourWithTheReason) {
  DemoServer demo;
  // Each way for the output to fail is tried with both formats, and both have to end in the same
  // status and the same wording of the system's reason.
  const struct {
    BatchOutput out;
    std::string format;
    std::string reason;
  } cases[] = {
      {BatchOutput::Closed, "json", "bad file descriptor"},
      {BatchOutput::Full, "json", "no space left on device"},
      {BatchOutput::Closed, "prometheus", "bad file descriptor"},
      {BatchOutput::Full, "prometheus", "no space left on device"},
  };
  for (const auto& c : cases) {
    const FedRun run = runFed(kBatch, {"statprobe-batch", "-format", c.format}, at(demo.port()) + "\n", c.out);
    EXPECT_EQ(run.status, 4) << c.format << " " << c.reason;
    EXPECT_EQ(run.err, "failed to write the results: " + c.reason + "\n");
  }
}

TEST(BatchEndToEnd, AWrongCommandLineIsStatusThreeWithTheUsage) {
  const FedRun run = runFed(kBatch, {"statprobe-batch", "-parallel", "0"}, "127.0.0.1:1\n");
  // Status 3 is for the command line alone. The output stays empty although a target was waiting
  // on the input: nothing is probed once an option is refused.
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err.rfind("parallel 0 is out of range (1 to 1000000)\nUsage of statprobe-batch:\n", 0), 0u) << run.err;
  // Asking for help prints the same usage to standard error, but counts as success.
  const FedRun help = runFed(kBatch, {"statprobe-batch", "--help"}, "");
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err.rfind("Usage of statprobe-batch:\n", 0), 0u);
}

TEST(BatchEndToEnd, PrometheusTextPassesPromtool) {
  if (!haveTool("promtool")) GTEST_SKIP() << "promtool is not installed";
  DemoServer demo, source("source");
  // Eight lines, of which four are invalid: the one with a quote and a backslash, the unclosed
  // bracket, 5000 characters against a limit of 4096, and the byte that is not UTF-8. The demo is
  // listed twice, and the text has to stay acceptable to promtool all the same.
  const std::string input = at(demo.port()) + "\n" + at(source.port()) + "\n" + at(demo.port()) + "\n" +
                            at(freePort()) + "\nbad\"label\\\n[::1\n" + std::string(5000, 'x') + "\n\xff:1\n";
  const FedRun run = runFed(kBatch, {"statprobe-batch", "-format=prometheus", "-timeout=500"}, input);
  EXPECT_EQ(run.status, 2) << run.err;
  EXPECT_EQ(promtoolProblems(run.out), "") << run.out;
  EXPECT_NE(run.out.find("probe_success{target=\"" + at(demo.port()) + "\"} 1\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("probe_success{target=\"bad\\\"label\\\\\"} 0\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("statprobe_info{target=\"" + at(demo.port()) + "\",protocol=\"minecraft_udp\",version=\"1.20.4\"} 1\n"),
            std::string::npos);
  EXPECT_NE(run.out.find("statprobe_name_info{target=\"" + at(demo.port()) + "\",name=\"A statprobe demo server\"} 1\n"),
            std::string::npos);
  EXPECT_NE(run.out.find("statprobe_failure{target=\"bad\\\"label\\\\\",reason=\"invalid\"} 1\n"), std::string::npos);
  // The leading newline ties the match to the start of a line, so that a HELP or TYPE comment
  // naming the metric cannot satisfy it.
  EXPECT_NE(run.out.find("\nstatprobe_invalid_lines 4\n"), std::string::npos) << run.out;
}

TEST(BatchEndToEnd, NodeExporterServesTheTextfileWrittenAtomically) {
  if (!haveTool("promtool") || !haveTool("prometheus-node-exporter")) GTEST_SKIP() << "node exporter not installed";
  DemoServer demo;
  TempDir dir;
  const std::string list = dir.write("servers.txt", at(demo.port()) + "\n" + at(freePort()) + "\n");
  // The collector gets a directory of its own, apart from the server list, which is no metrics
  // file.
  mkdir((dir.path + "/textfile").c_str(), 0700);
  const std::string file = dir.path + "/textfile/statprobe.prom";
  // As the README's cron job does it: a temporary file beside it, then a rename.
  const FedRun run = runFed("/bin/sh",
                            {"sh", "-c", "'" + kBatch + "' -format prometheus -timeout 500 '" + list + "' > '" + file +
                                             ".tmp' ; status=$?; mv '" + file + ".tmp' '" + file + "'; exit $status"},
                            "");
  // This is the status of statprobe-batch, not of the rename: the shell saves it in a variable
  // before mv replaces it and exits with the saved value. It is 1 because one of the two targets
  // is a port without a server.
  EXPECT_EQ(run.status, 1) << run.err;
  const uint16_t port = freePort();
  Background exporter(toolPath("prometheus-node-exporter"),
                      {"prometheus-node-exporter", "--web.listen-address=127.0.0.1:" + std::to_string(port),
                       "--collector.disable-defaults", "--collector.textfile",
                       "--collector.textfile.directory=" + dir.path + "/textfile"});
  const std::string metrics = httpGet(port, "/metrics", std::chrono::seconds(10));
  EXPECT_NE(metrics.find("probe_success{target=\"" + at(demo.port()) + "\"} 1"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("statprobe_players_online{target=\"" + at(demo.port()) + "\"} 3"), std::string::npos);
  EXPECT_NE(metrics.find("statprobe_latency_seconds{target=\"" + at(demo.port()) + "\"} "), std::string::npos);
  // The collector reports whether it could read every file.
  EXPECT_NE(metrics.find("node_textfile_scrape_error 0"), std::string::npos) << metrics;
}

// Needs servers that stay silent: with a limit of 300 ms on both, the run lasts long enough for a
// progress line to be drawn.
TEST(BatchEndToEnd, ProgressIsDrawnAndClearedOnATerminalOnly) {
  if (!haveTool("script")) GTEST_SKIP() << "script is not installed";
  SilentUdpServer quiet1, quiet2;
  TempDir dir;
  const std::string list = dir.write("quiet.txt", at(quiet1.port()) + "\n" + at(quiet2.port()) + "\n");
  // With the results sent to /dev/null, what the terminal receives is what the program writes to
  // standard error, so the captured text is the progress line alone.
  const std::string command = "'" + kBatch + "' -timeout 300 '" + list + "' > /dev/null";
  const FedRun terminal = runFed(toolPath("script"), {"script", "-qfec", command, "/dev/null"}, "");
  // The e among the options makes script return the status of the command it ran, so the 1 for two
  // unanswered targets comes through.
  EXPECT_EQ(terminal.status, 1) << terminal.out;
  const std::size_t drawn = terminal.out.find("\r0/2 done, 0 answered, 0 failed, ");
  const std::size_t drawnLater = terminal.out.find("/2 done, 0 answered, ");
  // How far the count has got at the first drawing depends on timing, so either the opening 0/2 or
  // any later count is accepted.
  EXPECT_TRUE(drawn != std::string::npos || drawnLater != std::string::npos) << terminal.out;
  // A carriage return and then the sequence that erases to the end of the line. As the very last
  // bytes they show that no progress text is left on the screen.
  const std::string end = "\r\x1b[K";
  ASSERT_GE(terminal.out.size(), end.size());
  EXPECT_EQ(terminal.out.substr(terminal.out.size() - end.size()), end) << terminal.out;

  // The same list without a terminal: standard error is captured here, and it has to stay empty.
  const FedRun piped = runFed(kBatch, {"statprobe-batch", "-timeout", "300", list}, "");
  EXPECT_EQ(piped.status, 1);
  EXPECT_EQ(piped.err, "");
}

// Results piped on to a program that writes them to the same terminal, as
// "statprobe-batch | jq" does: no line is drawn there to mix with them,
// unless -progress asks for it.
TEST(BatchEndToEnd, NoProgressOnTheTerminalWhileTheResultsGoToAPipe) {
  if (!haveTool("script")) GTEST_SKIP() << "script is not installed";
  SilentUdpServer quiet1, quiet2;
  TempDir dir;
  const std::string list = dir.write("quiet.txt", at(quiet1.port()) + "\n" + at(quiet2.port()) + "\n");
  // Runs the batch in a pty with its output piped through cat. Standard output is then a pipe
  // while standard error is still the terminal, and cat's copy of the results lands on that
  // terminal too.
  const auto onTerminal = [&](const std::string& options) {
    const std::string command = "'" + kBatch + "' -timeout 300 " + options + " '" + list + "' | cat";
    return runFed(toolPath("script"), {"script", "-qfec", command, "/dev/null"}, "");
  };
  const FedRun piped = onTerminal("");  // its status is cat's
  EXPECT_EQ(piped.out.find("\x1b[K"), std::string::npos) << piped.out;
  EXPECT_EQ(piped.out.find(" done, "), std::string::npos) << piped.out;
  // Both results came through whole, one a line.
  EXPECT_EQ(linesOf(piped.out).size(), 2u) << piped.out;
  // Only the start of each line is compared, because a terminal usually turns the newline into a
  // carriage return and a newline, which leaves the return at the end of each piece.
  for (const std::string& line : linesOf(piped.out)) EXPECT_EQ(line.rfind("{\"Target\":", 0), 0u) << line;

  const FedRun forced = onTerminal("-progress");
  EXPECT_NE(forced.out.find("/2 done, 0 answered, "), std::string::npos) << forced.out;
  EXPECT_NE(forced.out.find("\r\x1b[K"), std::string::npos) << forced.out;
}

// The demo's favicon through the program: written once as a file named by
// the SHA-256 of its bytes (as sha256sum computes it), or left out.
TEST(BatchEndToEnd, FaviconsAreWrittenOnceByTheirDigestOrDropped) {
  DemoServer demo("minecraft_tcp");
  TempDir dir;
  const std::string icons = dir.path + "/icons";
  // The directory has to exist before the run; the program does not create it, as the last part of
  // this test shows.
  ASSERT_EQ(::mkdir(icons.c_str(), 0700), 0);
  // One server listed twice delivers the same icon twice, which is what lets the test see that a
  // single file is written.
  const std::string twice = at(demo.port()) + "\n" + at(demo.port()) + "\n";
  const FedRun saved = runFed(kBatch, {"statprobe-batch", "-timeout", "500", "-favicons", icons}, twice);
  EXPECT_EQ(saved.status, 0) << saved.err;
  std::set<std::string> names;
  for (const std::string& line : linesOf(saved.out)) {
    // With -favicons the member holds the name of the file and not the image. Collecting the names
    // in a set leaves one entry only if both lines name the same file.
    names.insert(std::string(boost::json::parse(line).at("Raw").at("Favicon").as_string()));
  }
  ASSERT_EQ(names.size(), 1u) << saved.out;
  const std::string name = *names.begin();
  // The digest is 32 bytes, so 64 hexadecimal digits, and ".png" adds the other 4.
  EXPECT_EQ(name.size(), 64u + 4u) << name;
  // Listing with -a also shows names that begin with a dot, so a hidden temporary file left in the
  // directory would fail the comparison.
  const FedRun listed = runFed("/bin/ls", {"ls", "-a", icons}, "");
  EXPECT_EQ(listed.out, ".\n..\n" + name + "\n");
  if (haveTool("sha256sum")) {
    const FedRun digest = runFed(toolPath("sha256sum"), {"sha256sum", icons + "/" + name}, "");
    EXPECT_EQ(digest.out.substr(0, 64) + ".png", name) << digest.out;
  }

  // The word drop is taken as a choice and not as the name of a directory. Description must still
  // be there: only the icon leaves the record.
  const FedRun dropped = runFed(kBatch, {"statprobe-batch", "-timeout", "500", "-favicons", "drop"}, twice);
  EXPECT_EQ(dropped.status, 0) << dropped.err;
  ASSERT_EQ(linesOf(dropped.out).size(), 2u);
  for (const std::string& line : linesOf(dropped.out)) {
    const auto raw = boost::json::parse(line).at("Raw").as_object();
    EXPECT_FALSE(raw.contains("Favicon")) << line;
    EXPECT_TRUE(raw.contains("Description")) << line;
  }

  const FedRun missing = runFed(kBatch, {"statprobe-batch", "-favicons", dir.path + "/none"}, twice);
  // A directory that cannot be used is a mistake in the command line, hence status 3 and no
  // results, even though both targets would have answered.
  EXPECT_EQ(missing.status, 3);
  EXPECT_EQ(missing.err.rfind("invalid value \"" + dir.path + "/none\" for flag -favicons: no such file or directory\n", 0),
            0u)
      << missing.err;
  EXPECT_EQ(missing.out, "");
}

// ---- the editions and each protocol's own outcome -----------------------------

TEST(BatchEditions, NamedProtocolsAreTriedInTheirOrderAndOthersNot) {
  // The second server speaks two protocols and only one of them is named, so its answer tells
  // whether the list really limits the attempts.
  DemoServer bedrock("minecraft_bedrock"), legacy("minecraft_legacy,minecraft_tcp");
  const FedRun run = runFed(kBatch,
                            {"statprobe-batch", "-timeout", "500", "-protocols", "minecraft_bedrock,minecraft_legacy"},
                            at(bedrock.port()) + "\n" + at(legacy.port()) + "\n");
  EXPECT_EQ(run.status, 0) << run.err;
  auto results = resultsOf(run.out);
  EXPECT_EQ(results[at(bedrock.port())].at("Protocol"), "minecraft_bedrock") << run.out;
  // The status exchange answers too, but it was not named.
  EXPECT_EQ(results[at(legacy.port())].at("Protocol"), "minecraft_legacy") << run.out;
  for (auto& [target, result] : results) EXPECT_TRUE(result.at("MOTD").is_string()) << target;
}

TEST(BatchEditions, EachAttemptsOutcomeWithAttempts) {
  // The demo speaks two of the three protocols tried by default, so minecraft_udp is the one that
  // has to run into its time limit.
  DemoServer demo("source,minecraft_tcp");
  const FedRun run = runFed(kBatch, {"statprobe-batch", "-timeout", "300", "-attempts"}, at(demo.port()) + "\n");
  EXPECT_EQ(run.status, 0) << run.err;
  // The object is copied out of the map, which is a temporary and gone after this statement; the
  // references taken below point into the copy.
  auto result = resultsOf(run.out)[at(demo.port())];
  EXPECT_EQ(result.at("Protocol"), "source");
  std::vector<std::string> keys;
  for (const auto& member : result) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"Target", "Protocol", "Name", "Players", "Raw", "MOTD", "Version", "Latency", "Attempts"}));
  const auto& attempts = result.at("Attempts").as_array();
  ASSERT_EQ(attempts.size(), 3u);
  std::vector<std::string> seen;
  for (const auto& attempt : attempts) {
    const auto& each = attempt.as_object();
    // Error is read only when Answered is absent, since at() throws for a member that is not
    // there.
    seen.push_back(std::string(each.at("Protocol").as_string()) + " " +
                   (each.contains("Answered") ? "answered" : std::string(each.at("Error").as_string())));
    EXPECT_GE(each.at("Latency").to_number<double>(), 0.0);
  }
  // Every attempt ran to its end, in priority order: the query's silence
  // tells "query disabled" from "down".
  EXPECT_EQ(seen, (std::vector<std::string>{"minecraft_udp read udp " + at(demo.port()) + ": i/o timeout",
                                            "source answered", "minecraft_tcp answered"}));

  // A plain return and not a skip: the JSON half of the test has been checked by now and should
  // count as passed.
  if (!haveTool("promtool")) return;
  const FedRun text = runFed(kBatch, {"statprobe-batch", "-timeout", "300", "-attempts", "-format", "prometheus"},
                             at(demo.port()) + "\n");
  EXPECT_EQ(promtoolProblems(text.out), "");
  // The part of the label set common to all attempt series; each check adds its protocol, the
  // closing brace and, where it is known, the value.
  const std::string labels = "{target=\"" + at(demo.port()) + "\",protocol=";
  EXPECT_NE(text.out.find("statprobe_attempt_up" + labels + "\"minecraft_udp\"} 0\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("statprobe_attempt_up" + labels + "\"source\"} 1\n"), std::string::npos);
  EXPECT_NE(text.out.find("statprobe_attempt_latency_seconds" + labels + "\"minecraft_tcp\"} "), std::string::npos);
  const FedRun plain = runFed(kBatch, {"statprobe-batch", "-timeout", "300", "-format", "prometheus"}, at(demo.port()) + "\n");
  EXPECT_EQ(plain.out.find("statprobe_attempt"), std::string::npos) << "no attempt families unless asked";
}

TEST(BatchEditions, RulesFollowTheRawRecordWhenAsked) {
  DemoServer demo("source");
  const FedRun run = runFed(kBatch, {"statprobe-batch", "-timeout", "300", "-rules"}, at(demo.port()) + "\n");
  auto result = resultsOf(run.out)[at(demo.port())];
  ASSERT_EQ(result.at("Protocol"), "source") << run.out;
  const auto& rules = result.at("Raw").as_object().at("Rules").as_array();
  ASSERT_FALSE(rules.empty());
  EXPECT_TRUE(rules.front().as_object().contains("Name"));
  EXPECT_TRUE(rules.front().as_object().contains("Value"));
  const FedRun without = runFed(kBatch, {"statprobe-batch", "-timeout", "300"}, at(demo.port()) + "\n");
  // Without the option the same server's record has no Rules member at all, not an empty list.
  EXPECT_FALSE(resultsOf(without.out)[at(demo.port())].at("Raw").as_object().contains("Rules"));
}

// ---- SRV records and the -dns server ----------------------------------------

// A demo server on the Minecraft port itself, for the fallback; absent
// when that port is taken.
// The Minecraft port on loopback, and whether nothing holds it for type.
sockaddr_in minecraftPort() {
  // The braces set the whole structure to zero, padding included. Port and address are then stored
  // in network byte order, which bind and connect expect.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(25565);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// TCP and UDP have separate port numbers, so the caller says which kind it needs: SOCK_STREAM
// before starting a demo there, SOCK_DGRAM where a query attempt must find nobody. The answer
// holds for the moment of the call; the probing socket is closed again so that it does not occupy
// the port itself.
bool minecraftPortFree(int type) {
  const int probe = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  const sockaddr_in address = minecraftPort();
  const bool free = ::bind(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(probe);
  return free;
}

// Gives null both when the port is taken and when the demo does not accept in time, and callers
// skip in either case. The caller has to keep the returned object for as long as it needs the
// server.
std::unique_ptr<Background> demoOnMinecraftPort() {
  if (!minecraftPortFree(SOCK_STREAM)) return nullptr;
  const sockaddr_in address = minecraftPort();
  auto demo = std::make_unique<Background>(
      STATPROBE_DEMO_BINARY,
      std::vector<std::string>{"statprobe-demo", "-port", "25565", "-seconds", "20", "-protocols", "minecraft_tcp"});
  for (int i = 0; i < 100; ++i) {  // ready once it accepts, within a bounded wait
    // Each try uses a new socket, since one whose connect has failed cannot be relied on for
    // another. With 20 ms between 100 tries the wait is about two seconds.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool up = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    if (up) return demo;
    ::usleep(20'000);
  }
  return nullptr;
}

TEST(BatchSrv, ARecordPointsTheStatusAttemptAtAnotherPort) {
  if (!haveTool("dnsmasq")) GTEST_SKIP() << "dnsmasq is not installed";
  // A bare target's query attempt goes there.
  if (!minecraftPortFree(SOCK_DGRAM)) GTEST_SKIP() << "port 25565 is taken";
  DemoServer tcp("minecraft_tcp");
  // dnsmasq resolves mc.test to loopback and serves an SRV record that points its Minecraft
  // service at the demo's own port, which is not 25565.
  DnsServer dns({"--address=/mc.test/127.0.0.1",
               "--srv-host=_minecraft._tcp.mc.test,mc.test," + std::to_string(tcp.port())});
  const FedRun run = runFed(kBatch, {"statprobe-batch", "-timeout", "500", "-dns", at(dns.port())},
                            "mc.test\nmc.test:" + std::to_string(tcp.port()) + "\nmc.test:1\n");
  auto results = resultsOf(run.out);
  // The bare name can reach the demo only through the record, as nothing in the target tells the
  // port.
  EXPECT_EQ(results["mc.test"].at("Protocol"), "minecraft_tcp") << run.out;
  EXPECT_EQ(results["mc.test:" + std::to_string(tcp.port())].at("Protocol"), "minecraft_tcp");
  // A target with a port asks for no record.
  EXPECT_NE(errorOf(results["mc.test:1"]), "");
  // The target on port 1 resolves but gets no answer, which is an ordinary failure and so 1, not
  // the 2 of an invalid target.
  EXPECT_EQ(run.status, 1);
}

TEST(BatchSrv, AMissingRecordOrASilentServerFallsBackToTheUsualPort) {
  if (!haveTool("dnsmasq")) GTEST_SKIP() << "dnsmasq is not installed";
  const auto fallback = demoOnMinecraftPort();
  if (!fallback) GTEST_SKIP() << "port 25565 is taken";
  // nosrv.test has an address but no SRV record, and unknown.test has neither. The first has to
  // reach the demo on the usual port, the second has to fail.
  DnsServer dns({"--address=/nosrv.test/127.0.0.1"});
  const FedRun missing =
      runFed(kBatch, {"statprobe-batch", "-timeout", "500", "-dns", at(dns.port())}, "nosrv.test\nunknown.test\n");
  auto results = resultsOf(missing.out);
  EXPECT_EQ(results["nosrv.test"].at("Protocol"), "minecraft_tcp") << missing.out;
  EXPECT_NE(errorOf(results["unknown.test"]), "");
  EXPECT_EQ(missing.status, 2) << "a name that does not resolve";

  // localhost comes from /etc/hosts; its SRV question goes to a server that never answers.
  SilentUdpServer silent;
  // The lookup of the record gets no reply at all here, unlike the prompt negative one above, and
  // the status attempt must still go on to the usual port and find the demo.
  const FedRun quiet =
      runFed(kBatch, {"statprobe-batch", "-timeout", "300", "-dns", at(silent.port())}, "localhost\n");
  EXPECT_EQ(resultsOf(quiet.out)["localhost"].at("Protocol"), "minecraft_tcp") << quiet.out;
  EXPECT_EQ(quiet.status, 0);
}

TEST(BatchSrv, ARecordsTargetIsAnAddressByTheSameStrictRules) {
  if (!haveTool("dnsmasq")) GTEST_SKIP() << "dnsmasq is not installed";
  // With nothing on the usual port, a record that is refused leaves no answer.
  if (!minecraftPortFree(SOCK_STREAM)) GTEST_SKIP() << "port 25565 is taken";
  // This demo listens on a port other than the usual one, so only a record that was followed can
  // lead to it.
  DemoServer tcp("minecraft_tcp");
  const std::string port = std::to_string(tcp.port());
  DnsServer dns({"--address=/odd.test/127.0.0.1", "--address=/zero.test/127.0.0.1", "--address=/fine.test/127.0.0.1",
                 // 127.1 is no dotted quad, but a resolver that takes it for an address dials 127.0.0.1.
                 "--srv-host=_minecraft._tcp.odd.test,127.1," + port,
                 "--srv-host=_minecraft._tcp.zero.test,fine.test,0",
                 "--srv-host=_minecraft._tcp.fine.test,127.0.0.1," + port});
  const FedRun run = runFed(kBatch, {"statprobe-batch", "-timeout", "400", "-dns", at(dns.port())},
                            "odd.test\nzero.test\nfine.test\n");
  auto results = resultsOf(run.out);
  EXPECT_EQ(results["fine.test"].at("Protocol"), "minecraft_tcp") << "a dotted quad is a record's address";
  EXPECT_NE(errorOf(results["odd.test"]), "") << "the refused record fell back to the usual port: " << run.out;

  // A record of port 0 falls back to the usual port, where a server now is.
  const auto fallback = demoOnMinecraftPort();
  // The server is started only now because the check of odd.test needed the usual port empty. If
  // the port has been taken since, the checks above have already run.
  if (!fallback) GTEST_SKIP() << "port 25565 was taken meanwhile";
  const FedRun zero =
      runFed(kBatch, {"statprobe-batch", "-timeout", "400", "-dns", at(dns.port())}, "zero.test\n");
  EXPECT_EQ(resultsOf(zero.out)["zero.test"].at("Protocol"), "minecraft_tcp") << zero.out;
}

}  // namespace
}  // namespace statprobe::testing
