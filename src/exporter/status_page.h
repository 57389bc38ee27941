// SPDX-License-Identifier: MIT
// The exporter's status page at /: its build and options, a form that
// probes a target (GET /probe with debug=true), and the last kKept probes,
// newest first, each with a link to its log (/log?id=N), which the history
// keeps for as long as it keeps the probe.
//
// The page needs no script and loads nothing from elsewhere: every answer
// carries kContentSecurityPolicy, which allows no script, no frame, no
// image or font or connection anywhere, and only the page's own inline
// style, and forms that go to the exporter itself. Every text that came
// from a client or a server (a target, an answer's name, a reason) is
// HTML-escaped, its control bytes and invalid UTF-8 shown escaped, and cut
// to kTextLimit bytes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "exporter/log.h"
#include "exporter/options.h"
#include "exporter/probe_log.h"
#include "exporter/ring.h"
#include "statprobe/api/structs.h"

namespace statprobe::exporter {

// Why these: the page has inline style and nothing else, so 'none' for
// everything (no script can run even if escaping failed somewhere: no
// inline script, no script source), style-src 'unsafe-inline' for its one
// <style> block (a style can fetch nothing: img-src and font-src are
// 'none' too), form-action 'self' for its form, base-uri 'none' so no
// injected <base> moves its relative links, and frame-ancestors 'none' so
// no other site frames it.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; base-uri 'none'; frame-ancestors 'none'";

struct ProbeRecord {
  uint64_t id = 0;
  std::chrono::system_clock::time_point when{};
  std::string target;    // as given
  bool success = false;
  std::string protocol;  // the answer's protocol, or the one whose error it is; may be empty
  std::string name;      // the answer's name; empty on failure
  std::string reason;    // the failure's class ("timeout", "invalid", …); empty on success
  Duration duration{};
  std::shared_ptr<const ProbeLog> log;  // bounded; written out only when read
};

class ProbeHistory {
 public:
  static constexpr std::size_t kKept = 100;
  static constexpr std::size_t kTextLimit = 256;

  ProbeHistory() : records_(kKept) {}

  // Keeps it (its texts cut to kTextLimit, its id the next from 1),
  // dropping the oldest beyond kKept; the record as kept, valid until the
  // next add.
  const ProbeRecord& add(ProbeRecord record);
  // The probe with that id, while it is kept; null once dropped.
  const ProbeRecord* find(uint64_t id) const;
  const Ring<ProbeRecord>& records() const { return records_; }

 private:
  Ring<ProbeRecord> records_;
  uint64_t lastId_ = 0;
};

// The probe's line in the log: at warn when it failed (target, protocol,
// reason, duration and the error), at debug when it answered.
void logProbe(const Logger& logger, const ProbeRecord& record, std::string_view error);

// The text HTML-escaped (& < > " '), with control bytes shown as \xHH and
// each byte that does not begin valid UTF-8 as U+FFFD.
void appendHtml(std::string& out, std::string_view text);

// The whole page. listening: where the exporter listens.
std::string statusPage(const Options& options, std::string_view listening, const ProbeHistory& history);

}  // namespace statprobe::exporter
