// SPDX-License-Identifier: MIT
#include "quake3_replies.h"

#include <cstring>
#include <iterator>
#include <string>
#include <string_view>

#include "canned_server.h"

namespace statprobe::demo {
namespace {

constexpr std::string_view kRequest = "\xFF\xFF\xFF\xFFgetstatus";
// The shared players with a colour each, as players colour their names.
constexpr const char* kColours[] = {"^1", "^2", "^4"};
static_assert(std::size(kColours) == std::size(kPlayers));

}  // namespace

bool isQuake3StatusRequest(const uint8_t* request, std::size_t size) {
  if (size < kRequest.size() || std::memcmp(request, kRequest.data(), kRequest.size()) != 0) return false;
  // The command ends at a space, a line feed or a zero byte (the engine
  // reads the datagram as a C string, and some clients send its zero).
  constexpr std::string_view kEnds(" \n\0", 3);
  return size == kRequest.size() || kEnds.find(static_cast<char>(request[kRequest.size()])) != std::string_view::npos;
}

Bytes quake3StatusReply(const uint8_t* request, std::size_t size, uint16_t port) {
  // The challenge: the word after "getstatus ", before any zero byte, as
  // the engine's command parser reads it.
  std::string_view rest(reinterpret_cast<const char*>(request) + kRequest.size(), size - kRequest.size());
  rest = rest.substr(0, rest.find('\0'));
  const auto start = rest.find_first_not_of(" \n");
  rest = start == std::string_view::npos ? std::string_view() : rest.substr(start);
  const std::string_view challenge = rest.substr(0, rest.find_first_of(" \n"));

  std::string text = "\xFF\xFF\xFF\xFFstatusResponse\n";
  if (!challenge.empty()) text.append("\\challenge\\").append(challenge);
  text += "\\sv_hostname\\^1A ^7statprobe ^3demo^7 server\\sv_maxclients\\" + std::to_string(kMaxPlayers) +
          "\\g_gametype\\0\\mapname\\q3dm17\\gamename\\baseq3\\protocol\\68\\net_port\\" + std::to_string(port) +
          "\\version\\statprobe-demo linux-x86_64\\g_needpass\\0\n";
  int score = 20;
  for (std::size_t i = 0; i < std::size(kPlayers); ++i, score -= 7) {
    text += std::to_string(score) + " " + std::to_string(25 * (i + 1)) + " \"" + kColours[i] + kPlayers[i] + "\"\n";
  }
  Bytes reply;
  append(reply, text);
  return reply;
}

}  // namespace statprobe::demo
