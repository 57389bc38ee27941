// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "batch/targets.h"

namespace statprobe::batch {
namespace {

// Checks how the text of a batch list becomes targets: classifyLine turns one Line into a Target,
// a Skipped or an Invalid, and LineReader cuts what a descriptor yields into such Lines. The
// classifier tests build their Lines in memory through lineOf, where length equals the size of
// head until a test overrides it to imitate a line that was cut. The reader tests go through
// memoryFile and readAll, so head, length and restHasText are the reader's own. ParseAddress is
// checked by itself at the end.
Line lineOf(std::string text) {
  Line line;
  // Taken before the move, because a moved-from string has no dependable size.
  line.length = text.size();
  line.head = std::move(text);
  return line;
}

TEST(BatchTargets, ValidLinesBecomeTargetsLabelledWithTheTrimmedLine) {
  const struct {
    std::string line;
    std::string ip;
    // Port 0 stands for a line that names no port. A written 0 is refused as invalid, so the two
    // cannot be confused.
    uint16_t port;
    // The label keeps the port as typed: :00080 gives port 80 but stays 00080 here. Only the white
    // space form is rewritten, so "::1 25565" gains brackets and a colon and becomes [::1]:25565.
    std::string label;
  } cases[] = {
      {"127.0.0.1:25565", "127.0.0.1", 25565, "127.0.0.1:25565"},
      {"127.0.0.1", "127.0.0.1", 0, "127.0.0.1"},
      {" \t127.0.0.1:1 \r", "127.0.0.1", 1, "127.0.0.1:1"},
      {"[::1]:65535", "[::1]", 65535, "[::1]:65535"},
      {"[::1]", "[::1]", 0, "[::1]"},
      {"[::ffff:127.0.0.1]:27015", "[::ffff:127.0.0.1]", 27015, "[::ffff:127.0.0.1]:27015"},
      {"localhost", "localhost", 0, "localhost"},
      {"mc.test.:25599", "mc.test.", 25599, "mc.test.:25599"},
      {"My-Server_1.Example.test:00080", "My-Server_1.Example.test", 80, "My-Server_1.Example.test:00080"},
      {"3com.test", "3com.test", 0, "3com.test"},
      // A trailing comment after white space goes.
      {"127.0.0.1:61600 # main server", "127.0.0.1", 61600, "127.0.0.1:61600"},
      {"host\t#", "host", 0, "host"},
      {"[::1]:1 #a # b", "[::1]", 1, "[::1]:1"},
      // HOST PORT is HOST:PORT, labelled so.
      {"127.0.0.1 61600", "127.0.0.1", 61600, "127.0.0.1:61600"},
      {" mc.test \t 25565 # lobby", "mc.test", 25565, "mc.test:25565"},
      {"[::1] 25565", "[::1]", 25565, "[::1]:25565"},
      {"::1 25565", "[::1]", 25565, "[::1]:25565"},
      {"2001:db8::7 27015", "[2001:db8::7]", 27015, "[2001:db8::7]:27015"},
  };
  for (const auto& c : cases) {
    const LineKind kind = classifyLine(lineOf(c.line));
    const auto* target = std::get_if<Target>(&kind);
    // Must stop the test, not just record a failure: the pointer is dereferenced next, and get_if
    // gives null for another alternative.
    ASSERT_NE(target, nullptr) << c.line;
    EXPECT_EQ(target->IP, c.ip) << c.line;
    EXPECT_EQ(target->Port, c.port) << c.line;
    EXPECT_EQ(target->Label, c.label) << c.line;
  }
}

TEST(BatchTargets, BlankAndCommentLinesAreSkipped) {
  for (const std::string line : {"", " ", "\t\r", "#", "# a comment", "   # indented", "#127.0.0.1:1", " \t# a # b"}) {
    EXPECT_TRUE(std::holds_alternative<Skipped>(classifyLine(lineOf(line)))) << line;
  }
}

TEST(BatchTargets, EveryKindOfInvalidLineSaysWhy) {
  const struct {
    // A std::string and not a C string, since two rows hold a NUL byte. The first is built with an
    // explicit count of 13 (nine bytes of address, the NUL, then :80); without the count it would
    // end after the ninth.
    std::string line;
    // Held without the prefix the rows share, which the loop puts back before comparing.
    std::string why;
  } cases[] = {
      {"host:0", "port \"0\" is not a decimal number from 1 to 65535"},
      {"host:65536", "port \"65536\" is not a decimal number from 1 to 65535"},
      {"host:+80", "port \"+80\" is not a decimal number from 1 to 65535"},
      {"host:0x50", "port \"0x50\" is not a decimal number from 1 to 65535"},
      {"host:99999999999999999999", "port \"99999999999999999999\" is not a decimal number from 1 to 65535"},
      {"host: 80", "port \" 80\" is not a decimal number from 1 to 65535"},
      {"host:", "missing port after ':'"},
      {":25565", "missing host"},
      {"::1", "an IPv6 address must be in square brackets"},
      {"::1:25565", "an IPv6 address must be in square brackets"},
      {"fe80::1:2:3", "an IPv6 address must be in square brackets"},
      {"a:b:c", "too many colons in address"},
      {"[::1", "missing ']' in address"},
      {"[::1]x", "unexpected \"x\" after ']'"},
      {"[::1]:", "missing port after ':'"},
      {"[127.0.0.1]:80", "\"127.0.0.1\" in square brackets is not an IPv6 address"},
      {"[fe80::1%lo]:80", "\"fe80::1%lo\" in square brackets is not an IPv6 address"},
      {"127.1", "\"127.1\" is not a dotted-quad IPv4 address"},
      {"2130706433:80", "\"2130706433\" is not a dotted-quad IPv4 address"},
      {"0x7f.1", "\"0x7f.1\" is not a dotted-quad IPv4 address"},
      {"0177.0.0.1", "\"0177.0.0.1\" is not a dotted-quad IPv4 address"},
      {"127.0.0.256", "\"127.0.0.256\" is not a valid host name"},
      {"a b", "\"a b\" is not a valid host name"},
      {"a 0", "port \"0\" is not a decimal number from 1 to 65535"},
      {"a 8o", "port \"8o\" is not a decimal number from 1 to 65535"},
      {"a 1 2", "unexpected \"2\" after the port"},
      {"a 1\t2 3", "unexpected \"2 3\" after the port"},
      {"a:1 2", "port \"1 2\" is not a decimal number from 1 to 65535"},
      {"127.1 80", "\"127.1\" is not a dotted-quad IPv4 address"},
      {"a#b 80", "\"a#b\" is not a valid host name"},
      {"[::1]:1 2", "port \"1 2\" is not a decimal number from 1 to 65535"},
      {"::1: 80", "an IPv6 address must be in square brackets"},
      {"host#tag", "\"host#tag\" is not a valid host name"},
      {"a:1#tag", "port \"1#tag\" is not a decimal number from 1 to 65535"},
      {"-host", "\"-host\" is not a valid host name"},
      {"a..b", "\"a..b\" is not a valid host name"},
      {"http://host/", "port \"//host/\" is not a decimal number from 1 to 65535"},
      {std::string(64, 'a') + ".test", "\"" + std::string(64, 'a') + "\"... is not a valid host name"},
      {"caf\xc3\xa9.test", "\"caf\xc3\xa9.test\" is not a valid host name"},
      {"\xff\xfe", "\"\\xff\\xfe\" is not a valid host name"},
      {"\x1b[31mred", "\"\\x1b[31mred\" is not a valid host name"},
      {std::string("127.0.0.1\0:80", 13), "NUL byte in the line"},
      {std::string("\0", 1), "NUL byte in the line"},
  };
  for (const auto& c : cases) {
    const LineKind kind = classifyLine(lineOf(c.line));
    const auto* invalid = std::get_if<Invalid>(&kind);
    ASSERT_NE(invalid, nullptr) << c.line;
    // The target is the raw line, control and non-UTF-8 bytes included. Only the reason escapes
    // them: the two bytes FF FE come back unchanged here, while why spells them as \xff\xfe.
    EXPECT_EQ(invalid->target, c.line);
    EXPECT_EQ(invalid->why, "invalid target: " + c.why) << c.line;
  }
}

TEST(BatchTargets, AnOverLongLineIsOneInvalidResultShowingItsCutHead) {
  // The two leading spaces show that the line is trimmed before its head is cut: the expected text
  // below starts with x.
  Line line = lineOf("  " + std::string(kMaxLineBytes + 1, 'x'));
  // Claims far more bytes than head holds, as for a line whose tail the reader dropped.
  line.length = 10'000'000;
  const LineKind kind = classifyLine(line);
  const auto* invalid = std::get_if<Invalid>(&kind);
  ASSERT_NE(invalid, nullptr);
  EXPECT_EQ(invalid->target, std::string(kLongLineShownBytes, 'x') + "...");
  EXPECT_EQ(invalid->why, "invalid target: line is longer than 4096 bytes");

  // The cut never splits a UTF-8 sequence.
  std::string accents = "a";
  while (accents.size() <= kMaxLineBytes) accents += "\xc3\xa9";  // byte 64 is inside a sequence
  // Builds the longest run of whole characters within the limit. For a limit of 64, one a and 31
  // two-byte accents make 63 bytes; a 32nd accent would need 65, so the cut falls one byte short.
  std::string shown = "a";
  while (shown.size() + 2 <= kLongLineShownBytes) shown += "\xc3\xa9";
  EXPECT_EQ(std::get<Invalid>(classifyLine(lineOf(accents))).target, shown + "...");

  // Exactly the limit is still a line of its own.
  EXPECT_TRUE(std::holds_alternative<Invalid>(classifyLine(lineOf(std::string(kMaxLineBytes, 'a')))));
  // At the limit the text is judged as a host name, so the reason is about the name and no longer
  // about the length. The quoted name is itself cut, after 64 bytes.
  EXPECT_EQ(std::get<Invalid>(classifyLine(lineOf(std::string(kMaxLineBytes, 'a')))).why,
            "invalid target: \"" + std::string(64, 'a') + "\"... is not a valid host name");

  // A comment that starts within the head makes no line too long.
  Line commented = lineOf("a:1 #" + std::string(kMaxLineBytes, 'c'));
  // The text above is kMaxLineBytes + 5 bytes long; cutting it to one byte over the limit gives
  // the shape in which LineReader delivers a long line.
  commented.head.resize(kMaxLineBytes + 1);
  commented.length = kMaxLineBytes + 100;
  // Text in the dropped tail changes nothing here, because the # in the head already makes it part
  // of the comment.
  commented.restHasText = true;
  const LineKind kept = classifyLine(commented);
  ASSERT_TRUE(std::holds_alternative<Target>(kept));
  EXPECT_EQ(std::get<Target>(kept).Label, "a:1");

  Line comment = lineOf(" #" + std::string(kMaxLineBytes, 'c'));
  comment.length = kMaxLineBytes + 100;
  EXPECT_TRUE(std::holds_alternative<Skipped>(classifyLine(comment)));
  Line blank = lineOf(std::string(kMaxLineBytes + 1, ' '));
  blank.length = kMaxLineBytes + 100;
  EXPECT_TRUE(std::holds_alternative<Skipped>(classifyLine(blank)));
  // This flag alone turns the same blank head from Skipped into Invalid: there is text further on,
  // so the line is not blank even though its head shows nothing.
  blank.restHasText = true;
  EXPECT_TRUE(std::holds_alternative<Invalid>(classifyLine(blank)));
}

// A descriptor whose reads yield text, from an in-memory file.
int memoryFile(const std::string& text) {
  // Unlike a pipe, an in-memory file takes the ten megabytes of the huge line without anyone
  // reading at the other end.
  const int fd = ::memfd_create("lines", MFD_CLOEXEC);
  // Writing leaves the offset at the end of the text. Without the rewind that follows, the first
  // read would find the end of the file at once.
  EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::lseek(fd, 0, SEEK_SET);
  // The caller owns the descriptor and closes it once the lines are read.
  return fd;
}

// Calls next until it returns something other than Line and leaves that status in last, so a test
// can tell End from Failed.
std::vector<Line> readAll(int fd, LineReader::Status& last) {
  LineReader reader(fd);
  std::vector<Line> lines;
  // One object is reused for every call, and push_back stores a copy, so a later line does not
  // overwrite an earlier one.
  Line line;
  while ((last = reader.next(line)) == LineReader::Status::Line) lines.push_back(line);
  return lines;
}

TEST(BatchLineReader, SplitsOnLineFeedsAndKeepsALastLineWithoutOne) {
  const int fd = memoryFile("a\n\nb\r\nc");
  LineReader::Status last{};
  const auto lines = readAll(fd, last);
  ::close(fd);
  EXPECT_EQ(last, LineReader::Status::End);
  // Three line feeds end three lines, the second of them empty, and the c after the last feed
  // makes the fourth.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].head, "a");
  EXPECT_EQ(lines[1].head, "");
  // The reader leaves the carriage return in place; trimming it is the work of classifyLine.
  EXPECT_EQ(lines[2].head, "b\r");
  EXPECT_EQ(lines[3].head, "c");
}

TEST(BatchLineReader, HoldsOnlyTheHeadOfAHugeLineAndGoesOnAfterIt) {
  const std::string huge = std::string(3, ' ') + std::string(10'000'000, 'z');
  const int fd = memoryFile("first\n" + huge + "\nlast\n");
  LineReader::Status last{};
  const auto lines = readAll(fd, last);
  ::close(fd);
  // The feed after "last" ends that line and does not start an empty fourth one.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].head, "first");
  // One byte past the limit is kept, so the head by itself shows that the line is over it.
  EXPECT_EQ(lines[1].head.size(), kMaxLineBytes + 1);
  // The length counts the dropped bytes too: 3 blanks and 10,000,000 letters make 10,000,003.
  EXPECT_EQ(lines[1].length, huge.size());
  EXPECT_TRUE(lines[1].restHasText);
  EXPECT_TRUE(lines[1].tooLong());
  EXPECT_EQ(lines[2].head, "last");
  EXPECT_FALSE(lines[0].tooLong());
}

TEST(BatchLineReader, AReadFailureIsReportedWithItsErrno) {
  // A directory can be opened for reading, but read on it fails with EISDIR, which gives a
  // dependable read error without a faulty device.
  const int directory = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  LineReader::Status last{};
  LineReader reader(directory);
  Line line;
  last = reader.next(line);
  EXPECT_EQ(last, LineReader::Status::Failed);
  EXPECT_EQ(reader.errorNumber(), EISDIR);
  ::close(directory);
}

TEST(BatchAddress, ParsesWhatTheDnsOptionTakes) {
  const auto v4 = ParseAddress("127.0.0.1:5353");
  ASSERT_TRUE(v4.ok());
  EXPECT_EQ(v4.value().host, "127.0.0.1");
  EXPECT_EQ(v4.value().port, 5353);
  // True for an IP address, false for a name such as localhost below.
  EXPECT_TRUE(v4.value().literal);
  const auto name = ParseAddress("localhost");
  ASSERT_TRUE(name.ok());
  EXPECT_FALSE(name.value().literal);
  // A missing port is reported as 0 and is not an error.
  EXPECT_EQ(name.value().port, 0);
}

}  // namespace
}  // namespace statprobe::batch
