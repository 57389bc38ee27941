// SPDX-License-Identifier: MIT
// detect_many: runs statprobe::DetectMany over the HOST:PORT lines of a file
// and prints one JSON line that counts what came back, for the benchmark.
//
//   detect_many [-parallel N] [-timeout MS] [-finish-early 1|0] [-retries N]
//               [-dns IP:PORT] [-rss-after N,N...] FILE
//
// A line is HOST:PORT, [IPv6]:PORT or a HOST alone; blank lines and lines
// starting with # are skipped. The summary counts answers by protocol and
// server name, errors by text (the most frequent few), and with -rss-after
// the resident memory once that many results were in.
#include <statprobe/statprobe.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

// Feeds targets from a file to the library's DetectMany one line at a time and sums up the
// outcomes. main turns the arguments into Settings, then hands DetectMany two callbacks: one pulls
// the next usable line through targetOf, the other passes each outcome to the Tally. Both refer to
// locals of main, which must stay alive until DetectMany returns. Only then is the Tally printed,
// on standard output, while usage and file errors go to standard error.
struct Settings {
  statprobe::ManyOptions many;
  std::vector<std::size_t> rssAfter;
  std::string file;
};

int usage() {
  std::fputs("usage: detect_many [-parallel N] [-timeout MS] [-finish-early 1|0] [-retries N] [-dns IP:PORT] "
             "[-rss-after N,N...] FILE\n",
             stderr);
  return 2;
}

std::optional<Settings> parse(int argc, char** argv) {
  Settings settings;
  settings.many.Timeout = std::chrono::milliseconds(1000);
  for (int i = 1; i < argc; ++i) {
    const std::string_view option = argv[i];
    // The empty test comes first so that option[0] is there to read. An empty argument passes as a
    // file name but leaves file empty, so the check after the loop refuses it.
    if (option.empty() || option[0] != '-') {
      if (!settings.file.empty()) return std::nullopt;
      settings.file = argv[i];
      continue;
    }
    if (i + 1 >= argc) return std::nullopt;
    const std::string value = argv[++i];
    if (option == "-parallel") {
      settings.many.Parallel = std::strtoul(value.c_str(), nullptr, 10);
      // strtoul gives 0 for text without a leading number, so this refuses such text as well as a
      // plain 0.
      if (settings.many.Parallel == 0) return std::nullopt;
    } else if (option == "-timeout") {
      settings.many.Timeout = std::chrono::milliseconds(std::strtol(value.c_str(), nullptr, 10));
    } else if (option == "-finish-early") {
      settings.many.FinishEarly = value != "0";
    } else if (option == "-retries") {
      settings.many.Retries = static_cast<unsigned>(std::strtoul(value.c_str(), nullptr, 10));
    } else if (option == "-dns") {
      settings.many.DnsServer = value;
    } else if (option == "-rss-after") {
      std::istringstream list(value);
      for (std::string count; std::getline(list, count, ',');) {
        settings.rssAfter.push_back(std::strtoul(count.c_str(), nullptr, 10));
      }
    } else {
      return std::nullopt;
    }
  }
  if (settings.file.empty()) return std::nullopt;
  return settings;
}

// An empty result means a line to skip, not the end of the input: the loop in main goes on to the
// next line.
std::optional<statprobe::Target> targetOf(std::string_view line) {
  const auto first = line.find_first_not_of(" \t\r");
  if (first == std::string_view::npos || line[first] == '#') return std::nullopt;
  line = line.substr(first, line.find_last_not_of(" \t\r") + 1 - first);
  statprobe::Target target;
  target.Label = std::string(line);
  const auto colon = line.rfind(':');
  const bool bareIpv6 = line.front() == '[' && line.back() == ']';
  // A host with a port has just one colon or starts with a bracket: localhost:25565 splits at its
  // colon, [::1]:25565 at the last one, with the brackets kept in IP. [::1], ::1 and a name
  // without a colon are taken whole, and Port keeps its default.
  if (colon == std::string_view::npos || bareIpv6 || (line.find(':') != colon && line.front() != '[')) {
    target.IP = std::string(line);
    return target;
  }
  target.IP = std::string(line.substr(0, colon));
  target.Port = static_cast<uint16_t>(std::strtoul(std::string(line.substr(colon + 1)).c_str(), nullptr, 10));
  return target;
}

// Gives -1 when the file cannot be read or has no such line, and that value reaches the summary as
// it is.
long residentKilobytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// JSON string text for the summary: the names and errors are the library's
// already-escaped texts or demo names, so only the characters JSON reserves matter here.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    // Where char is signed, UTF-8 bytes from 0x80 up are negative and would pass the
    // control-character test below; as unsigned they are copied unchanged.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", byte);
      out += escape;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

struct Tally {
  std::size_t targets = 0;
  std::size_t answered = 0;
  std::map<std::string, std::size_t> answers;  // "protocol/name"
  std::map<std::string, std::size_t> errors;
  std::vector<std::pair<std::size_t, long>> rss;

  void add(const statprobe::Outcome& outcome, const std::vector<std::size_t>& rssAfter) {
    ++targets;
    if (outcome.detection.ok()) {
      ++answered;
      const statprobe::Detection& found = outcome.detection.value();
      ++answers[found.protocol + "/" + found.response.Name];
    } else {
      ++errors[outcome.detection.error().text()];
    }
    // targets already includes this outcome, so 1000 samples memory right after the thousandth
    // one. A count listed twice gives one sample; 0, or more than the number of outcomes, gives
    // none.
    if (std::find(rssAfter.begin(), rssAfter.end(), targets) != rssAfter.end()) {
      rss.emplace_back(targets, residentKilobytes());
    }
  }

  std::string json(const statprobe::Result<void>& run, double seconds) const {
    std::string out = "{\"targets\":" + std::to_string(targets) + ",\"answered\":" + std::to_string(answered) +
                      ",\"seconds\":" + std::to_string(seconds) + ",\"run\":" +
                      (run.ok() ? std::string("null") : quoted(run.error().text())) + ",\"answers\":{";
    const char* comma = "";
    for (const auto& [key, count] : answers) {
      out += comma + quoted(key) + ":" + std::to_string(count);
      comma = ",";
    }
    out += "},\"errors\":{";
    std::vector<std::pair<std::size_t, std::string>> frequent;
    for (const auto& [text, count] : errors) frequent.emplace_back(count, text);
    // Sorting through reverse iterators puts the largest count first and equal counts in
    // descending order of text: (2,a), (7,b), (2,c) becomes b, c, a.
    std::sort(frequent.rbegin(), frequent.rend());
    // The texts past five are dropped, so the printed counts may add up to less than targets minus
    // answered.
    if (frequent.size() > 5) frequent.resize(5);
    comma = "";
    for (const auto& [count, text] : frequent) {
      out += comma + quoted(text) + ":" + std::to_string(count);
      comma = ",";
    }
    out += "},\"rss_kb_after\":{";
    comma = "";
    for (const auto& [count, kilobytes] : rss) {
      out += comma + quoted(std::to_string(count)) + ":" + std::to_string(kilobytes);
      comma = ",";
    }
    return out + "}}";
  }
};

}  // namespace

int main(int argc, char** argv) {
  const auto settings = parse(argc, argv);
  if (!settings) return usage();
  std::ifstream input(settings->file);
  if (!input) {
    std::fprintf(stderr, "detect_many: cannot read %s\n", settings->file.c_str());
    return 2;
  }
  const statprobe::TargetSource next = [&input]() -> std::optional<statprobe::Target> {
    for (std::string line; std::getline(input, line);) {
      if (auto target = targetOf(line)) return target;
    }
    return std::nullopt;
  };
  Tally tally;
  const statprobe::OutcomeSink done = [&](statprobe::Outcome&& outcome) { tally.add(outcome, settings->rssAfter); };

  const auto start = std::chrono::steady_clock::now();
  const statprobe::Result<void> run = statprobe::DetectMany(next, done, settings->many);
  // The time includes reading and parsing the file, since next runs inside DetectMany.
  const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
  std::printf("%s\n", tally.json(run, seconds.count()).c_str());
  // Targets that failed do not change the status; only the run's own error gives 1.
  return run.ok() ? 0 : 1;
}
