// SPDX-License-Identifier: MIT
// -favicons: the favicon's image as the game reads it, the digest that
// names its file, the directory's writes and their failures, and the line
// that leaves the favicon out.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "batch/favicons.h"
#include "batch/output.h"
#include "batch/run.h"
#include "batch/sha256.h"
#include "batch/status.h"

namespace statprobe::batch {
namespace {

using namespace std::chrono_literals;

// Checks what becomes of a favicon from the answer to the written line. A data URI is decoded to
// image bytes, the SHA-256 of those bytes plus ".png" names the file, and the store puts that name
// in the answer in place of the URI. What the store did comes back as an edit, a dropped flag or a
// note, which the line writer needs to leave the member out or to explain it. The tests take these
// steps one by one, with files in memory or in a temporary directory, and then together in a batch
// run with a scripted engine.
TEST(BatchSha256, KnownDigestsAcrossThePaddingsBoundaries) {
  const struct {
    std::string bytes;
    std::string digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      // 55 bytes leave room for the length in one block, 56 do not; 64 and
      // 120 are a whole block and a block and a half.
      {std::string(55, 'x'), "d5e285683cd4efc02d021a5c62014694958901005d6f71e89e0989fac77e4072"},
      {std::string(56, 'x'), "04c26261370ee7541549d16dee320c723e3fd14671e66a099afe0a377c16888e"},
      {std::string(63, 'x'), "75220b47218278e656f2013bb8f0c455a25eaf01e86c64924e9d48d89776d6f2"},
      {std::string(64, 'x'), "7ce100971f64e7001e8fe5a51973ecdfe1ced42befe7ee8d5fd6219506b5393c"},
      {std::string(119, 'x'), "000b48d4edf0fa7bee3c6236ecd2785baa5db4eeb8bb54341b029e0d9fa5fb0c"},
      {std::string(120, 'x'), "13f05a0b594787f5ecd315edc96141bd3243203d1b7d4f0836f37308b276ba98"},
      {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  // The message gives the length and not the bytes, since one input is a million characters long.
  for (const auto& c : cases) EXPECT_EQ(sha256Hex(c.bytes), c.digest) << c.bytes.size() << " bytes";
}

const std::string kUri = "data:image/png;base64,";

// The first table must decode and the second must be refused with the exact note. For "+/+/", the
// values 62, 63, 62, 63 are the bits 111110 111111 111110 111111, which regroup into the bytes fb
// ff bf.
TEST(BatchFavicons, TheImageIsReadAsTheGameReadsIt) {
  const struct {
    std::string favicon;
    std::string image;
  } read[] = {
      {kUri + "iVBORw0KGgo=", "\x89PNG\r\n\x1a\n"},
      {kUri + "iVBORw0KGgo", "\x89PNG\r\n\x1a\n"},  // the padding is optional
      {kUri + "YWJj", "abc"},
      {kUri + "YWI=", "ab"},
      {kUri + "YQ==", "a"},
      {kUri + "YQ", "a"},
      {kUri + "+/+/", "\xfb\xff\xbf"},
      {kUri + "YW\nJj\n", "abc"},  // line feeds, which some servers put in, are dropped
  };
  for (const auto& c : read) {
    const auto image = faviconImage(c.favicon);
    // An assertion and not an expectation, so that value() is not read from a failed result.
    ASSERT_TRUE(image.ok()) << c.favicon << ": " << image.error().text();
    EXPECT_EQ(image.value(), c.image) << c.favicon;
  }
  // The notes show an order of checks: the prefix, matched with its case, then the base64, then
  // whether bytes are left. A lone line feed therefore counts as no image data and not as bad
  // base64, while a carriage return or a space is refused.
  const struct {
    std::string favicon;
    std::string note;
  } refused[] = {
      {"", "not a PNG data URI"},
      {"iVBORw0KGgo=", "not a PNG data URI"},
      {"data:image/jpeg;base64,YWJj", "not a PNG data URI"},
      {"DATA:image/png;base64,YWJj", "not a PNG data URI"},
      {"data:image/png,YWJj", "not a PNG data URI"},
      {kUri + "YWJ*", "not valid base64"},
      {kUri + "YW Jj", "not valid base64"},
      {kUri + "YW\r\nJj", "not valid base64"},
      {kUri + "YWJjZ", "not valid base64"},    // one value left over holds no byte
      {kUri + "YQ=", "not valid base64"},      // padding that does not complete the group
      {kUri + "YQ===", "not valid base64"},
      {kUri + "YWJj=", "not valid base64"},
      {kUri + "YWJj====", "not valid base64"},
      {kUri + "YQ==YWJj", "not valid base64"},  // data after the padding
      {kUri + "-_", "not valid base64"},        // the URL-safe alphabet is another one
      {kUri, "no image data"},
      {kUri + "\n", "no image data"},
  };
  for (const auto& c : refused) {
    const auto image = faviconImage(c.favicon);
    ASSERT_FALSE(image.ok()) << c.favicon;
    EXPECT_EQ(image.error().text(), c.note) << c.favicon;
  }
}

// Files in memory; a write fails while full is set.
class MemoryIcons final : public IconFiles {
 public:
  // Looks only at the map, so a test can plant a file there directly and have it count as one
  // already on disk.
  bool has(const std::string& name) override { return files.contains(name); }
  Result<void> write(const std::string& name, std::string_view bytes) override {
    // Counted before the check for a full disk, so writes is the number of attempts and not of
    // files stored.
    ++writes;
    // A failed write leaves the map untouched, so has() still says no and a later answer with the
    // same icon leads to another attempt.
    if (full) return Error::Local("cannot write the favicon \"icons/" + name + "\": no space left on device");
    files[name] = std::string(bytes);
    return {};
  }
  std::map<std::string, std::string> files;
  int writes = 0;
  bool full = false;
};

// Everything not set here keeps its default, which the test of the whole JSON line relies on for
// its zeros, nulls and empty texts.
Detection statusAnswer(std::string favicon) {
  MinecraftTCPRaw raw;
  raw.Version.Name = "1.21";
  raw.Favicon = std::move(favicon);
  Response response;
  response.Name = "1.21";
  response.Raw = std::move(raw);
  return Detection{std::move(response), "minecraft_tcp"};
}

const std::string& faviconOf(const Detection& detection) {
  // std::get throws if Raw holds another protocol's answer. The reference points into the
  // detection and lives no longer than it does.
  return std::get<MinecraftTCPRaw>(detection.response.Raw).Favicon;
}

TEST(BatchFavicons, EachModeOnTheAnswer) {
  const std::string icon = kUri + "iVBORw0KGgo=";
  // The name comes from the decoded bytes and not from the URI's text, so two encodings of one
  // image, with and without padding, share a file.
  const std::string name = sha256Hex("\x89PNG\r\n\x1a\n") + ".png";

  Detection kept = statusAnswer(icon);
  FaviconStore keep(FaviconMode::Keep);
  const auto keptEdit = keep.apply(kept);
  ASSERT_TRUE(keptEdit.ok());
  EXPECT_FALSE(keptEdit.value().dropped);
  EXPECT_EQ(faviconOf(kept), icon);

  Detection dropped = statusAnswer(icon);
  FaviconStore drop(FaviconMode::Drop);
  const auto droppedEdit = drop.apply(dropped);
  ASSERT_TRUE(droppedEdit.ok());
  // Dropping only empties the field and sets the flag; the member itself is taken out later, when
  // the line is written.
  EXPECT_TRUE(droppedEdit.value().dropped);
  EXPECT_EQ(faviconOf(dropped), "");

  auto files = std::make_unique<MemoryIcons>();
  // Taken before the pointer is moved into the store. The move does not relocate the object, so
  // the reference stays good for as long as the store lives.
  MemoryIcons& icons = *files;
  icons.files["already.png"] = "x";
  FaviconStore directory(FaviconMode::Directory, std::move(files));
  // Each distinct icon is written once, however many answers carry it.
  for (int i = 0; i < 3; ++i) {
    // Built anew in each pass, because apply replaces the URI in the answer with the file name.
    Detection answer = statusAnswer(icon);
    const auto edit = directory.apply(answer);
    ASSERT_TRUE(edit.ok()) << edit.error().text();
    EXPECT_EQ(edit.value().note, "");
    EXPECT_EQ(faviconOf(answer), name);
  }
  EXPECT_EQ(icons.writes, 1);
  EXPECT_EQ(icons.files.at(name), "\x89PNG\r\n\x1a\n");
  // One there from an earlier run is not written again.
  icons.files[sha256Hex("abc") + ".png"] = "abc";
  // "YWJj" decodes to "abc", whose file was just planted, so the count of writes must stay at 1.
  Detection again = statusAnswer(kUri + "YWJj");
  ASSERT_TRUE(directory.apply(again).ok());
  EXPECT_EQ(icons.writes, 1);

  // Left as sent, with the note; no favicon at all is no note.
  for (const std::string& odd : {std::string("data:image/jpeg;base64,YWJj"), kUri + "%%"}) {
    // The first value has the wrong image type, the second the right prefix with characters
    // outside the alphabet. Either way apply succeeds: an unreadable favicon costs a note, not the
    // answer.
    Detection answer = statusAnswer(odd);
    const auto edit = directory.apply(answer);
    ASSERT_TRUE(edit.ok());
    EXPECT_NE(edit.value().note, "") << odd;
    EXPECT_EQ(faviconOf(answer), odd);
  }
  Detection none = statusAnswer("");
  EXPECT_EQ(directory.apply(none).value().note, "");
  EXPECT_EQ(faviconOf(none), "");
  // Answers of other protocols have no favicon to touch.
  Detection query{Response{}, "minecraft_udp"};
  // Raw now holds another alternative of the variant, so apply must look at which one it has
  // before it reaches for a favicon.
  query.response.Raw = MinecraftUDPRaw{};
  EXPECT_TRUE(directory.apply(query).ok());
  EXPECT_TRUE(std::holds_alternative<MinecraftUDPRaw>(query.response.Raw));

  // A full disk is this answer's local error; the next icon is tried afresh.
  icons.full = true;
  Detection lost = statusAnswer(kUri + "YQ==");
  const auto failed = directory.apply(lost);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), ErrorKind::Local);
  EXPECT_EQ(failed.error().text(),
            "cannot write the favicon \"icons/" + sha256Hex("a") + ".png\": no space left on device");
  icons.full = false;
  // The same icon as the one just lost. Had the store remembered its name as written, this answer
  // would point to a file that does not exist.
  Detection later = statusAnswer(kUri + "YQ==");
  ASSERT_TRUE(directory.apply(later).ok());
  EXPECT_EQ(icons.files.at(sha256Hex("a") + ".png"), "a");
}

struct TempDirectory {
  TempDirectory() {
    // A writable array, because mkdtemp puts the name it chose over the X's in place.
    char pattern[] = "/tmp/statprobe-favicons.XXXXXX";
    // ASSERT_NE returns from the function it is in, which a constructor does not allow, so this is
    // an expectation.
    EXPECT_NE(::mkdtemp(pattern), nullptr);
    path = pattern;
  }
  ~TempDirectory() {
    // The listing is complete before the first unlink, and rmdir needs the directory empty. Only
    // plain files are removed, so a test must not create subdirectories here.
    for (const std::string& name : names()) ::unlink((path + "/" + name).c_str());
    ::rmdir(path.c_str());
  }
  std::vector<std::string> names() const {
    std::vector<std::string> found;
    // A directory that cannot be opened gives an empty list, the same as one without files.
    if (DIR* directory = ::opendir(path.c_str())) {
      while (const dirent* entry = ::readdir(directory)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") found.push_back(name);
      }
      ::closedir(directory);
    }
    return found;
  }
  std::string path;
};

TEST(BatchFavicons, TheDirectoryGetsWholeFilesOrNone) {
  TempDirectory dir;
  // A write that takes at most 3 bytes at a time, and fails, as a full disk
  // does, once 5 bytes are in.
  std::size_t taken = 0;
  // SIZE_MAX stands for no limit. The writer captures taken and room by reference, so changing
  // them later changes the disk that the opened object sees.
  std::size_t room = SIZE_MAX;
  auto opened = DirectoryIcons::Open(dir.path, [&](int fd, const void* bytes, std::size_t size) -> ssize_t {
    if (taken >= room) {
      // The expected error text comes from errno, so it has to be set before the failure is
      // returned.
      errno = ENOSPC;
      return -1;
    }
    // With room for 5, a file of 10 bytes gets 3, then 2, and the third call fails. Without a
    // limit it takes four calls: 3, 3, 3 and 1.
    const std::size_t now = std::min({size, std::size_t{3}, room - taken});
    taken += now;
    return ::write(fd, bytes, now);
  });
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  DirectoryIcons& icons = *opened.value();

  ASSERT_TRUE(icons.write("whole.png", "0123456789").ok());
  EXPECT_TRUE(icons.has("whole.png"));
  EXPECT_FALSE(icons.has("other.png"));
  EXPECT_EQ(dir.names(), std::vector<std::string>{"whole.png"});

  // The first file left taken at 10; without the reset the second would fail at its first byte and
  // not partway through.
  taken = 0;
  room = 5;
  const auto full = icons.write("cut.png", "0123456789");
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().kind(), ErrorKind::Local);
  EXPECT_EQ(full.error().text(), "cannot write the favicon \"" + dir.path + "/cut.png\": no space left on device");
  // Neither the file nor its temporary one is left.
  EXPECT_FALSE(icons.has("cut.png"));
  // Compares the whole listing, so a leftover under any name would show, not just one called
  // cut.png.
  EXPECT_EQ(dir.names(), std::vector<std::string>{"whole.png"});

  EXPECT_FALSE(DirectoryIcons::Open(dir.path + "/missing").ok());
  EXPECT_EQ(DirectoryIcons::Open(dir.path + "/whole.png").error().text(), "not a directory");
}

// An output that keeps each write apart.
class Writes final : public cli::Output {
 public:
  Result<void> write(std::string_view text) override {
    // Copies the text, since the view need not outlive the call.
    pieces.emplace_back(text);
    return {};
  }
  std::string whole() const {
    std::string text;
    for (const std::string& piece : pieces) text += piece;
    return text;
  }
  std::vector<std::string> pieces;
};

TEST(BatchFavicons, TheBlankMemberIsLeftOutWhereverTheWritesSplitIt) {
  // The description holds the member's characters with their quotes escaped, and Names holds the
  // bare word. Both must survive; only the real member goes, together with the comma before it.
  const std::string line = R"({"Raw":{"Description":{"Text":"\",\"Favicon\":\"\""},"Favicon":""},"Names":["Favicon"]})"
                           "\n";
  const std::string expected = R"({"Raw":{"Description":{"Text":"\",\"Favicon\":\"\""}},"Names":["Favicon"]})"
                               "\n";
  // Runs through size() itself, so the first and last cuts make one of the two writes empty. Each
  // cut gets a new filter, as a filter carries state from one write to the next.
  for (std::size_t cut = 0; cut <= line.size(); ++cut) {
    Writes out;
    WithoutBlankFavicon filter(out);
    ASSERT_TRUE(filter.write(line.substr(0, cut)).ok());
    ASSERT_TRUE(filter.write(line.substr(cut)).ok());
    ASSERT_TRUE(filter.finish().ok());
    EXPECT_EQ(out.whole(), expected) << cut;
  }
  // A line that fits one write goes out in one.
  Writes out;
  WithoutBlankFavicon filter(out);
  ASSERT_TRUE(filter.write(line).ok());
  ASSERT_TRUE(filter.finish().ok());
  // Comparing the pieces, not the joined text, also rules out an extra empty write.
  EXPECT_EQ(out.pieces, std::vector<std::string>{expected});
}

TEST(BatchFavicons, TheLineLeavesTheFaviconOutOrEndsWithItsNote) {
  Outcome outcome;
  outcome.target = Target{"127.0.0.1", 1, "127.0.0.1:1"};
  outcome.detection = statusAnswer("");
  outcome.latency = 2ms;
  Writes out;
  bool outOfMemory = false;
  // Passes a copy, because the outcome is used again below with another favicon.
  ASSERT_TRUE(writeJsonLine(out, Outcome(outcome), outOfMemory, FaviconEdit{.dropped = true, .note = {}}).ok());
  EXPECT_EQ(out.whole(),
            R"({"Target":"127.0.0.1:1","Protocol":"minecraft_tcp","Name":"1.21","Players":{"Current":0,"Max":0,)"
            R"("Names":null},"Raw":{"Version":{"Name":"1.21","Protocol":0},"Players":{"Max":0,"Online":0,)"
            R"("Sample":null},"Description":{"Text":""}},"MOTD":"","Version":"1.21","Latency":2})"
            "\n");
  EXPECT_EQ(out.pieces.size(), 1u);

  Writes noted;
  outcome.detection = statusAnswer("data:image/gif;base64,R0lG");
  // The edit is made by hand here, so this checks only that the writer puts the note last and
  // leaves the favicon as sent.
  ASSERT_TRUE(writeJsonLine(noted, Outcome(outcome), outOfMemory, FaviconEdit{.dropped = false, .note = "not a PNG data URI"}).ok());
  const std::string text = noted.whole();
  EXPECT_NE(text.find(R"("Favicon":"data:image/gif;base64,R0lG"})"), std::string::npos) << text;
  const std::string end = R"(,"Latency":2,"FaviconNote":"not a PNG data URI"})" "\n";
  // If the text were shorter than the ending, the subtraction below would wrap around and substr
  // would throw.
  ASSERT_GE(text.size(), end.size());
  EXPECT_EQ(text.substr(text.size() - end.size()), end) << text;
}

// ---- in a run ---------------------------------------------------------------

int memoryFile(const std::string& text) {
  // An anonymous file needs no path to clean up. Writing leaves the offset at the end, hence the
  // rewind before it is handed out; the caller closes the descriptor.
  const int fd = ::memfd_create("input", MFD_CLOEXEC);
  EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

// A full disk costs the target whose icon it was, and nothing else: the
// other results are written whole, and the status is that of a target
// without an answer.
TEST(BatchFavicons, AFullDiskIsThatTargetsLocalErrorAndNothingElseIsLost) {
  const int in = memoryFile("a.test:1\nb.test:1\nc.test:1\n");
  std::string text;
  cli::StringOutput out(text);
  std::string err;
  ProgressLine progress(false, [](std::string_view) {}, ProgressLine::Clock::now());
  RunContext context{out, [&](std::string_view message) { err.append(message); }, progress};
  context.standardInput = in;
  auto files = std::make_unique<MemoryIcons>();
  MemoryIcons& icons = *files;
  FaviconStore store(FaviconMode::Directory, std::move(files));
  context.favicons = &store;
  Options options;
  options.summary = true;
  // Every target answers with its own icon; b's finds the disk full.
  const Engine engine = [&](const TargetSource& next, const OutcomeSink& done, const ManyOptions&, const Tick&) {
    while (auto target = next()) {
      // Set just before the outcome is handed over, so the icon has to be stored within done() for
      // b alone to meet the full disk.
      icons.full = target->Label == "b.test:1";
      Outcome outcome;
      outcome.target = *target;
      // c carries the same image as b, "Yg==" for "b". Its line shows that the failed write was
      // tried again for the next answer that needed the file.
      outcome.detection = statusAnswer(kUri + (target->Label == "a.test:1" ? "YQ==" : "Yg=="));
      done(std::move(outcome));
    }
    return Result<void>();
  };
  const int status = runBatch(options, manyOptionsOf(options, ""), engine, context);
  ::close(in);
  // b's server did reply, but with its icon lost the target counts as unanswered.
  EXPECT_EQ(status, kSomeUnanswered);
  const std::string b = sha256Hex("b") + ".png";
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  // Stops here on a wrong count, since the checks below index the lines directly.
  ASSERT_EQ(lines.size(), 3u) << text;
  EXPECT_NE(lines[0].find("\"Favicon\":\"" + sha256Hex("a") + ".png\""), std::string::npos) << lines[0];
  // The error takes the place of the whole answer: no protocol or Raw is left, and the quotes
  // around the path are escaped for JSON.
  EXPECT_EQ(lines[1], "{\"Target\":\"b.test:1\",\"Error\":\"cannot write the favicon \\\"icons/" + b +
                          "\\\": no space left on device\",\"ErrorKind\":\"local\"}");
  EXPECT_NE(lines[2].find("\"Favicon\":\"" + b + "\""), std::string::npos) << lines[2];
  // rfind with position 0 tests for a prefix; what follows it in the summary is left unchecked.
  EXPECT_EQ(err.rfind("statprobe-batch: 3 targets, 2 answered, 1 failed, ", 0), 0u) << err;
}

}  // namespace
}  // namespace statprobe::batch
