// SPDX-License-Identifier: MIT
// The story of one probe, as /probe?debug=true answers it and the status
// page keeps it: one line per step of the detection (internal/trace.h) and
// of the exporter's own part (the target's check, -allow's lookup), each
// with its time since the probe arrived.
//
// Bounded however the server behaves: at most kLineLimit steps are kept,
// and their texts (an address, an error) take at most kByteLimit bytes; of
// the bytes sent or received only the first kPreviewBytes are kept. A step
// is kept as it came and written out only when the log is read, so a probe
// whose log nobody reads pays for little more than the copies. The text is
// at most kByteLimit bytes too, each line at most kLineBytes (cut on a
// character boundary); what does not fit is counted, and the text ends
// with "… N more lines". Every text from a server or a client is escaped
// as messages escape it, so the log holds no control byte.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/loop.h"
#include "internal/trace.h"
#include "statprobe/api/structs.h"
#include "statprobe/result.h"

namespace statprobe::exporter {

class ProbeLog final : public internal::TraceSink {
 public:
  static constexpr std::size_t kLineLimit = 64;
  static constexpr std::size_t kByteLimit = 8 * 1024;
  static constexpr std::size_t kLineBytes = 512;
  static constexpr std::size_t kPreviewBytes = 32;

  explicit ProbeLog(internal::Clock::time_point start);

  void Record(const internal::TraceEvent& event) override;
  // A step of the exporter's own, at now.
  void Note(std::string_view text);

  // The protocol the detection chose (the answer's, or the one whose error
  // it is); empty when it chose none.
  std::string_view chosenProtocol() const { return chosen_; }

  // Every line kept, and "… N more lines" when some were not.
  std::string text() const;

 private:
  struct Step {
    internal::TraceEvent::Kind kind = internal::TraceEvent::Kind::Attempt;
    bool note = false;          // the exporter's own
    std::string_view protocol;  // a registry name: it lives as long as the program
    Duration at{};
    std::size_t bytes = 0;  // sent or received
    uint16_t port = 0;      // Attempt
    uint8_t previewSize = 0;
    std::array<uint8_t, kPreviewBytes> preview{};
    std::string text;
    std::string_view reason;  // Choice: a constant
    std::optional<Error> error;
    std::optional<std::array<uint8_t, 19>> endpoint;  // Dial: Endpoint::key()
    bool sharedSocket = false;
  };
  // Whether one more step with that many bytes of text fits; else it is
  // counted as dropped.
  bool room(std::size_t textBytes);
  static std::string lineOf(const Step& step);

  internal::Clock::time_point start_;
  std::vector<Step> steps_;
  std::size_t textBytes_ = 0;
  std::size_t dropped_ = 0;
  std::string_view chosen_;
};

// The longest start of text of at most limit bytes that ends on a UTF-8
// character boundary.
std::string_view cutText(std::string_view text, std::size_t limit);

// The answer to /probe?debug=true: the log, then the metrics the probe
// answers without debug=true.
std::string debugText(const ProbeLog& log, std::string_view metrics);

}  // namespace statprobe::exporter
