// SPDX-License-Identifier: MIT
#include "quake3_replies.h"

#include <cstring>
#include <iterator>
#include <string>
#include <string_view>

#include "canned_server.h"

namespace statprobe::demo {
namespace {

constexpr std::string_view kStatusRequest = "\xFF\xFF\xFF\xFFgetstatus";
constexpr std::string_view kInfoRequest = "\xFF\xFF\xFF\xFFgetinfo";
constexpr std::string_view kHostname = "^1A ^7statprobe ^3demo^7 server";
// The shared players with a colour each, as players colour their names.
constexpr const char* kColours[] = {"^1", "^2", "^4"};
static_assert(std::size(kColours) == std::size(kPlayers));

// Whether a datagram is the command, alone or with words after it. The
// command ends at a space, a line feed or a zero byte (the engine reads the
// datagram as a C string, and some clients send its zero).
bool isCommand(const uint8_t* request, std::size_t size, std::string_view command) {
  if (size < command.size() || std::memcmp(request, command.data(), command.size()) != 0) return false;
  constexpr std::string_view kEnds(" \n\0", 3);
  return size == command.size() || kEnds.find(static_cast<char>(request[command.size()])) != std::string_view::npos;
}

// The challenge of a command: the word after it, before any zero byte, as
// the engine's command parser reads it.
std::string_view challengeOf(const uint8_t* request, std::size_t size, std::string_view command) {
  std::string_view rest(reinterpret_cast<const char*>(request) + command.size(), size - command.size());
  rest = rest.substr(0, rest.find('\0'));
  const auto start = rest.find_first_not_of(" \n");
  rest = start == std::string_view::npos ? std::string_view() : rest.substr(start);
  return rest.substr(0, rest.find_first_of(" \n"));
}

}  // namespace

bool isQuake3Request(const uint8_t* request, std::size_t size) {
  return isCommand(request, size, kStatusRequest) || isCommand(request, size, kInfoRequest);
}

Bytes quake3Reply(const uint8_t* request, std::size_t size, uint16_t port) {
  std::string text;
  if (isCommand(request, size, kInfoRequest)) {
    // The engine sets the challenge before the other keys, each of which
    // goes in front: it ends the info string.
    text = "\xFF\xFF\xFF\xFFinfoResponse\n\\sv_maxclients\\" + std::to_string(kMaxPlayers) + "\\clients\\" +
           std::to_string(std::size(kPlayers)) + "\\mapname\\q3dm17\\hostname\\" + std::string(kHostname) +
           "\\gametype\\0\\protocol\\68\\gamename\\baseq3";
    const std::string_view challenge = challengeOf(request, size, kInfoRequest);
    if (!challenge.empty()) text.append("\\challenge\\").append(challenge);
  } else {
    // Here it sets the challenge last: it begins the info string.
    text = "\xFF\xFF\xFF\xFFstatusResponse\n";
    const std::string_view challenge = challengeOf(request, size, kStatusRequest);
    if (!challenge.empty()) text.append("\\challenge\\").append(challenge);
    text += "\\sv_hostname\\" + std::string(kHostname) + "\\sv_maxclients\\" + std::to_string(kMaxPlayers) +
            "\\g_gametype\\0\\mapname\\q3dm17\\gamename\\baseq3\\protocol\\68\\net_port\\" + std::to_string(port) +
            "\\version\\statprobe-demo linux-x86_64\\g_needpass\\0\n";
    int score = 20;
    for (std::size_t i = 0; i < std::size(kPlayers); ++i, score -= 7) {
      text += std::to_string(score) + " " + std::to_string(25 * (i + 1)) + " \"" + kColours[i] + kPlayers[i] + "\"\n";
    }
  }
  Bytes reply;
  append(reply, text);
  return reply;
}

std::vector<Bytes> quake3Replies(const uint8_t* request, std::size_t size, uint16_t port) {
  return oneReply(quake3Reply(request, size, port));
}

}  // namespace statprobe::demo
