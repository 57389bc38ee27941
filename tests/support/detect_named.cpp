// SPDX-License-Identifier: MIT
// detect_named: one detection through DetectMany with the protocols named,
// for the checks against real peers (scripts/interop.sh), which need the
// protocols the single command does not try.
//
//   detect_named PROTOCOL[,PROTOCOL...] HOST PORT [TIMEOUT_MS] [rules]
//
// Prints the report's members and the MOTD as one JSON object, or
// "failed to query: " and the reason on standard error with status 2.
#include <statprobe/report.h>
#include <statprobe/statprobe.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

// Runs one detection from the command line and prints its result as JSON. The arguments fill the
// options and a single target, which the first callback gives to DetectMany. The second callback
// receives the outcome, builds the whole object in one string and prints it. The exit status
// starts at 2 and becomes 0 only once a result has been printed, so a run that yields no outcome
// also counts as failed.
int main(int argc, char** argv) {
  if (argc < 4) {
    std::fputs("usage: detect_named PROTOCOL[,PROTOCOL...] HOST PORT [TIMEOUT_MS] [rules]\n", stderr);
    return 2;
  }
  statprobe::ManyOptions options;
  // Cuts the list at each comma: "a,b" gives "a", then "b". A trailing comma adds nothing, while a
  // leading one adds an empty name.
  for (std::string_view names = argv[1]; !names.empty();) {
    const auto comma = names.find(',');
    options.Protocols.emplace_back(names.substr(0, comma));
    names = comma == std::string_view::npos ? std::string_view() : names.substr(comma + 1);
  }
  options.Timeout = std::chrono::milliseconds(argc > 4 ? std::strtol(argv[4], nullptr, 10) : 2000);
  // Rules are read only from the fifth argument, so TIMEOUT_MS has to be given to ask for them.
  options.Rules = argc > 5 && std::string_view(argv[5]) == "rules";
  std::optional<statprobe::Target> target = statprobe::Target{
      .IP = argv[2], .Port = static_cast<uint16_t>(std::strtoul(argv[3], nullptr, 10)), .Label = {}};

  int status = 2;
  // The exchange hands over the target once and leaves nullopt, which later calls return.
  const auto ran = statprobe::DetectMany([&] { return std::exchange(target, std::nullopt); },
                                         [&](statprobe::Outcome&& outcome) {
                                           if (!outcome.detection.ok()) {
                                             std::fprintf(stderr, "failed to query: %s\n",
                                                          outcome.detection.error().text().c_str());
                                             return;
                                           }
                                           const auto& found = outcome.detection.value();
                                           std::string line = "{";
                                           statprobe::ReportSink sink([&](std::span<const char> bytes) {
                                             line.append(bytes.data(), bytes.size());
                                             return statprobe::Result<void>();
                                           });
                                           // The members come without braces, so MOTD can join the
                                           // same object; the flush has to precede it to keep the
                                           // text in order.
                                           statprobe::writeJsonMembers({found.protocol, found.response}, sink);
                                           (void)sink.flush();
                                           line += ",\"MOTD\":";
                                           if (const auto motd = statprobe::MessageOfTheDay(found)) {
                                             statprobe::appendJsonString(line, *motd);
                                           } else {
                                             line += "null";
                                           }
                                           std::printf("%s}\n", line.c_str());
                                           status = 0;
                                         },
                                         options);
  // A failure of the run itself, apart from the failed detection reported in the callback.
  if (!ran.ok()) {
    std::fprintf(stderr, "failed to query: %s\n", ran.error().text().c_str());
    return 2;
  }
  return status;
}
