// SPDX-License-Identifier: MIT
#include "exporter/status_page.h"

#include <cstdio>
#include <ctime>
#include <vector>

#include "exporter/build_info.h"
#include "exporter/probe_log.h"
#include "internal/text.h"

namespace statprobe::exporter {
namespace {

// Keeps recent probe results as numbered records, logs single probes, and renders the kept ones
// with the build and the options as one HTML page. A record enters through add, which numbers it
// and cuts its texts before the ring takes it; find and statusPage read from that ring. The page
// is one growing string to which the small helpers append in document order, so a tag opened by
// one append relies on a later one to close it. Texts from outside reach the page through
// appendHtml, while fixed markup and numbers are appended directly.
void cutInPlace(std::string& text) {
  const std::size_t kept = cutText(text, ProbeHistory::kTextLimit).size();
  // The mark is added only after a real cut, so a text within the limit stays byte for byte as it
  // came.
  if (kept == text.size()) return;
  text.resize(kept);
  text += "…";
}

std::string utcText(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  // Six ints of at most 11 characters, five separators and the final NUL make 72 bytes, so any
  // date fits. tm_year counts from 1900 and tm_mon from 0: 124 and 0 print as 2024-01.
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                utc.tm_hour, utc.tm_min, utc.tm_sec);
  return text;
}

// Converts to fractional milliseconds before printing, so a short probe does not round down to
// nothing: 840 microseconds read "0.8 ms".
std::string millisText(Duration duration) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f ms", std::chrono::duration<double, std::milli>(duration).count());
  return text;
}

// Markup passed in here would show as literal tags, which is why statusPage writes the cells
// holding a span or a link by hand.
void cell(std::string& out, std::string_view text) {
  out += "<td>";
  appendHtml(out, text);
  out += "</td>";
}

void row(std::string& out, std::string_view name, std::string_view value) {
  out += "<tr><th>";
  appendHtml(out, name);
  out += "</th>";
  cell(out, value);
  out += "</tr>\n";
}

// Leaves body and html open for statusPage to close. The links and the form's action are relative,
// so they follow the path the page is served under.
constexpr std::string_view kHead =
    "<!DOCTYPE html>\n"
    "<html lang=\"en\">\n"
    "<head><meta charset=\"utf-8\"><title>statprobe exporter</title>\n"
    "<style>body{font-family:sans-serif;margin:1em 2em}table{border-collapse:collapse}"
    "th,td{border:1px solid #bbb;padding:2px 8px;text-align:left;vertical-align:top}"
    ".failed{color:#a00}.answered{color:#060}</style></head>\n"
    "<body>\n"
    "<h1>statprobe exporter</h1>\n"
    "<p>Asks game servers which status protocol they speak, for Prometheus.</p>\n"
    "<ul>\n"
    "<li><a href=\"probe?target=127.0.0.1:25565\">/probe?target=HOST[:PORT]</a>: one probe, its metrics "
    "(add <code>&amp;debug=true</code> for its log)</li>\n"
    "<li><a href=\"metrics\">/metrics</a>: the exporter's own metrics</li>\n"
    "<li><a href=\"-/healthy\">/-/healthy</a>: whether it serves</li>\n"
    "</ul>\n"
    "<h2>Probe a target</h2>\n"
    "<form action=\"probe\" method=\"get\">\n"
    "<label>Target <input name=\"target\" id=\"target\" required placeholder=\"HOST[:PORT]\"></label>\n"
    "<input type=\"hidden\" name=\"debug\" value=\"true\">\n"
    "<button type=\"submit\">Probe</button>\n"
    "</form>\n";

}  // namespace

// Each push takes exactly one new id, which is what lets find compute a record's place instead of
// searching. The first id is 1, so 0 never names a probe.
const ProbeRecord& ProbeHistory::add(ProbeRecord record) {
  record.id = ++lastId_;
  cutInPlace(record.target);
  cutInPlace(record.protocol);
  cutInPlace(record.name);
  cutInPlace(record.reason);
  records_.push(std::move(record));
  return records_.newest(0);
}

const ProbeRecord* ProbeHistory::find(uint64_t id) const {
  // Ids are consecutive, newest last: the one asked for is at a known place.
  if (id == 0 || id > lastId_ || lastId_ - id >= records_.size()) return nullptr;
  // With lastId_ at 250 and 100 records kept, id 151 is newest(99), the oldest, while id 150 gives
  // 100 and was refused above. Testing id against lastId_ first keeps the unsigned subtraction
  // from wrapping.
  return &records_.newest(static_cast<std::size_t>(lastId_ - id));
}

void logProbe(const Logger& logger, const ProbeRecord& record, std::string_view error) {
  const LogLevel level = record.success ? LogLevel::Debug : LogLevel::Warn;
  // Leaves before any formatting, so answered probes cost little when debug lines are off.
  if (!logger.enabled(level)) return;
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.6fs", std::chrono::duration<double>(record.duration).count());
  std::vector<LogField> fields{{"msg", record.success ? "probe answered" : "probe failed"},
                               {"target", record.target},
                               {"protocol", record.protocol}};
  if (record.success) {
    fields.push_back({"name", record.name});
  } else {
    fields.push_back({"reason", record.reason});
  }
  fields.push_back({"duration", seconds});
  if (!record.success) fields.push_back({"error", error});
  logger.log(level, fields);
}

// The callback receives the valid runs and looks at single bytes, which works because the bytes of
// a multi-byte character never equal an ASCII one. Both quote characters are escaped too, so the
// result also fits inside a quoted attribute.
void appendHtml(std::string& out, std::string_view text) {
  appendValidUtf8(out, text, [](std::string& to, std::string_view run) {
    for (const char c : run) {
      switch (c) {
        case '&':
          to += "&amp;";
          break;
        case '<':
          to += "&lt;";
          break;
        case '>':
          to += "&gt;";
          break;
        case '"':
          to += "&quot;";
          break;
        case '\'':
          to += "&#39;";
          break;
        default:
          // The cast matters where char is signed: the byte 0xC3 would be -61, count as below 0x20
          // and break up a valid character. A newline becomes the four visible characters \x0a.
          if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(c));
            to += escaped;
          } else {
            to.push_back(c);
          }
      }
    }
  });
}

std::string statusPage(const Options& options, std::string_view listening, const ProbeHistory& history) {
  std::string page(kHead);
  const auto& records = history.records();
  page += "<h2>Recent probes</h2>\n";
  if (records.size() == 0) {
    page += "<p>No probe yet.</p>\n";
  } else {
    // Names how many probes the ring can hold, not how many rows follow.
    page += "<p>The last " + std::to_string(records.capacity()) + ", newest first.</p>\n";
    page += "<table id=\"probes\">\n<tr><th>Time (UTC)</th><th>Target</th><th>Result</th><th>Reason</th>"
            "<th>Duration</th><th>Log</th></tr>\n";
    for (std::size_t i = 0; i < records.size(); ++i) {
      const ProbeRecord& record = records.newest(i);
      page += record.success ? "<tr class=\"answered\">" : "<tr class=\"failed\">";
      cell(page, utcText(record.when));
      cell(page, record.target);
      std::string result = record.success ? "answered" : "failed";
      if (!record.protocol.empty()) result += " (" + record.protocol + ")";
      // Built by hand because the name sits in a span, whose tags cell would escape; the texts
      // around it still go through appendHtml.
      page += "<td>";
      appendHtml(page, result);
      if (record.success && !record.name.empty()) {
        page += ": <span class=\"name\">";
        appendHtml(page, record.name);
        page += "</span>";
      }
      page += "</td>";
      cell(page, record.reason);
      cell(page, millisText(record.duration));
      page += "<td><a href=\"log?id=" + std::to_string(record.id) + "\">log</a></td></tr>\n";
    }
    page += "</table>\n";
  }
  const BuildInfo& build = buildInfo();
  page += "<h2>Build</h2>\n<table>\n";
  row(page, "version", build.version);
  row(page, "revision", build.revision);
  row(page, "compiler", build.compiler);
  page += "</table>\n<h2>Options</h2>\n<table>\n";
  row(page, "-listen", listening);
  row(page, "-timeout", std::to_string(options.timeoutMillis) + " ms");
  row(page, "-parallel", std::to_string(options.parallel));
  row(page, "-connections", std::to_string(options.connections));
  // A string made by the conditional lives until row returns, so the view passed to it stays
  // valid.
  row(page, "-allow", options.allow.everything() ? "every address" : options.allowText);
  row(page, "-dns", options.dns.empty() ? "the system's resolver configuration" : options.dns.given);
  row(page, "-scrape-margin", std::to_string(options.scrapeMarginMillis) + " ms");
  row(page, "-log.level", logLevelName(options.logLevel));
  page += "</table>\n</body>\n</html>\n";
  return page;
}

}  // namespace statprobe::exporter
