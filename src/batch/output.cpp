// SPDX-License-Identifier: MIT
#include "batch/output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "statprobe/text.h"
#include "statprobe/report.h"

namespace statprobe::batch {
namespace {

// Most lines fit at once; a longer one is appended in pieces.
constexpr std::size_t kLineBuffer = 4096;

Result<void> writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return Error(systemReason(errno));
    if (written == 0) return Error(systemReason(EIO));
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

// A decimal fraction of a whole count: units of `scale` nanoseconds, with
// the remainder as up to `digits` decimals and no trailing zeros.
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

}  // namespace

Error failedWrite(const Error& reason) { return Error("failed to write the results: " + reason.text()); }

Result<void> DescriptorOutput::write(std::string_view text) { return writeAll(fd_, text); }

// ---- json -------------------------------------------------------------------

std::string millisecondsText(Duration duration) { return fixedText(duration, 1'000'000, 6); }

std::string jsonInvalidLine(std::string_view target, std::string_view why) {
  std::string line = "{\"Target\":";
  appendJsonString(line, target);
  line += ",\"Error\":";
  appendJsonString(line, why);
  line += "}\n";
  return line;
}

std::string jsonLine(const Outcome& outcome) {
  if (!outcome.detection.ok()) return jsonInvalidLine(outcome.target.Label, outcome.detection.error().text());
  const Detection& detection = outcome.detection.value();
  std::string line = "{\"Target\":";
  appendJsonString(line, outcome.target.Label);
  line += ',';
  ReportSink members(
      [&line](std::span<const char> bytes) -> Result<void> {
        line.append(bytes.data(), bytes.size());
        return {};
      },
      kLineBuffer);
  writeJsonMembers(results{detection.protocol, detection.response}, members);
  if (auto written = members.flush(); !written.ok()) return jsonInvalidLine(outcome.target.Label, written.error().text());
  line += ",\"Latency\":";
  line += millisecondsText(outcome.latency);
  line += "}\n";
  return line;
}

// ---- prometheus -------------------------------------------------------------

void appendLabelValue(std::string& out, std::string_view value) {
  appendValidUtf8(out, value, [](std::string& into, std::string_view run) {
    for (const char c : run) {
      if (c == '\\') {
        into += "\\\\";
      } else if (c == '"') {
        into += "\\\"";
      } else if (c == '\n') {
        into += "\\n";
      } else {
        into += c;
      }
    }
  });
}

std::string secondsText(Duration duration) { return fixedText(duration, 1'000'000'000, 9); }

namespace {

// An unnamed file that is gone once closed.
int openTemporaryFile() {
  const char* directory = std::getenv("TMPDIR");
  std::string path = directory != nullptr && directory[0] != '\0' ? directory : "/tmp";
  const int fd = ::open(path.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  std::string name = path + "/statprobe-batch.XXXXXX";
  const int named = ::mkostemp(name.data(), O_CLOEXEC);
  if (named >= 0) ::unlink(name.c_str());
  return named;
}

}  // namespace

struct PrometheusWriter::Family {
  std::string_view name;
  std::string_view help;
  std::string_view type;
  std::string samples;  // those not yet in the file
  int file = -1;
  ~Family() {
    if (file >= 0) ::close(file);
  }
  Family(std::string_view n, std::string_view h, std::string_view t) : name(n), help(h), type(t) {}
  Family(Family&& other) noexcept
      : name(other.name), help(other.help), type(other.type), samples(std::move(other.samples)), file(other.file) {
    other.file = -1;
  }
  Family(const Family&) = delete;
  Family& operator=(const Family&) = delete;
  Family& operator=(Family&&) = delete;
};

namespace {
enum FamilyIndex : std::size_t { kUp, kInfo, kOnline, kMax, kLatency, kInvalid };
}

PrometheusWriter::PrometheusWriter() {
  families_.reserve(6);
  families_.emplace_back("statprobe_up", "Whether the target answered a status query (1) or not (0).", "gauge");
  families_.emplace_back("statprobe_info", "The answering protocol and the server's name; always 1.", "gauge");
  families_.emplace_back("statprobe_players_online", "Players online, as the server reports them.", "gauge");
  families_.emplace_back("statprobe_players_max", "Player slots, as the server reports them.", "gauge");
  families_.emplace_back("statprobe_latency_seconds",
                         "Time of the winning attempt from its dial to its last reply.", "gauge");
  families_.emplace_back("statprobe_invalid_lines", "Input lines that were not valid targets.", "gauge");
}

PrometheusWriter::~PrometheusWriter() = default;

bool PrometheusWriter::seen(const std::string& target) { return !targets_.insert(target).second; }

Result<void> PrometheusWriter::append(std::size_t family, std::string_view labels, std::string_view value) {
  std::string& samples = families_[family].samples;
  const std::size_t before = samples.size();
  samples.append(families_[family].name).append(labels).append(" ").append(value).append("\n");
  inMemory_ += samples.size() - before;
  if (inMemory_ > kMemoryBytes) return spill();
  return {};
}

Result<void> PrometheusWriter::spill() {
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

Result<void> PrometheusWriter::add(const Outcome& outcome) {
  std::string target = "{target=\"";
  appendLabelValue(target, outcome.target.Label);
  target += "\"}";
  if (!outcome.detection.ok()) return append(kUp, target, "0");
  const Detection& detection = outcome.detection.value();
  const Response& response = detection.response;
  if (auto done = append(kUp, target, "1"); !done.ok()) return done;
  std::string info = target.substr(0, target.size() - 1);
  info += ",protocol=\"";
  appendLabelValue(info, detection.protocol);
  info += "\",name=\"";
  appendLabelValue(info, response.Name);
  info += "\"}";
  if (auto done = append(kInfo, info, "1"); !done.ok()) return done;
  if (auto done = append(kOnline, target, std::to_string(response.Players.Current)); !done.ok()) return done;
  if (auto done = append(kMax, target, std::to_string(response.Players.Max)); !done.ok()) return done;
  return append(kLatency, target, secondsText(outcome.latency));
}

Result<void> PrometheusWriter::addInvalid(std::string_view target) {
  ++invalidLines_;
  std::string labels = "{target=\"";
  appendLabelValue(labels, target);
  labels += "\"}";
  return append(kUp, labels, "0");
}

Result<void> PrometheusWriter::finish(Output& out) {
  families_[kInvalid].samples = std::string(families_[kInvalid].name) + " " + std::to_string(invalidLines_) + "\n";
  for (Family& family : families_) {
    std::string head;
    head.append("# HELP ").append(family.name).append(" ").append(family.help).append("\n");
    head.append("# TYPE ").append(family.name).append(" ").append(family.type).append("\n");
    if (auto written = out.write(head); !written.ok()) return failedWrite(written.error());
    if (family.file >= 0) {
      if (::lseek(family.file, 0, SEEK_SET) < 0) return Error("cannot read a temporary file: " + systemReason(errno));
      char chunk[64 * 1024];
      while (true) {
        const ssize_t got = ::read(family.file, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return Error("cannot read a temporary file: " + systemReason(errno));
        if (got == 0) break;
        if (auto written = out.write(std::string_view(chunk, static_cast<std::size_t>(got))); !written.ok()) {
          return failedWrite(written.error());
        }
      }
    }
    if (auto written = out.write(family.samples); !written.ok()) return failedWrite(written.error());
  }
  return {};
}

}  // namespace statprobe::batch
