// SPDX-License-Identifier: MIT
#include "common/prometheus.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/descriptors.h"
#include "statprobe/text.h"

namespace statprobe::cli {
namespace {

constexpr std::string_view kReplacement = "\xef\xbf\xbd";  // U+FFFD

// An unnamed file that is gone once closed.
int openTemporaryFile() {
  const char* directory = std::getenv("TMPDIR");
  std::string path = directory != nullptr && directory[0] != '\0' ? directory : "/tmp";
  const int fd = ::open(path.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  std::string name = path + "/statprobe-metrics.XXXXXX";
  const int named = ::mkostemp(name.data(), O_CLOEXEC);
  if (named >= 0) ::unlink(name.c_str());
  return named;
}

}  // namespace

std::string fixedText(Duration duration, int64_t scale, int digits) {
  const int64_t nanos = duration.count() < 0 ? 0 : duration.count();
  std::string text = std::to_string(nanos / scale);
  int64_t rest = nanos % scale;
  if (rest == 0) return text;
  std::string decimals(static_cast<std::size_t>(digits), '0');
  for (int i = digits - 1; i >= 0; --i, rest /= 10) decimals[static_cast<std::size_t>(i)] = static_cast<char>('0' + rest % 10);
  while (decimals.back() == '0') decimals.pop_back();
  return text + "." + decimals;
}

void appendLabelValue(std::string& out, std::string_view value) {
  appendValidUtf8(out, value, [](std::string& into, std::string_view run) {
    for (const char c : run) {
      if (c == '\\') {
        into += "\\\\";
      } else if (c == '"') {
        into += "\\\"";
      } else if (c == '\n') {
        into += "\\n";
      } else if ((c >= 0 && c < 0x20) || c == 0x7F) {
        into += kReplacement;
      } else {
        into += c;
      }
    }
  });
}

std::string secondsText(Duration duration) { return fixedText(duration, 1'000'000'000, 9); }

Labels& Labels::add(std::string_view name, std::string_view value) {
  if (!inner_.empty()) inner_ += ',';
  inner_.append(name).append("=\"");
  appendLabelValue(inner_, value);
  inner_ += '"';
  return *this;
}

Result<void> addAnswerSamples(const Detection& detection, Duration latency, const Labels& base,
                              const SampleAdder& add) {
  const Response& response = detection.response;
  Labels info = base;
  info.add("protocol", detection.protocol).add("name", response.Name);
  if (auto done = add(0, info, "1"); !done.ok()) return done;
  if (auto done = add(1, base, std::to_string(response.Players.Current)); !done.ok()) return done;
  if (auto done = add(2, base, std::to_string(response.Players.Max)); !done.ok()) return done;
  return add(3, base, secondsText(latency));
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
  Family(Family&& other) noexcept : spec(other.spec), samples(std::move(other.samples)), file(other.file) {
    other.file = -1;
  }
  Family(const Family&) = delete;
  Family& operator=(const Family&) = delete;
  Family& operator=(Family&&) = delete;
};

FamilyWriter::FamilyWriter(std::span<const FamilySpec> families) {
  families_.reserve(families.size());
  for (const FamilySpec& spec : families) families_.emplace_back(spec);
}

FamilyWriter::~FamilyWriter() = default;

Result<void> FamilyWriter::add(std::size_t family, const Labels& labels, std::string_view value) {
  std::string& samples = families_[family].samples;
  const std::size_t before = samples.size();
  samples.append(families_[family].spec.name).append(labels.text()).append(" ").append(value).append("\n");
  inMemory_ += samples.size() - before;
  if (inMemory_ > kMemoryBytes) return spill();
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
    family.samples.shrink_to_fit();
  }
  inMemory_ = 0;
  return {};
}

Result<void> FamilyWriter::finish(Output& out) {
  outputFailed_ = false;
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
    if (auto written = write(family.samples); !written.ok()) return written;
  }
  return {};
}

}  // namespace statprobe::cli
