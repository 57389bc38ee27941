// SPDX-License-Identifier: MIT
#include "exporter/probe.h"

#include <boost/url/encoding_opts.hpp>
#include <boost/url/parse_query.hpp>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <new>
#include <utility>
#include <variant>

#include "common/output.h"
#include "common/prometheus.h"
#include "common/target_text.h"
#include "internal/budget.h"
#include "registry.h"
#include "internal/text.h"

namespace statprobe::exporter {
namespace {

// Takes a probe request from its query string to the text of its answer. parseProbeQuery decodes
// the parameters into a ProbeRequest, probeLimits combines the request's timeout with the scrape's
// time limit into an operation limit and a deadline, and probeText or invalidTargetText writes the
// result as samples. A bad query comes back as an Error, whereas a target that was given but is
// not valid travels inside a successful request as invalidTarget.
constexpr int64_t kMaxMillis = std::numeric_limits<int64_t>::max() / 1'000'000;

// The target text by the rules of a line of a target list, except that a
// blank text or a comment is no target here.
Result<ProbeRequest> targetOf(std::string_view text) {
  cli::TargetText read = cli::readTarget(text);
  if (auto* named = std::get_if<cli::NamedTarget>(&read)) {
    ProbeRequest request;
    request.address = std::move(named->address);
    request.label = std::move(named->label);
    request.game = std::move(named->game);
    return request;
  }
  if (std::holds_alternative<cli::BlankTarget>(read)) return Error("missing target: give target=HOST[:PORT]");
  // From here on the target is refused but the call succeeds: label holds the trimmed text and
  // invalidTarget the reason, so a caller must look at invalidTarget before using the address.
  ProbeRequest invalid;
  std::string_view trimmed = text;
  while (!trimmed.empty() && (trimmed.front() == ' ' || trimmed.front() == '\t')) trimmed.remove_prefix(1);
  while (!trimmed.empty() && (trimmed.back() == ' ' || trimmed.back() == '\t')) trimmed.remove_suffix(1);
  invalid.label = std::string(trimmed);
  if (auto* refused = std::get_if<cli::RefusedTarget>(&read)) {
    invalid.invalidTarget = Error(std::move(refused->why));
    return invalid;
  }
  // A comment: refused as the address it is not.
  auto refused = ParseAddress(trimmed);
  // ParseAddress supplies the reason when it refuses the text; should it accept it, the fixed
  // words stand in.
  invalid.invalidTarget =
      Error(cli::invalidTarget(refused.ok() ? std::string_view("not a target") : refused.error().text()));
  return invalid;
}

Result<int64_t> numberOf(std::string_view name, std::string_view value, int64_t low, int64_t high) {
  const Decimal number = parseDecimal(value, low, high);
  if (number.status == DecimalStatus::Ok) return number.value;
  return Error("invalid value " + quote(value, 64) + " for " + std::string(name) + ": " +
               (number.status == DecimalStatus::Range ? "value out of range" : "parse error"));
}

// Folds only ASCII A to Z, whatever the locale; other bytes must match exactly. The sizes are
// compared first because this form of std::equal reads as many characters from b as a has.
bool equalIgnoringCase(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) {
           return lower(x) == lower(y);
         });
}

// Blank pieces are dropped: "a, ,b," gives a and b, and a blank text gives no names, which the
// request cannot tell from protocols= being left out.
std::vector<std::string> splitNames(std::string_view text) {
  std::vector<std::string> names;
  while (!text.empty()) {
    const auto comma = text.find(',');
    std::string_view name = text.substr(0, comma);
    while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    if (!name.empty()) names.emplace_back(name);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return names;
}

// Each name once, in the order of its first occurrence; no longer a list
// than the registry has protocols, so one request cannot make work by
// repeating a name.
Result<std::vector<std::string>> distinctProtocols(std::vector<std::string> names) {
  const std::size_t registered = internal::registeredProtocols().size();
  // Counted before duplicates are removed, so one name repeated more often than there are
  // protocols is refused too. This also bounds the search below, which compares each name with
  // those already kept.
  if (names.size() > registered) {
    return Error("too many protocols: " + std::to_string(names.size()) + " names given, there are " +
                 std::to_string(registered));
  }
  std::vector<std::string> distinct;
  for (std::string& name : names) {
    if (std::find(distinct.begin(), distinct.end(), name) == distinct.end()) distinct.push_back(std::move(name));
  }
  return distinct;
}

}  // namespace

Result<ProbeRequest> parseProbeQuery(std::string_view encodedQuery) {
  // Boost.URL 1.81 reads the last parameter of a query up to a NUL byte,
  // past the end of the text it was given: it gets a copy that ends in one.
  const std::string query(encodedQuery);
  auto parsed = boost::urls::parse_query(query);
  if (!parsed) return Error("malformed query: " + lowercaseFirst(parsed.error().message()));
  // Makes decode read a plus sign as a space, as HTML forms send it; a literal plus has to come as
  // %2B.
  boost::urls::encoding_opts form;
  form.space_as_plus = true;
  // An empty optional means the parameter was absent, while one given without a value becomes an
  // empty string. The check for repeats relies on this, so "target&target=x" is refused.
  std::optional<std::string> target, protocols, timeout, retries, debug, game, module;
  for (const auto& param : *parsed) {
    const std::string key = param.key.decode(form);
    std::optional<std::string>* slot = nullptr;
    if (key == "target") slot = &target;
    if (key == "protocols") slot = &protocols;
    if (key == "timeout") slot = &timeout;
    if (key == "retries") slot = &retries;
    if (key == "debug") slot = &debug;
    if (key == "game") slot = &game;
    if (key == "module") slot = &module;
    // Unknown keys are skipped, even when repeated; only the seven above are checked for that.
    if (slot == nullptr) continue;
    if (*slot) return Error(key + "= is given more than once");
    *slot = param.has_value ? param.value.decode(form) : std::string();
  }
  if (!target) return Error("missing target: give target=HOST[:PORT]");
  auto request = targetOf(*target);
  if (!request.ok()) return request;
  if (protocols) {
    auto names = distinctProtocols(splitNames(*protocols));
    if (!names.ok()) return names.error();
    request.value().protocols = std::move(names).value();
  }
  // The two parameters must agree to the letter, case included, while the comparison with the
  // target's own game below ignores case.
  if (game && module && *game != *module) return Error("game= and module= name different games");
  if (!game) game = std::move(module);
  if (game) {
    if (game->empty()) return Error("game= names no game");
    if (!request.value().game.empty() && !equalIgnoringCase(request.value().game, *game)) {
      return Error("game= and the target name different games");
    }
    // Where the spellings differ only in case, the parameter's replaces the target's.
    request.value().game = std::move(*game);
  }
  // Checked after the merge, so a game named inside the target conflicts with protocols= just as
  // game= does.
  if (!request.value().game.empty() && !request.value().protocols.empty()) {
    return Error("game= and protocols= exclude each other: a game names its protocols");
  }
  if (timeout) {
    // The upper bound, 9223372036854, is the last whole number of milliseconds whose nanoseconds
    // fit a signed 64-bit count.
    auto millis = numberOf("timeout", *timeout, 0, kMaxMillis);
    if (!millis.ok()) return millis.error();
    request.value().timeoutMillis = millis.value();
  }
  if (retries) {
    auto count = numberOf("retries", *retries, 0, kMaxRetries);
    if (!count.ok()) return count.error();
    request.value().retries = static_cast<unsigned>(count.value());
  }
  // Only the exact word turns it on: debug=1, debug=True and a bare debug leave it off.
  request.value().debug = debug == "true";
  return request;
}

// Works out how long the whole probe may take. A scrape limit of 10 seconds with a margin of 500
// ms leaves 9.5 seconds. A limit of 0.6 seconds would leave 0.1, so half of it, 0.3, is used; that
// half also keeps the result above zero when the margin is larger than the limit. Without a usable
// scrape limit, the bound comes from the operation limit.
Duration probeBudget(std::optional<std::string_view> scrapeTimeoutSeconds, Duration margin, Duration operationLimit) {
  const Duration fallback = internal::Budget(operationLimit).AttemptBound();
  if (!scrapeTimeoutSeconds) return fallback;
  std::string_view text = *scrapeTimeoutSeconds;
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  double seconds = 0;
  const auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // The number must use up the whole text, so "10s" falls back. from_chars also accepts "inf" and
  // "nan", hence isfinite, and the cap of 1e9 seconds is 1e18 nanoseconds, which a signed 64-bit
  // count can hold.
  if (failed != std::errc() || end != text.data() + text.size() || !std::isfinite(seconds) || seconds <= 0 ||
      seconds > 1e9) {
    return fallback;
  }
  const auto scrape = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
  return std::max(scrape - margin, scrape / 2);
}

// The deadline counts from arrived and not from the moment of this call, so time a request has
// already spent waiting is taken off its budget. Both the requested timeout and the deadline are
// passed through the budget made from ownLimit.
ProbeLimits probeLimits(const ProbeRequest& wanted, std::optional<std::string_view> scrapeTimeoutSeconds,
                        Duration margin, Duration ownLimit, internal::Clock::time_point arrived) {
  const internal::Budget own(ownLimit);
  ProbeLimits limits;
  limits.operationLimit =
      wanted.timeoutMillis ? own.AllowedLimit(std::chrono::milliseconds(*wanted.timeoutMillis)) : ownLimit;
  // The fallback inside probeBudget uses the limit just worked out, so operationLimit has to be
  // set before this line.
  const internal::Clock::time_point asked =
      internal::saturatingAdd(arrived, probeBudget(scrapeTimeoutSeconds, margin, limits.operationLimit));
  limits.deadline = own.WithDeadline(asked).AttemptCap(arrived);
  return limits;
}

namespace {

// The probe's text, or the error that kept it from being whole.
Result<std::string> probeTextOf(const Outcome& outcome, Duration duration) {
  // One probe's samples are a few bounded labels: they stay in memory, and
  // no temporary file can fail under them.
  cli::FamilyWriter writer(std::span(cli::kProbeFamilies, cli::kProbeFamiliesWithoutAttempts),
                           cli::FamilyWriter::kNoSpill);
  auto added = cli::addProbeSamples(outcome, duration, cli::Labels(), false,
                                    [&](cli::ProbeFamily family, const cli::Labels& labels, std::string_view value) {
                                      return writer.add(cli::familyIndex(family), labels, value);
                                    });
  // A sample the writer refuses is reported through the callback's return value; the text is
  // assembled only once the samples are in.
  if (!added.ok()) return added.error();
  std::string text;
  cli::StringOutput out(text);
  if (auto written = writer.finish(out); !written.ok()) return written.error();
  return text;
}

}  // namespace

// When the outcome cannot be written, a fresh one holding only that error is written in its place,
// so the caller still gets a probe result. Running out of memory takes the same path with a fixed
// message, and gives an empty string if even that cannot be written.
std::string probeText(const Outcome& outcome, Duration duration) {
  try {
    auto text = probeTextOf(outcome, duration);
    if (text.ok()) return std::move(text).value();
    Outcome failed;
    failed.detection = Error::Local(text.error().text());
    return probeTextOf(failed, duration).value();
  } catch (const std::bad_alloc&) {
    Outcome failed;
    failed.detection = Error::Local("out of memory");
    auto text = probeTextOf(failed, duration);
    return text.ok() ? std::move(text).value() : std::string();
  }
}

// There is no Outcome for a target that was never probed, so the three samples are added directly,
// through the same families and the same writer settings as in probeTextOf.
std::string invalidTargetText(Duration duration) {
  // A target that is not valid is a probe that failed at once: its own
  // duration, and the class "invalid".
  cli::FamilyWriter writer(std::span(cli::kProbeFamilies, cli::kProbeFamiliesWithoutAttempts),
                           cli::FamilyWriter::kNoSpill);
  const auto add = [&](cli::ProbeFamily family, const cli::Labels& labels, std::string_view value) {
    return writer.add(cli::familyIndex(family), labels, value);
  };
  (void)add(cli::ProbeFamily::Success, cli::Labels(), "0");
  (void)add(cli::ProbeFamily::Duration, cli::Labels(), cli::secondsText(duration));
  (void)add(cli::ProbeFamily::Failure, cli::Labels().add("reason", "invalid"), "1");
  std::string text;
  cli::StringOutput out(text);
  (void)writer.finish(out);
  return text;
}

}  // namespace statprobe::exporter
