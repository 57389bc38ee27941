// SPDX-License-Identifier: MIT
#include "common/prometheus.h"

#include <algorithm>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/descriptors.h"
#include "internal/utf8.h"
#include "internal/text.h"

namespace statprobe::cli {
namespace {

// Turns a probe's outcome into samples of the Prometheus text format and groups them by family.
// addProbeSamples and addInvalidSamples build the labels and hand each sample to the caller's
// SampleAdder, stopping at its first error. FamilyWriter::add keeps a sample as a finished line in
// its family's string; one byte count shared by the families decides when spill moves those
// strings to temporary files. finish then writes family by family, so it belongs after the last
// add.
constexpr std::string_view kReplacement = "\xef\xbf\xbd";  // U+FFFD

// An unnamed file that is gone once closed.
int openTemporaryFile() {
  const char* directory = std::getenv("TMPDIR");
  std::string path = directory != nullptr && directory[0] != '\0' ? directory : "/tmp";
  const int fd = ::open(path.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // These three errors mean that the kernel or the file system has no O_TMPFILE; a named file is
  // tried instead. Any other failure goes back as it is, with errno left for the caller's message.
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  std::string name = path + "/statprobe-metrics.XXXXXX";
  const int named = ::mkostemp(name.data(), O_CLOEXEC);
  // The open descriptor keeps the file's data alive without a name, so closing it is the only
  // cleanup needed.
  if (named >= 0) ::unlink(name.c_str());
  return named;
}

}  // namespace

// scale must be 10 to the power of digits, or the decimals would not match the remainder.
// 12,500,000 ns with scale 1,000,000,000 and 9 digits: whole part 0, decimals "012500000", trimmed
// to "0.0125".
std::string fixedText(Duration duration, int64_t scale, int digits) {
  const int64_t nanos = duration.count() < 0 ? 0 : duration.count();
  std::string text = std::to_string(nanos / scale);
  int64_t rest = nanos % scale;
  // Past this point some decimal is not '0', so the trimming loop below ends before the string is
  // empty.
  if (rest == 0) return text;
  std::string decimals(static_cast<std::size_t>(digits), '0');
  for (int i = digits - 1; i >= 0; --i, rest /= 10) decimals[static_cast<std::size_t>(i)] = static_cast<char>('0' + rest % 10);
  while (decimals.back() == '0') decimals.pop_back();
  return text + "." + decimals;
}

// value must not point into out, which grows while value is still being read. Text already in out
// is never cut, since fitsWithMark starts at its end.
void appendLabelValue(std::string& out, std::string_view value) {
  const std::size_t begin = out.size();
  std::size_t stored = 0;           // bytes of the value as Prometheus keeps it
  std::size_t fitsWithMark = begin;  // where out ends at the last boundary that leaves room for the mark
  while (!value.empty()) {
    const internal::Utf8Rune rune = internal::decodeUtf8(value);
    const std::string_view character = value.substr(0, rune.size);
    value.remove_prefix(rune.size);
    const bool control = rune.value < 0x20 || rune.value == 0x7F;
    const bool replaced = rune.value == internal::kInvalidRune || (control && rune.value != '\n');
    // The limit counts the stored form: an escaped quote is one byte, a replaced control byte
    // three. Of 100 such control bytes, 84 are kept (252 bytes) and the mark makes 255.
    const std::size_t size = replaced ? kReplacement.size() : character.size();
    // Only a character that does not fit causes a cut, so a value of exactly 256 bytes stays
    // whole. With 300 letters the 257th fails, out goes back to 253 of them, and the 3-byte mark
    // fills the limit.
    if (stored + size > kLabelValueBytes) {
      out.resize(fitsWithMark);
      out += kCutMark;
      return;
    }
    stored += size;
    if (replaced) {
      out += kReplacement;
    } else if (rune.value == '\\') {
      out += "\\\\";
    } else if (rune.value == '"') {
      out += "\\\"";
    } else if (rune.value == '\n') {
      out += "\\n";
    } else {
      out += character;
    }
    if (stored + kCutMark.size() <= kLabelValueBytes) fitsWithMark = out.size();
  }
}

std::string secondsText(Duration duration) { return fixedText(duration, 1'000'000'000, 9); }

Labels& Labels::add(std::string_view name, std::string_view value) {
  if (!inner_.empty()) inner_ += ',';
  inner_.append(name).append("=\"");
  appendLabelValue(inner_, value);
  inner_ += '"';
  return *this;
}

Result<void> addProbeSamples(const Outcome& outcome, Duration duration, const Labels& base, bool attempts,
                             const SampleAdder& add) {
  if (attempts) {
    for (auto each = outcome.attempts.begin(); each != outcome.attempts.end(); ++each) {
      const AttemptOutcome& attempt = *each;
      // A game tried at several query ports has a protocol's attempt more
      // than once: a series appears once, the first listed port's.
      if (std::any_of(outcome.attempts.begin(), each,
                      [&](const AttemptOutcome& other) { return other.Protocol == attempt.Protocol; })) {
        continue;
      }
      // A fresh copy for each attempt keeps one attempt's protocol label out of the next and
      // leaves base unchanged.
      Labels labels = base;
      labels.add("protocol", attempt.Protocol);
      if (auto done = add(ProbeFamily::AttemptUp, labels, attempt.Err ? "0" : "1"); !done.ok()) return done;
      if (auto done = add(ProbeFamily::AttemptLatency, labels, secondsText(attempt.Latency)); !done.ok()) return done;
    }
  }
  if (auto done = add(ProbeFamily::Success, base, outcome.detection.ok() ? "1" : "0"); !done.ok()) return done;
  if (auto done = add(ProbeFamily::Duration, base, secondsText(duration)); !done.ok()) return done;
  // The failed case must return here: the code below reads the detection's value, which only a
  // successful result has.
  if (!outcome.detection.ok()) {
    Labels failure = base;
    failure.add("reason", errorKindName(outcome.detection.error().kind()));
    return add(ProbeFamily::Failure, failure, "1");
  }
  const Detection& detection = outcome.detection.value();
  const Response& response = detection.response;
  Labels info = base;
  info.add("protocol", detection.protocol).add("version", response.Version().value_or(""));
  if (auto done = add(ProbeFamily::Info, info, "1"); !done.ok()) return done;
  Labels name = base;
  const std::optional<std::string> motd = MessageOfTheDay(detection);
  name.add("name", motd ? std::string_view(*motd) : std::string_view(response.Name));
  if (auto done = add(ProbeFamily::NameInfo, name, "1"); !done.ok()) return done;
  if (auto done = add(ProbeFamily::PlayersOnline, base, std::to_string(response.Players.Current)); !done.ok()) {
    return done;
  }
  if (auto done = add(ProbeFamily::PlayersMax, base, std::to_string(response.Players.Max)); !done.ok()) return done;
  return add(ProbeFamily::Latency, base, secondsText(outcome.latency));
}

Result<void> addInvalidSamples(const Labels& base, const SampleAdder& add) {
  if (auto done = add(ProbeFamily::Success, base, "0"); !done.ok()) return done;
  if (auto done = add(ProbeFamily::Duration, base, "0"); !done.ok()) return done;
  Labels failure = base;
  failure.add("reason", kInvalidReason);
  return add(ProbeFamily::Failure, failure, "1");
}

// ---- FamilyWriter -------------------------------------------------------------

struct FamilyWriter::Family {
  FamilySpec spec;
  std::string samples;  // those not yet in the file
  int file = -1;
  explicit Family(FamilySpec s) : spec(s) {}
  ~Family() {
    if (file >= 0) ::close(file);
  }
  // Takes the descriptor over and leaves -1 behind, so that the moved-from object's destructor
  // does not close a file still in use.
  Family(Family&& other) noexcept : spec(other.spec), samples(std::move(other.samples)), file(other.file) {
    other.file = -1;
  }
  Family(const Family&) = delete;
  Family& operator=(const Family&) = delete;
  Family& operator=(Family&&) = delete;
};

FamilyWriter::FamilyWriter(std::span<const FamilySpec> families, std::size_t memoryBytes) : memoryBytes_(memoryBytes) {
  families_.reserve(families.size());
  for (const FamilySpec& spec : families) families_.emplace_back(spec);
}

// Defined here because destroying the vector needs the complete Family, which the header only
// declares.
FamilyWriter::~FamilyWriter() = default;

// family is not checked against the number of families; the caller must pass a valid index.
Result<void> FamilyWriter::add(std::size_t family, const Labels& labels, std::string_view value) {
  std::string& samples = families_[family].samples;
  const std::size_t before = samples.size();
  samples.append(families_[family].spec.name).append(labels.text()).append(" ").append(value).append("\n");
  inMemory_ += samples.size() - before;
  // Checked after the append, so memory can pass the limit by one line. With kNoSpill the
  // comparison is never true.
  if (inMemory_ > memoryBytes_) return spill();
  return {};
}

Result<void> FamilyWriter::spill() {
  for (Family& family : families_) {
    if (family.samples.empty()) continue;
    if (family.file < 0) family.file = openTemporaryFile();
    if (family.file < 0) return Error("cannot make a temporary file: " + systemReason(errno));
    if (auto written = writeAll(family.file, family.samples); !written.ok()) {
      return Error("cannot write a temporary file: " + written.error().text());
    }
    family.samples.clear();
    // clear() alone would keep the capacity, and the memory would not shrink.
    family.samples.shrink_to_fit();
  }
  inMemory_ = 0;
  return {};
}

Result<void> FamilyWriter::finish(Output& out) {
  outputFailed_ = false;
  // Marks errors of the output alone, so outputFailed() can tell them from those of a temporary
  // file.
  const auto write = [&](std::string_view text) {
    auto written = out.write(text);
    if (!written.ok()) outputFailed_ = true;
    return written;
  };
  for (Family& family : families_) {
    std::string head;
    head.append("# HELP ").append(family.spec.name).append(" ").append(family.spec.help).append("\n");
    head.append("# TYPE ").append(family.spec.name).append(" ").append(family.spec.type).append("\n");
    if (auto written = write(head); !written.ok()) return written;
    if (family.file >= 0) {
      // Writing left the offset at the end of the file; without the seek nothing would be read
      // back.
      if (::lseek(family.file, 0, SEEK_SET) < 0) return Error("cannot read a temporary file: " + systemReason(errno));
      char chunk[64 * 1024];
      while (true) {
        const ssize_t got = ::read(family.file, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return Error("cannot read a temporary file: " + systemReason(errno));
        if (got == 0) break;
        if (auto written = write(std::string_view(chunk, static_cast<std::size_t>(got))); !written.ok()) return written;
      }
    }
    // The file holds the older lines and the string those added since the last spill, so this
    // order keeps the order of add.
    if (auto written = write(family.samples); !written.ok()) return written;
  }
  return {};
}

}  // namespace statprobe::cli
