// SPDX-License-Identifier: MIT
#include "fivem_replies.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>

#include "canned_server.h"

namespace statprobe::demo {
namespace {

// Builds canned answers for two transports from the same constants, so the host name and player
// numbers agree whichever way a client asks. On UDP, a datagram is matched against the getinfo
// prefix, and the reply carries back the challenge found behind it. On TCP, the input buffer is
// tested for an HTTP start, and each finished request head in it becomes one response at the end
// of the output buffer. Nothing is kept between calls: an unfinished request stays in the caller's
// buffer, to be passed in again once more bytes are appended.
constexpr std::string_view kRequest = "\xFF\xFF\xFF\xFFgetinfo";
constexpr std::string_view kHostname = "^1A ^7statprobe demo server";
constexpr std::string_view kHttpStart = "GET ";

std::string infoDocument() {
  return std::string(R"({"enhancedHostSupport":true,"icon":"iVBORw0KGgo=",)") +
         R"("resources":["mapmanager","chat","spawnmanager","sessionmanager","basic-gamemode","hardcap"],)" +
         R"("server":"FXServer-master SERVER v1.0.0.7290 linux","vars":{"sv_maxClients":")" +
         std::to_string(kMaxPlayers) + R"(","sv_projectName":")" + std::string(kHostname) +
         R"(","sv_projectDesc":"Canned answers on loopback","tags":"demo, statprobe","sv_enforceGameBuild":"2802",)" +
         R"("onesync_enabled":"true"},"version":2145764221})";
}

// Names go in unescaped, so a quote or backslash in kPlayers would break the JSON. The third
// player (i = 2) gets id 3, license:0003 and ping 30.
std::string playersDocument() {
  std::string document = "[";
  for (std::size_t i = 0; i < std::size(kPlayers); ++i) {
    const std::string id = std::to_string(i + 1);
    if (i != 0) document += ",";
    document += R"({"endpoint":"127.0.0.1","id":)" + id + R"(,"identifiers":["license:000)" + id + R"(","fivem:)" + id +
                R"("],"name":")" + kPlayers[i] + R"(","ping":)" + std::to_string(20 + 5 * i) + "}";
  }
  return document + "]";
}

std::string dynamicDocument() {
  return R"({"clients":)" + std::to_string(std::size(kPlayers)) + R"(,"gametype":"Freeroam","hostname":")" +
         std::string(kHostname) + R"(","iv":"-1817237180","mapname":"fivem-map-skater","sv_maxclients":")" +
         std::to_string(kMaxPlayers) + R"("})";
}

// The response to one request, whose head (up to its blank line) is given.
std::string responseTo(std::string_view head) {
  const auto pathStart = head.find(' ');
  const auto pathEnd = head.find(' ', pathStart + 1);
  // For "GET /info.json HTTP/1.1" the spaces are at 3 and 14, so the path is the 10 characters
  // from 4. A head without a space wraps npos + 1 to 0 and yields the whole head, which ends as a
  // 404. A query string stays part of the path and so misses too.
  const std::string_view path = head.substr(pathStart + 1, pathEnd - pathStart - 1);
  std::string lowered(head);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](unsigned char c) { return std::tolower(c); });
  // Header names may come in any case, hence the lowered copy; the leading line break ties the
  // match to the start of a header line.
  const bool closing = lowered.find("\r\nconnection: close") != std::string::npos;
  std::string body;
  std::string status = "200 OK";
  if (path == "/info.json") {
    body = infoDocument();
  } else if (path == "/players.json") {
    body = playersDocument();
  } else if (path == "/dynamic.json") {
    body = dynamicDocument();
  } else {
    status = "404 Not Found";
    body = R"({"error":"not found"})";
  }
  // On a kept-alive connection the client finds the end of the body by Content-Length, so it must
  // be the exact byte count, for the 404 as well.
  return "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: " + (closing ? "close" : "keep-alive") + "\r\n\r\n" + body;
}

}  // namespace

bool isFiveMRequest(const uint8_t* request, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(request), size);
  // The size test comes first, so the byte after the prefix is read only when there is one;
  // "getinfoX" is refused.
  return text.starts_with(kRequest) && (text.size() == kRequest.size() || text[kRequest.size()] == ' ');
}

Bytes fivemInfoReply(const uint8_t* request, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(request), size);
  // The challenge is the request's next word: a client may end it with a
  // zero byte or a line feed.
  std::string_view challenge = text.size() > kRequest.size() ? text.substr(kRequest.size() + 1) : "";
  // The explicit length 4 keeps the leading zero byte in the set; as a plain C string the set
  // would be empty and nothing would be cut.
  challenge = challenge.substr(0, challenge.find_first_of(std::string_view("\0 \n\r", 4)));
  Bytes reply;
  append(reply, "\xFF\xFF\xFF\xFFinfoResponse\n\\sv_maxclients\\" + std::to_string(kMaxPlayers) + "\\clients\\" +
                    std::to_string(std::size(kPlayers)) + "\\challenge\\" + std::string(challenge) +
                    "\\gamename\\gta5\\protocol\\4\\hostname\\" + std::string(kHostname) +
                    "\\gametype\\Freeroam\\mapname\\fivem-map-skater\\iv\\-1817237180");
  return reply;
}

bool looksLikeHttp(const Bytes& pending) {
  const std::size_t compared = std::min(pending.size(), kHttpStart.size());
  // "GE" already counts, while empty input does not.
  return compared > 0 && std::memcmp(pending.data(), kHttpStart.data(), compared) == 0;
}

void answerHttp(Bytes& pending, Bytes& out) {
  while (true) {
    const std::string_view text(reinterpret_cast<const char*>(pending.data()), pending.size());
    const auto end = text.find("\r\n\r\n");
    if (end == std::string_view::npos) return;
    // The response is built before the erase because text points into pending, which the erase
    // shifts. Looping answers pipelined requests in order.
    append(out, responseTo(text.substr(0, end)));
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(end + 4));
  }
}

std::vector<Bytes> fivemReplies(const uint8_t* request, std::size_t size, uint16_t) {
  return oneReply(fivemInfoReply(request, size));
}

bool answerHttpRequests(Bytes& pending, Bytes& out) {
  // True can also mean that nothing was answered yet: a partial head is claimed and left in
  // pending.
  if (!looksLikeHttp(pending)) return false;
  answerHttp(pending, out);
  return true;
}

}  // namespace statprobe::demo
