// SPDX-License-Identifier: MIT
#include "minecraft_query.h"

#include <iterator>
#include <string>
#include <string_view>
#include <utility>

#include "canned_server.h"

namespace statprobe::demo {
namespace {

// Seven bytes hold FE FD, the type and the session id. The size is tested first, so no byte is
// read from a shorter datagram.
bool isQueryRequest(const uint8_t* request, std::size_t size) {
  return size >= 7 && request[0] == 0xFE && request[1] == 0xFD;
}

}  // namespace

bool isQueryHandshake(const uint8_t* request, std::size_t size) {
  return isQueryRequest(request, size) && request[2] == 0x09;
}
// Eleven bytes, since the token fills bytes 7 to 10; statToken reads them without a check of its
// own and relies on this one.
bool isQueryStat(const uint8_t* request, std::size_t size) {
  return isQueryRequest(request, size) && request[2] == 0x00 && size >= 11;
}
// Each byte is widened before its shift, as a high byte of 0x80 or more would not fit a signed
// int. 00 01 02 03 gives 66051, the number the handshake reply spells out as text.
uint32_t statToken(const uint8_t* request) {
  return (uint32_t{request[7]} << 24) | (uint32_t{request[8]} << 16) | (uint32_t{request[9]} << 8) |
         uint32_t{request[10]};
}

Bytes minecraftHandshakeReply(const Challenge& challenge) {
  Bytes reply{0x09, challenge.session[0], challenge.session[1], challenge.session[2], challenge.session[3]};
  appendText(reply, std::to_string(challenge.token));
  return reply;
}

Bytes minecraftStatReply(const Challenge& challenge, bool full, uint16_t port) {
  Bytes reply{0x00, challenge.session[0], challenge.session[1], challenge.session[2], challenge.session[3]};
  const std::string players = std::to_string(std::size(kPlayers));
  const std::string maxPlayers = std::to_string(kMaxPlayers);
  if (!full) {
    appendText(reply, "A statprobe demo server");
    appendText(reply, "SMP");
    appendText(reply, "world");
    appendText(reply, players);
    appendText(reply, maxPlayers);
    // The one binary field among texts, low byte first: port 25565 goes out as DD 63.
    appendLittle(reply, port, 2);
    appendText(reply, "127.0.0.1");
    return reply;
  }
  // The length is given because the literal holds zero bytes, at which a view made from the
  // pointer alone would end.
  append(reply, std::string_view("splitnum\0\x80\0", 11));
  const std::pair<std::string_view, std::string> keys[] = {
      {"hostname", "A statprobe demo server"},
      {"gametype", "SMP"},
      {"game_id", "MINECRAFT"},
      {"version", "1.20.4"},
      {"plugins", "Paper on 1.20.4: Essentials 2.20.1"},
      {"map", "world"},
      {"numplayers", players},
      {"maxplayers", maxPlayers},
      {"hostport", std::to_string(port)},
      {"hostip", "127.0.0.1"},
  };
  for (const auto& [key, value] : keys) {
    appendText(reply, key);
    appendText(reply, value);
  }
  // An empty key ends the pairs.
  reply.push_back(0);
  append(reply, std::string_view("\x01player_\0\0", 10));
  for (const char* name : kPlayers) appendText(reply, name);
  // An empty name ends the players in the same way.
  reply.push_back(0);
  return reply;
}

}  // namespace statprobe::demo
