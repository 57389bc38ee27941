// SPDX-License-Identifier: MIT
#include "exporter/self_metrics.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>
#include <sstream>
#include <string>
#include <vector>

#include "exporter/build_info.h"

namespace statprobe::exporter {
namespace {

// A whole small file of /proc, or empty.
std::string readProcFile(const char* path) {
  std::string text;
  // A file that cannot be opened reads as empty, which the callers turn into missing fields or 0,
  // so /metrics still answers.
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char chunk[4096];
  // Reads until the end instead of asking for the size first, because files in /proc report a size
  // of 0. A read error also ends the loop, and what came before it is returned.
  while (true) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got <= 0) break;
    text.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return text;
}

// The fields of /proc/self/stat after the command name, which may itself
// hold spaces and parentheses: field 3 (state) is the first.
std::vector<std::string> statFields() {
  const std::string stat = readProcFile("/proc/self/stat");
  std::vector<std::string> fields;
  // The last ")" ends the command name even when the name holds one itself: "42 (a) b) S 1" leaves
  // "S 1", so fields[0] is "S".
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return fields;
  std::istringstream rest(stat.substr(close + 1));
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

// Takes the manual's field numbers so that callers need no offsets: 14 reads fields[11]. A field
// that is absent, as all are when the file could not be read, counts as 0.
double fieldNumber(const std::vector<std::string>& fields, std::size_t number) {
  // number is the field's number in proc(5); fields[0] is field 3.
  if (number < 3 || number - 3 >= fields.size()) return 0;
  return std::strtod(fields[number - 3].c_str(), nullptr);
}

double bootTimeSeconds() {
  const std::string stat = readProcFile("/proc/stat");
  // The line feed in the pattern ties the match to the start of a line. The pattern is 7
  // characters long, so the number begins at at + 7. A result of 0 means unknown, and
  // processFamilies then uses its fallback.
  const auto at = stat.find("\nbtime ");
  if (at == std::string::npos) return 0;
  return std::strtod(stat.c_str() + at + 7, nullptr);
}

// Counts the entries of /proc/self/fd, leaving out "." and "..". Opening the directory takes a
// descriptor of its own, which is listed too: with 0, 1 and 2 open there are 4 entries, and the
// result is 3. Returns 0 when the directory cannot be opened.
double openDescriptors() {
  DIR* directory = ::opendir("/proc/self/fd");
  if (directory == nullptr) return 0;
  double count = 0;
  while (const dirent* entry = ::readdir(directory)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(directory);
  return count - 1;  // the directory's own descriptor
}

// Makes a family of one sample without labels. Despite the name it serves counters too: the value
// must go into the member that matches type, because the serializer reads that one.
prometheus::MetricFamily gaugeFamily(std::string name, std::string help, prometheus::MetricType type, double value) {
  prometheus::MetricFamily family;
  family.name = std::move(name);
  family.help = std::move(help);
  family.type = type;
  prometheus::ClientMetric metric;
  if (type == prometheus::MetricType::Counter) {
    metric.counter.value = value;
  } else {
    metric.gauge.value = value;
  }
  family.metric.push_back(metric);
  return family;
}

// startedAt: the wall clock when the metrics were set up, for when
// /proc/stat is hidden (systemd's ProcSubset=pid).
std::vector<prometheus::MetricFamily> processFamilies(double startedAt) {
  using prometheus::MetricType;
  // Read once, so the CPU time, memory and start time below come from the same moment.
  const std::vector<std::string> fields = statFields();
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double pageBytes = static_cast<double>(::sysconf(_SC_PAGESIZE));
  rlimit limit{};
  // The soft limit, the one the kernel enforces; 0 when it cannot be read.
  const double maxFds = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? static_cast<double>(limit.rlim_cur) : 0;
  std::vector<prometheus::MetricFamily> families;
  // The kernel counts CPU time in clock ticks: 250 user and 50 system ticks at 100 a second make 3
  // seconds.
  families.push_back(gaugeFamily("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                                 MetricType::Counter, (fieldNumber(fields, 14) + fieldNumber(fields, 15)) / ticks));
  families.push_back(gaugeFamily("process_open_fds", "Number of open file descriptors.", MetricType::Gauge,
                                 openDescriptors()));
  families.push_back(gaugeFamily("process_max_fds", "Maximum number of open file descriptors.", MetricType::Gauge,
                                 maxFds));
  families.push_back(gaugeFamily("process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::Gauge,
                                 fieldNumber(fields, 23)));
  // Field 24 counts pages, unlike field 23 above, which is in bytes already: 1000 pages of 4096
  // bytes are 4096000.
  families.push_back(gaugeFamily("process_resident_memory_bytes", "Resident memory size in bytes.",
                                 MetricType::Gauge, fieldNumber(fields, 24) * pageBytes));
  const double boot = bootTimeSeconds();
  // Field 22 is in ticks after boot: a boot at 1700000000 and 5000 ticks at 100 a second give
  // 1700000050. Without a boot time, the moment the metrics were set up stands in.
  families.push_back(gaugeFamily("process_start_time_seconds",
                                 "Start time of the process since unix epoch in seconds.", MetricType::Gauge,
                                 boot > 0 ? boot + fieldNumber(fields, 22) / ticks : startedAt));
  return families;
}

}  // namespace

// The constructor and rejected() both take their label from here, so they reach the same counter.
// A changed name starts a new time series for whoever scrapes it.
std::string_view rejectionName(Rejection why) {
  switch (why) {
    case Rejection::BadRequest:
      return "bad_request";
    case Rejection::Forbidden:
      return "forbidden";
    case Rejection::Busy:
      return "busy";
    case Rejection::NotFound:
      return "not_found";
    case Rejection::MethodNotAllowed:
      return "method_not_allowed";
    case Rejection::TooLarge:
      return "header_too_large";
    case Rejection::RequestTimeout:
      return "request_timeout";
    case Rejection::Connections:
      return "connection_limit";
    case Rejection::ClientGone:
      return "client_gone";
  }
  // Reached only by a value that is none of the enumerators.
  return "other";
}

// Registers each family once and keeps plain pointers to the metrics. The registry owns what they
// point to, so they are valid as long as registry_ is held.
SelfMetrics::SelfMetrics()
    : registry_(std::make_shared<prometheus::Registry>()),
      startedAt_(std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count()) {
  auto& probes = prometheus::BuildCounter()
                     .Name("statprobe_exporter_probes_total")
                     .Help("Probes run, by result: success (a protocol answered) or failure.")
                     .Register(*registry_);
  // Both results are added now, so they are exported as 0 before the first probe ends.
  success_ = &probes.Add({{"result", "success"}});
  failure_ = &probes.Add({{"result", "failure"}});
  inFlight_ = &prometheus::BuildGauge()
                   .Name("statprobe_exporter_probes_in_flight")
                   .Help("Probes running now.")
                   .Register(*registry_)
                   .Add({});
  waiting_ = &prometheus::BuildGauge()
                  .Name("statprobe_exporter_probes_waiting")
                  .Help("Probe requests waiting for a free probe slot.")
                  .Register(*registry_)
                  .Add({});
  // The boundaries are upper limits in seconds, from 1 ms to 10 s, and must ascend. The exported
  // buckets are cumulative: a probe of 0.03 s counts in the 0.05 bucket and in every larger one.
  duration_ = &prometheus::BuildHistogram()
                   .Name("statprobe_exporter_probe_duration_seconds")
                   .Help("How long probes took, from the request to the answer.")
                   .Register(*registry_)
                   .Add({}, prometheus::Histogram::BucketBoundaries{0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                                    0.25, 0.5, 1, 2.5, 5, 10});
  rejected_ = &prometheus::BuildCounter()
                   .Name("statprobe_exporter_rejected_requests_total")
                   .Help("Requests answered without a probe, or connections closed unanswered, by reason.")
                   .Register(*registry_);
  const BuildInfo& build = buildInfo();
  // No pointer is kept, since the value is set here once and does not change; the facts are in the
  // labels.
  prometheus::BuildGauge()
      .Name("statprobe_exporter_build_info")
      .Help("The exporter's version, the git revision it was built from and its compiler; always 1.")
      .Register(*registry_)
      .Add({{"version", std::string(build.version)},
            {"revision", std::string(build.revision)},
            {"compiler", std::string(build.compiler)}})
      .Set(1);
  // Creates a counter at 0 for each reason. A new Rejection belongs in this list as well as in
  // rejectionName, or its series appears only with its first rejection.
  for (const Rejection why : {Rejection::BadRequest, Rejection::Forbidden, Rejection::Busy, Rejection::NotFound,
                              Rejection::MethodNotAllowed, Rejection::TooLarge, Rejection::RequestTimeout,
                              Rejection::Connections, Rejection::ClientGone}) {
    rejected_->Add({{"reason", std::string(rejectionName(why))}});
  }
}

SelfMetrics::~SelfMetrics() = default;

// Each call needs exactly one probeEnded or probeCancelled after it, or the in-flight gauge
// drifts; Server::probeWork takes one or the other.
void SelfMetrics::probeStarted() { inFlight_->Increment(); }

void SelfMetrics::probeEnded(bool success, Duration duration) {
  inFlight_->Decrement();
  (success ? success_ : failure_)->Increment();
  // Converted to fractional seconds, the unit of the bucket boundaries.
  duration_->Observe(std::chrono::duration<double>(duration).count());
}

void SelfMetrics::probeCancelled() {
  inFlight_->Decrement();
  // Neither the results nor the durations are touched, so a client that leaves does not distort
  // them.
  rejected(Rejection::ClientGone);
}

// Sets the whole length of the line instead of adding to it, so the caller passes the current
// count after every change.
void SelfMetrics::waiting(std::size_t count) { waiting_->Set(static_cast<double>(count)); }

// Add with labels that already exist returns the existing counter, so this raises the one the
// constructor made.
void SelfMetrics::rejected(Rejection why) { rejected_->Add({{"reason", std::string(rejectionName(why))}}).Increment(); }

std::string SelfMetrics::text() const {
  // Collect takes a snapshot of the registry; the process families are not registered but read
  // from /proc anew on each call and appended.
  std::vector<prometheus::MetricFamily> families = registry_->Collect();
  for (auto& family : processFamilies(startedAt_)) families.push_back(std::move(family));
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, families);
  return out.str();
}

}  // namespace statprobe::exporter
