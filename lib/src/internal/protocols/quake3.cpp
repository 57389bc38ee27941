// SPDX-License-Identifier: MIT
#include "internal/protocols/quake3.h"

#include <limits>
#include <utility>

#include "internal/number.h"
#include "internal/utf8.h"

namespace statprobe::internal {
namespace {

// Four FF bytes open both the request and its reply. The literals hold no zero byte, so each
// view's length is the whole text.
constexpr std::string_view kOutOfBand = "\xFF\xFF\xFF\xFF";
constexpr std::string_view kStatusRequest = "getstatus ";
constexpr std::string_view kStatusReply = "statusResponse\n";
constexpr std::string_view kNoStatusReply = "sent a status request, but didn't receive a status response back";

// Spreads the seed over all 64 bits, so that seeds a few ticks apart give unrelated challenges.
// The arithmetic is unsigned and wraps by design.
uint64_t mixed(uint64_t value) {
  value += 0x9E3779B97F4A7C15u;
  value = (value ^ (value >> 30)) * 0xBF58476D1CE4E5B9u;
  value = (value ^ (value >> 27)) * 0x94D049BB133111EBu;
  return value ^ (value >> 31);
}

// The text up to the first of separator (all of it when there is none), and
// text moved past that separator.
std::string_view cutBefore(std::string_view& text, char separator) {
  // Without a separator, at is npos: substr then yields the whole text and text becomes empty,
  // which is what ends the callers' loops. "a\b" cut at the backslash gives "a" and leaves "b".
  const auto at = text.find(separator);
  const std::string_view head = text.substr(0, at);
  text = at == std::string_view::npos ? std::string_view() : text.substr(at + 1);
  return head;
}

// The next word of text, moving past it; words are separated by spaces and
// tabs, as the engines write them.
std::string_view nextWord(std::string_view& text) {
  const auto start = text.find_first_not_of(" \t");
  if (start == std::string_view::npos) {
    text = {};
    return {};
  }
  text.remove_prefix(start);
  // A last word has no blank after it; min turns that npos into the text's size, so remove_prefix
  // stays in range.
  const auto end = std::min(text.find_first_of(" \t"), text.size());
  const std::string_view word = text.substr(0, end);
  text.remove_prefix(end);
  return word;
}

int64_t number(std::string_view word) {
  return numberOrZero(word, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
}

// Splits a line such as 12 48 "Bob" into score 12, ping 48 and name Bob. Numbers are sought only
// before the first quote, so digits in a name are never taken for a ping. Without a closing quote
// the name runs to the line's end.
Quake3_Player playerOf(std::string_view line) {
  const auto quote = line.find('"');
  std::string_view numbers = line.substr(0, quote);
  Quake3_Player player;
  player.Score = number(nextWord(numbers));
  player.Ping = number(nextWord(numbers));
  if (quote != std::string_view::npos) {
    std::string_view rest = line.substr(quote + 1);
    player.Name = cutBefore(rest, '"');
  }
  return player;
}

// The value of the first pair named key, or nullptr.
const std::string* valueOf(const std::vector<Quake3_InfoPair>& info, std::string_view key) {
  for (const Quake3_InfoPair& pair : info) {
    if (pair.Key == key) return &pair.Value;
  }
  return nullptr;
}

}  // namespace

// Writes the mixed seed in base 36, lowest digit first. The length is fixed: a draw that has run
// down to 0 still adds '0' characters. No character of the alphabet is a backslash or newline, so
// the challenge comes back as one value of the info string.
std::string quake3Challenge(uint64_t seed) {
  constexpr std::string_view kAlphabet = "0123456789abcdefghijklmnopqrstuvwxyz";
  uint64_t draw = mixed(seed);
  std::string challenge;
  for (std::size_t i = 0; i < kQuake3ChallengeSize; ++i) {
    challenge += kAlphabet[draw % kAlphabet.size()];
    draw /= kAlphabet.size();
  }
  return challenge;
}

Packet quake3StatusRequest(std::string_view challenge) {
  Packet request;
  request.WriteString(kOutOfBand);
  request.WriteString(kStatusRequest);
  request.WriteString(challenge);
  request.WriteU8('\n');
  return request;
}

Result<Quake3Raw> parseQuake3Status(std::span<const uint8_t> reply, std::string_view challenge) {
  std::string_view text(reinterpret_cast<const char*>(reply.data()), reply.size());
  // The first test must stay first: it proves that text has at least four bytes, without which
  // substr would throw.
  if (!text.starts_with(kOutOfBand) || !text.substr(kOutOfBand.size()).starts_with(kStatusReply)) {
    return Error(std::string(kNoStatusReply));
  }
  text.remove_prefix(kOutOfBand.size() + kStatusReply.size());

  std::string_view infoString = cutBefore(text, '\n');
  // The string usually opens with a backslash. Left in place, it would yield an empty first key
  // and shift every key into its neighbour's value.
  if (infoString.starts_with('\\')) infoString.remove_prefix(1);
  Quake3Raw raw;
  std::vector<Quake3_InfoPair>& info = raw.Info.emplace();
  bool challenged = false;
  while (!infoString.empty()) {
    const std::string_view key = cutBefore(infoString, '\\');
    const std::string_view value = cutBefore(infoString, '\\');
    if (key == "challenge" && !challenged) {
      // Leaving the loop here keeps challenged false, so a wrong challenge and an absent one end
      // in the same error below.
      if (value != challenge) break;
      challenged = true;
      continue;
    }
    // Tested before the insertion, so exactly kQuake3MostInfoPairs pairs still pass. The matched
    // challenge is neither stored nor counted.
    if (info.size() == kQuake3MostInfoPairs) {
      return Error("received status response with more than " + std::to_string(kQuake3MostInfoPairs) + " info keys");
    }
    info.push_back({std::string(key), std::string(value)});
  }
  if (!challenged) return Error("received status response for another challenge");

  // Engaged even when no player follows, as Info is above; quake3Answer dereferences both without
  // a test.
  std::vector<Quake3_Player>& players = raw.Players.emplace();
  while (!text.empty()) {
    const std::string_view line = cutBefore(text, '\n');
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
    if (players.size() == kQuake3MostPlayers) {
      return Error("received status response with more than " + std::to_string(kQuake3MostPlayers) + " players");
    }
    players.push_back(playerOf(line));
  }
  return raw;
}

std::string withoutColourCodes(std::string_view text) {
  std::string plain;
  plain.reserve(text.size());
  while (!text.empty()) {
    if (text.size() >= 2 && text[0] == '^' && text[1] != '^') {
      // Drops the caret and the whole UTF-8 character after it, so no stray continuation bytes
      // remain. "^1Red" becomes "Red"; in "^^1x" the first caret is kept and "^1" goes, giving
      // "^x". A caret at the very end stays.
      text.remove_prefix(1 + decodeUtf8(text.substr(1)).size);
      continue;
    }
    plain += text[0];
    text.remove_prefix(1);
  }
  return plain;
}

Response quake3Answer(Quake3Raw raw) {
  Response response;
  const std::vector<Quake3_InfoPair>& info = *raw.Info;
  const std::string* hostname = valueOf(info, "sv_hostname");
  // sv_hostname wins when both keys are present; with neither, the name keeps its default.
  if (hostname == nullptr) hostname = valueOf(info, "hostname");
  if (hostname != nullptr) response.Name = withoutColourCodes(*hostname);
  if (const std::string* most = valueOf(info, "sv_maxclients")) response.Players.Max = number(*most);
  std::vector<std::string>& names = response.Players.Names.emplace();
  for (const Quake3_Player& player : *raw.Players) names.push_back(withoutColourCodes(player.Name));
  // The current count is the number of player lines parsed, not a figure from the info string.
  response.Players.Current = static_cast<int64_t>(names.size());
  // Moved last: info and hostname point into raw until here.
  response.Raw = std::move(raw);
  return response;
}

awaitable<Result<Answer>> Quake3::Execute(Connection& connection, const ExecuteOptions&) const {
  // Any challenge will do, as the reply echoes it: one that differs between
  // the attempts in flight tells their replies apart on a shared socket.
  const auto now = static_cast<uint64_t>(Clock::now().time_since_epoch().count());
  // The connection's address separates attempts that read the same clock tick.
  const std::string challenge = quake3Challenge(now ^ reinterpret_cast<uintptr_t>(&connection));
  const Packet request = quake3StatusRequest(challenge);
  connection.ExpectReplies(kTag, request.GetBuffer());

  if (auto sent = co_await connection.Send(request.GetBuffer()); !sent.ok()) co_return sent.error();
  auto received = co_await connection.Receive();
  // Bytes that are no out-of-band message, which a shared socket keeps from
  // the exchange, fail it as they do on a socket of its own.
  if (!received.ok() && received.error().kind() == ErrorKind::Decode) co_return Error(std::string(kNoStatusReply));
  if (!received.ok()) co_return received.error();
  auto raw = parseQuake3Status(received.value().GetBuffer(), challenge);
  if (!raw.ok()) co_return raw.error();
  co_return std::make_unique<Response>(quake3Answer(std::move(raw).value()));
}

}  // namespace statprobe::internal
