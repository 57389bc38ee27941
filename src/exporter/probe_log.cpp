// SPDX-License-Identifier: MIT
#include "exporter/probe_log.h"

#include <algorithm>
#include <cstdio>

#include "internal/endpoint.h"
#include "internal/text.h"

namespace statprobe::exporter {
namespace {

using internal::TraceEvent;

// Steps a probe of the usual three protocols takes, so its log is one allocation.
constexpr std::size_t kUsualSteps = 24;

// Only exactly one is singular: 1 gives "1 byte", 0 gives "0 bytes".
std::string countOf(std::size_t bytes) { return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes"); }

// "failed (timeout): read udp …", the error's class and its text.
std::string failedText(const Error& error) {
  return "failed (" + std::string(errorKindName(error.kind())) + "): " + error.text();
}

}  // namespace

// Steps back from the limit while the first byte left out is a UTF-8 continuation byte (10xxxxxx),
// so no character is split. With limit 2, the bytes 61 C3 A9 ("aé") give end = 2, then 1 because
// A9 continues C3, and the result is "a". The result is a view into text and lives no longer than
// it.
std::string_view cutText(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

ProbeLog::ProbeLog(internal::Clock::time_point start) : start_(start) { steps_.reserve(kUsualSteps); }

// Charges the bytes as it accepts them, so call it once for each step and add the step only on
// true. A refused step is not charged, so a smaller one after it may still fit. The charge is the
// full length, even where the caller then stores a cut text.
bool ProbeLog::room(std::size_t textBytes) {
  if (steps_.size() < kLineLimit && textBytes_ + textBytes <= kByteLimit) {
    textBytes_ += textBytes;
    return true;
  }
  ++dropped_;
  return false;
}

void ProbeLog::Record(const TraceEvent& event) {
  // Set before the room check, so chosenProtocol() is right even when the log is full and the step
  // itself is dropped.
  if (event.kind == TraceEvent::Kind::Choice) chosen_ = event.protocol;
  // A choice's text is charged as 0 bytes because the step keeps only a view of it, not a copy.
  const std::size_t textBytes = (event.kind == TraceEvent::Kind::Choice ? 0 : event.text.size()) +
                                (event.error ? event.error->text().size() : 0);
  if (!room(textBytes)) return;
  Step& step = steps_.emplace_back();
  step.kind = event.kind;
  step.protocol = event.protocol;
  step.at = event.at - start_;
  // The full size, not the preview's: lineOf compares the two. For 100 bytes sent, 32 are kept and
  // the line says "sent 100 bytes" with "..." after the quoted preview.
  step.bytes = event.data.size();
  step.port = event.port;
  // The narrowing to uint8_t loses nothing, as the minimum is at most kPreviewBytes, 32.
  step.previewSize = static_cast<uint8_t>(std::min(event.data.size(), kPreviewBytes));
  std::copy_n(event.data.begin(), step.previewSize, step.preview.begin());
  if (event.kind == TraceEvent::Kind::Choice) {
    // A view without a copy, so a choice's text must outlive the log; the other kinds are copied
    // below.
    step.reason = event.text;
  } else {
    step.text = cutText(event.text, kLineBytes);
  }
  if (event.error) step.error = *event.error;
  // Kept as the compact key; lineOf turns it into text only when the log is read.
  if (event.endpoint) step.endpoint = event.endpoint->key();
  step.sharedSocket = event.sharedSocket;
}

void ProbeLog::Note(std::string_view text) {
  if (!room(text.size())) return;
  Step& step = steps_.emplace_back();
  step.note = true;
  step.at = internal::Clock::now() - start_;
  step.text = cutText(text, kLineBytes);
}

std::string ProbeLog::lineOf(const Step& step) {
  // A note is returned as it is, without the escaping that step texts get below, so whoever writes
  // one escapes foreign text first, as Server::destination does with the host name.
  if (step.note) return step.text;
  const Error* error = step.error ? &*step.error : nullptr;
  const auto preview = [&] {
    const std::string_view kept(reinterpret_cast<const char*>(step.preview.data()), step.previewSize);
    return quote(kept) + (step.bytes > step.previewSize ? "..." : "");
  };
  switch (step.kind) {
    case TraceEvent::Kind::Attempt:
      return "attempt of " + escapeForMessage(step.text) + ":" + std::to_string(step.port);
    case TraceEvent::Kind::Srv:
      return error ? escapeForMessage(step.text) + ": " + error->text() : escapeForMessage(step.text);
    case TraceEvent::Kind::Dial: {
      std::string line = "dial " + escapeForMessage(step.text);
      if (step.endpoint) line += " " + internal::endpointText(*step.endpoint);
      if (step.sharedSocket) line += " (a shared socket)";
      return line + (error ? ": " + failedText(*error) : ": connected");
    }
    case TraceEvent::Kind::Shared:
      return "takes the answer of the same exchange in flight with " + escapeForMessage(step.text);
    case TraceEvent::Kind::Send:
      if (error) return "send " + failedText(*error);
      return "sent " + countOf(step.bytes) + " " + preview();
    case TraceEvent::Kind::Receive:
      if (error) return "receive " + failedText(*error);
      return "received " + countOf(step.bytes) + " " + preview();
    case TraceEvent::Kind::Outcome:
      return error ? failedText(*error) : "answered";
    case TraceEvent::Kind::Choice:
      // Without a protocol the reason stands alone, since there is nothing to name as chosen.
      return step.protocol.empty() ? std::string(step.reason)
                                   : "chose " + std::string(step.protocol) + ", " + std::string(step.reason);
  }
  return {};
}

std::string ProbeLog::text() const {
  std::string text;
  // Starts from the steps refused while recording, so the last line counts those and the lines
  // that do not fit below together.
  std::size_t cut = dropped_;
  for (const Step& step : steps_) {
    char time[32];
    // An event stamped before the probe's start shows as 0.000000s instead of a negative time; 1.5
    // ms shows as 0.001500s.
    std::snprintf(time, sizeof time, "%.6fs ", std::max(0.0, std::chrono::duration<double>(step.at).count()));
    std::string line(time);
    line.append(step.note ? std::string_view("probe")
                          : step.kind == TraceEvent::Kind::Choice ? std::string_view("detection") : step.protocol);
    line.append(": ").append(lineOf(step));
    const std::string_view kept = cutText(line, kLineBytes);
    // Room for the line and its marks ("…", the line feed).
    if (text.size() + kept.size() + 4 > kByteLimit) {
      // Goes on instead of stopping, since a later, shorter line may still fit; the lines shown
      // may therefore have gaps between them.
      ++cut;
      continue;
    }
    text.append(kept);
    if (kept.size() < line.size()) text.append("…");
    text.push_back('\n');
  }
  if (cut > 0) text += "… " + std::to_string(cut) + (cut == 1 ? " more line\n" : " more lines\n");
  return text;
}

std::string debugText(const ProbeLog& log, std::string_view metrics) {
  std::string text = "Logs for the probe:\n";
  text += log.text();
  // Each log line ends with a line feed, so the one that opens this text leaves a blank line
  // before the heading.
  text += "\nMetrics that would have been returned:\n";
  text.append(metrics);
  return text;
}

}  // namespace statprobe::exporter
