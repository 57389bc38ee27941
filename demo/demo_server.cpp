// SPDX-License-Identifier: MIT
// statprobe-demo: a canned game server on loopback that answers the
// Minecraft status exchange (TCP), the Minecraft query (UDP) and the Source
// server query (UDP), so the tool can be tried and tested without a real
// server. It binds to 127.0.0.1 only and stops by itself.
//
//   statprobe-demo [-port N] [-ports COUNT] [-seconds S] [-protocols source,minecraft_udp,minecraft_tcp]
//                  [-fleet mixed|KIND,KIND...] [-threads N] [-lossy] [-query-state address|ip] [-stats]
//
// -protocols takes the library's protocol names, or none: beside the three
// above, minecraft_bedrock (the unconnected ping, on the UDP port),
// minecraft_legacy (the legacy ping, on the TCP port: a connection whose
// first byte is FE) and goldsrc (the A2S queries as a GoldSrc server answers
// them, in place of source, whose requests are the same).
//
// With port 0 the system picks a free port; the chosen one is printed as
// "listening on 127.0.0.1:PORT" on standard output, flushed at once.
//
// With -ports COUNT (a fleet, for benchmarks) it answers the same on COUNT
// consecutive ports from -port on, TCP and UDP on each, and prints
// "listening on 127.0.0.1:FIRST-LAST"; with port 0 it finds a free range
// itself, below the system's ephemeral ports where there is room, else
// anywhere outside them. Every port holds two descriptors and every open
// connection one, so a fleet must fit the open-file limit, whose soft value
// is raised to the hard one at start: with a hard limit of 20,000, keep to
// about 5,000 ports a process and run several processes for more.
//
// -fleet gives the ports parts to play, so that a benchmark knows each
// port's true answer: port FIRST+i plays the kind at i modulo the list's
// length. The kinds:
//   answer             every protocol of -protocols answers (the default);
//   java-udp-filtered  the Minecraft status answers on TCP; UDP is bound and
//                      silent;
//   java-udp-closed    the Minecraft status answers on TCP; UDP is closed
//                      (the kernel answers port unreachable);
//   source             the Source query answers on UDP, every other datagram
//                      is ignored; TCP is closed (connection refused);
//   dead               TCP connections complete and nothing ever comes back
//                      (each is held until the client closes it, or for a
//                      minute); UDP is bound and silent;
//   closed             TCP and UDP closed.
// A closed port still holds its descriptor (a TCP socket bound and not
// listening, a UDP socket connected to itself), so no other program takes
// it meanwhile. "mixed" stands for the ten kinds
//   java-udp-filtered,java-udp-closed,java-udp-filtered,source,java-udp-filtered,
//   dead,java-udp-filtered,java-udp-closed,java-udp-filtered,source
// (servers as the internet has them: 50% Java with UDP filtered, 20% Java
// with UDP closed, 20% Source, 10% dead). With -fleet a second line follows
// the first: "fleet KIND,KIND...", the list as it was expanded.
//
// -lossy drops the first datagram of each kind (the request's type byte)
// that a client (an address and port) sends to a port, and answers the
// following ones as usual: a client that sends a request again when it got
// no answer gets through, one that does not gets nothing.
//
// The Minecraft query keeps one challenge per client, as the game's server
// does: a handshake gives the client a new token (the first a port hands
// out is 9513307, then the next number), which replaces the client's earlier
// one; a stat request with any token but the client's latest gets no reply,
// and a stat reply carries the session id of the handshake that gave the
// token. A client is an address and port (-query-state address, the
// default), or, with -query-state ip, an address alone, as behind a proxy
// that hides the client's port: two clients of one machine then replace
// each other's challenge.
//
// -stats counts what comes (query handshakes, stat requests answered and
// refused, A2S_INFO requests, TCP connections) and prints it as one line
//   stats handshakes=N stat-answered=N stat-refused=N a2s-info=N tcp-connections=N
// on standard error when it stops, by its time running out or by SIGTERM or
// SIGINT (which then end it with status 0).
//
// By default all sockets are served by one thread on one epoll loop; with
// -threads N, N threads each serve every Nth port on an epoll loop of its
// own, so that a large fleet is not the bottleneck of what it measures.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "statprobe/statprobe.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// The canned server. Every protocol reports the same players.
constexpr const char* kPlayers[] = {"Alice", "Bob", "Carol"};
constexpr int kMaxPlayers = 20;
// The first token a port hands out for the Minecraft query; each handshake
// after that gets the next one.
constexpr uint32_t kQueryToken = 9513307;
constexpr uint8_t kSourceChallenge[] = {0x4B, 0xA1, 0x7C, 0x03};

struct Enabled {
  bool source = true;
  bool minecraftUdp = true;
  bool minecraftTcp = true;
  bool goldsrc = false;  // answers the A2S queries in place of source
  bool minecraftBedrock = false;
  bool minecraftLegacy = false;  // on the TCP port, beside the status exchange
};

// What each protocol name of -protocols turns on: the library's names.
constexpr std::pair<std::string_view, bool Enabled::*> kSpoken[] = {
    {"source", &Enabled::source},
    {"minecraft_udp", &Enabled::minecraftUdp},
    {"minecraft_tcp", &Enabled::minecraftTcp},
    {"minecraft_bedrock", &Enabled::minecraftBedrock},
    {"minecraft_legacy", &Enabled::minecraftLegacy},
    {"goldsrc", &Enabled::goldsrc},
};

// -protocols: names of the library's registry separated by commas, or
// "none" for a server that answers nothing.
bool enableProtocols(std::string_view list, Enabled& enabled) {
  for (const auto& [name, flag] : kSpoken) enabled.*flag = false;
  while (!list.empty()) {
    const auto comma = list.find(',');
    const std::string_view name = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (name.empty() || name == "none") continue;
    const auto known = statprobe::ProtocolNames();
    if (std::find(known.begin(), known.end(), name) == known.end()) {
      std::fprintf(stderr, "statprobe-demo: unknown protocol \"%.*s\"\n", static_cast<int>(name.size()), name.data());
      return false;
    }
    const auto spoken = std::find_if(std::begin(kSpoken), std::end(kSpoken), [&](const auto& entry) { return entry.first == name; });
    if (spoken == std::end(kSpoken)) {
      std::fprintf(stderr, "statprobe-demo: %.*s is not spoken here\n", static_cast<int>(name.size()), name.data());
      return false;
    }
    enabled.*(spoken->second) = true;
  }
  if (enabled.source && enabled.goldsrc) {
    std::fputs("statprobe-demo: source and goldsrc answer the same requests: name one of them\n", stderr);
    return false;
  }
  return true;
}

void append(Bytes& out, std::string_view text) {
  for (const char c : text) out.push_back(static_cast<uint8_t>(c));
}
void appendText(Bytes& out, std::string_view text) {
  append(out, text);
  out.push_back(0);
}
void appendLittle(Bytes& out, uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}
void appendVarint(Bytes& out, uint64_t value) {
  do {
    uint8_t byte = value & 0x7F;
    value >>= 7;
    if (value != 0) byte |= 0x80;
    out.push_back(byte);
  } while (value != 0);
}

// --- Minecraft query (UDP) -------------------------------------------------

// A challenge as the game's server keeps it for a client: the token it was
// given, and the session id of the handshake that asked for it, which every
// stat reply carries.
struct Challenge {
  uint32_t token = 0;
  uint8_t session[4] = {};
};

// FE FD, type, session id (4), then, in a stat request, the token (4 bytes,
// big-endian) and, in a full-stat request, 4 bytes of padding.
bool isQueryRequest(const uint8_t* request, std::size_t size) {
  return size >= 7 && request[0] == 0xFE && request[1] == 0xFD;
}
bool isQueryHandshake(const uint8_t* request, std::size_t size) {
  return isQueryRequest(request, size) && request[2] == 0x09;
}
bool isQueryStat(const uint8_t* request, std::size_t size) {
  return isQueryRequest(request, size) && request[2] == 0x00 && size >= 11;
}
uint32_t statToken(const uint8_t* request) {
  return (uint32_t{request[7]} << 24) | (uint32_t{request[8]} << 16) | (uint32_t{request[9]} << 8) |
         uint32_t{request[10]};
}

Bytes minecraftHandshakeReply(const Challenge& challenge) {
  Bytes reply{0x09, challenge.session[0], challenge.session[1], challenge.session[2], challenge.session[3]};
  appendText(reply, std::to_string(challenge.token));
  return reply;
}

// The answer to a stat request whose token was the client's: basic stat
// for a request without the padding, full stat with it.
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
    appendLittle(reply, port, 2);
    appendText(reply, "127.0.0.1");
    return reply;
  }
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
  reply.push_back(0);
  append(reply, std::string_view("\x01player_\0\0", 10));
  for (const char* name : kPlayers) appendText(reply, name);
  reply.push_back(0);
  return reply;
}

// --- Source query (UDP) ------------------------------------------------------

bool hasChallenge(const uint8_t* request, std::size_t size, std::size_t at) {
  return size >= at + 4 && std::memcmp(request + at, kSourceChallenge, 4) == 0;
}

Bytes sourceChallenge() {
  return {0xFF, 0xFF, 0xFF, 0xFF, 0x41, kSourceChallenge[0], kSourceChallenge[1], kSourceChallenge[2],
          kSourceChallenge[3]};
}

constexpr std::string_view kInfoRequest("\xFF\xFF\xFF\xFFTSource Engine Query\0", 25);

bool isInfoRequest(const uint8_t* request, std::size_t size) {
  return size >= kInfoRequest.size() && std::memcmp(request, kInfoRequest.data(), kInfoRequest.size()) == 0;
}
// A player (U) or rules (V) request: the type and a challenge.
bool isRequest(const uint8_t* request, std::size_t size, char type) {
  return size >= 9 && std::memcmp(request, "\xFF\xFF\xFF\xFF", 4) == 0 && request[4] == type;
}

Bytes sourcePlayersReply() {
  Bytes reply{0xFF, 0xFF, 0xFF, 0xFF, 0x44, static_cast<uint8_t>(std::size(kPlayers))};
  uint8_t index = 0;
  for (const char* name : kPlayers) {
    reply.push_back(index++);
    appendText(reply, name);
    appendLittle(reply, 10u * index, 4);                   // score
    float seconds = 60.0f * index;                         // time on the server
    uint32_t bits;
    std::memcpy(&bits, &seconds, sizeof bits);
    appendLittle(reply, bits, 4);
  }
  return reply;
}

Bytes sourceRulesReply() {
  Bytes reply{0xFF, 0xFF, 0xFF, 0xFF, 0x45};
  appendLittle(reply, 2, 2);
  appendText(reply, "mp_friendlyfire");
  appendText(reply, "0");
  appendText(reply, "sv_gravity");
  appendText(reply, "800");
  return reply;
}

Bytes sourceReply(const uint8_t* request, std::size_t size, uint16_t port) {
  if (isInfoRequest(request, size)) {
    if (!hasChallenge(request, size, kInfoRequest.size())) return sourceChallenge();
    Bytes reply{0xFF, 0xFF, 0xFF, 0xFF, 0x49, 17};
    appendText(reply, "statprobe demo");
    appendText(reply, "de_dust2");
    appendText(reply, "cstrike");
    appendText(reply, "Counter-Strike: Source");
    appendLittle(reply, 240, 2);
    reply.push_back(static_cast<uint8_t>(std::size(kPlayers)));
    reply.push_back(kMaxPlayers);
    reply.push_back(0);    // bots
    reply.push_back('d');  // dedicated
    reply.push_back('l');  // Linux
    reply.push_back(0);    // public
    reply.push_back(1);    // VAC secured
    appendText(reply, "1.0.0.0");
    reply.push_back(0xF1);
    appendLittle(reply, port, 2);
    appendLittle(reply, 18446744073709551615ULL, 8);
    appendLittle(reply, 27020, 2);
    appendText(reply, "statprobe TV");
    appendText(reply, "demo,loopback");
    appendLittle(reply, 240, 8);
    return reply;
  }
  if (isRequest(request, size, 'U')) {
    if (!hasChallenge(request, size, 5)) return sourceChallenge();
    return sourcePlayersReply();
  }
  if (isRequest(request, size, 'V')) {  // rules, which clients ask before players
    if (!hasChallenge(request, size, 5)) return sourceChallenge();
    return sourceRulesReply();
  }
  return {};
}

// --- GoldSrc query (UDP) -----------------------------------------------------

// A reply cut into GoldSrc's split form: FE FF FF FF, the id, and a byte of
// index (high nibble) and count (low nibble), then a piece of the reply.
std::vector<Bytes> goldSrcSplit(const Bytes& reply, uint32_t id, std::size_t pieces) {
  std::vector<Bytes> fragments;
  const std::size_t piece = (reply.size() + pieces - 1) / pieces;
  for (std::size_t i = 0; i < pieces; ++i) {
    Bytes fragment{0xFE, 0xFF, 0xFF, 0xFF};
    appendLittle(fragment, id, 4);
    fragment.push_back(static_cast<uint8_t>(i << 4 | pieces));
    const auto from = reply.begin() + static_cast<long>(std::min(reply.size(), i * piece));
    fragment.insert(fragment.end(), from, reply.begin() + static_cast<long>(std::min(reply.size(), (i + 1) * piece)));
    fragments.push_back(std::move(fragment));
  }
  return fragments;
}

// A Counter-Strike 1.6 server as the engine answers: the information
// without a challenge, the obsolete reply and then the standard one (as
// servers of both eras do), players and rules after a challenge, split.
std::vector<Bytes> goldSrcReplies(const uint8_t* request, std::size_t size, uint16_t port) {
  if (isInfoRequest(request, size)) {
    Bytes obsolete{0xFF, 0xFF, 0xFF, 0xFF, 0x6D};
    appendText(obsolete, "127.0.0.1:" + std::to_string(port));
    appendText(obsolete, "statprobe GoldSrc demo");
    appendText(obsolete, "de_dust2");
    appendText(obsolete, "cstrike");
    appendText(obsolete, "Counter-Strike");
    obsolete.push_back(static_cast<uint8_t>(std::size(kPlayers)));
    obsolete.push_back(kMaxPlayers);
    obsolete.push_back(47);   // protocol
    obsolete.push_back('d');  // dedicated
    obsolete.push_back('l');  // Linux
    obsolete.push_back(0);    // public
    obsolete.push_back(0);    // no mod fields
    obsolete.push_back(1);    // VAC secured
    obsolete.push_back(0);    // bots
    Bytes standard{0xFF, 0xFF, 0xFF, 0xFF, 0x49, 48};
    appendText(standard, "statprobe GoldSrc demo");
    appendText(standard, "de_dust2");
    appendText(standard, "cstrike");
    appendText(standard, "Counter-Strike");
    appendLittle(standard, 10, 2);
    standard.push_back(static_cast<uint8_t>(std::size(kPlayers)));
    standard.push_back(kMaxPlayers);
    standard.push_back(0);    // bots
    standard.push_back('d');  // dedicated
    standard.push_back('l');  // Linux
    standard.push_back(0);    // public
    standard.push_back(1);    // VAC secured
    appendText(standard, "1.1.2.7/Stdio");
    standard.push_back(0x80);
    appendLittle(standard, port, 2);
    return {obsolete, standard};
  }
  if (isRequest(request, size, 'U')) {
    if (!hasChallenge(request, size, 5)) return {sourceChallenge()};
    return goldSrcSplit(sourcePlayersReply(), 0x0101, 2);
  }
  if (isRequest(request, size, 'V')) {
    if (!hasChallenge(request, size, 5)) return {sourceChallenge()};
    return goldSrcSplit(sourceRulesReply(), 0x0202, 3);
  }
  return {};
}

// --- Minecraft Bedrock unconnected ping (UDP) ---------------------------------

constexpr uint8_t kOfflineMagic[] = {0x00, 0xFF, 0xFF, 0x00, 0xFE, 0xFE, 0xFE, 0xFE,
                                     0xFD, 0xFD, 0xFD, 0xFD, 0x12, 0x34, 0x56, 0x78};

// 01, the client's time, the magic and its GUID; the pong echoes the time
// and carries the advertisement.
Bytes bedrockPong(const uint8_t* request, std::size_t size, uint16_t port) {
  if (size < 33 || std::memcmp(request + 9, kOfflineMagic, sizeof kOfflineMagic) != 0) return {};
  Bytes pong(request, request + 9);  // the ping's type, then its time
  pong[0] = 0x1C;
  for (int shift = 56; shift >= 0; shift -= 8) pong.push_back(static_cast<uint8_t>(0x5EEDC0DE5EEDC0DEULL >> shift));
  pong.insert(pong.end(), std::begin(kOfflineMagic), std::end(kOfflineMagic));
  const std::string text = "MCPE;\xC2\xA7" "aA statprobe demo server;766;1.21.50;" + std::to_string(std::size(kPlayers)) + ";" +
                           std::to_string(kMaxPlayers) + ";6840335470353563870;Demo level;Survival;1;" +
                           std::to_string(port) + ";" + std::to_string(port) + ";";
  pong.push_back(static_cast<uint8_t>(text.size() >> 8));
  pong.push_back(static_cast<uint8_t>(text.size()));
  append(pong, text);
  return pong;
}

// --- Minecraft status (TCP) ------------------------------------------------

std::string favicon() {
  // A stand-in for a 64x64 PNG of realistic size: the base64 alphabet over
  // and over, 12000 characters.
  static const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string icon = "data:image/png;base64,";
  for (int i = 0; i < 12000; ++i) icon += kBase64[i % 64];
  return icon;
}

std::string statusText() {
  std::string sample;
  for (std::size_t i = 0; i < std::size(kPlayers); ++i) {
    if (i != 0) sample += ",";
    sample += "{\"name\":\"" + std::string(kPlayers[i]) + "\",\"id\":\"00000000-0000-4000-8000-00000000000" +
              std::to_string(i + 1) + "\"}";
  }
  return "{\"version\":{\"name\":\"Paper 1.20.4\",\"protocol\":765},\"players\":{\"max\":" +
         std::to_string(kMaxPlayers) + ",\"online\":" + std::to_string(std::size(kPlayers)) + ",\"sample\":[" +
         sample + "]},\"description\":{\"text\":\"A statprobe demo server\"},\"favicon\":\"" + favicon() +
         "\",\"enforcesSecureChat\":true}";
}


Bytes frame(const Bytes& body) {
  Bytes framed;
  appendVarint(framed, body.size());
  framed.insert(framed.end(), body.begin(), body.end());
  return framed;
}

const Bytes& statusResponse() {
  static const Bytes kStatusResponse = [] {
    Bytes reply{0x00};
    const std::string text = statusText();
    appendVarint(reply, text.size());
    append(reply, text);
    return frame(reply);
  }();
  return kStatusResponse;
}

// --- Minecraft legacy server list ping (TCP) ------------------------------------

// The kick packet that answers a legacy ping: FF, the length in UTF-16
// units, the text in UTF-16BE. A bare FE (clients before 1.4) gets the old
// form, FE 01 (1.4 and later) the new one, as servers of today answer.
Bytes legacyKick(bool oldForm) {
  const std::u16string players(1, static_cast<char16_t>(u'0' + std::size(kPlayers)));
  std::u16string text;
  if (oldForm) {
    text = u"A statprobe demo server\u00a7" + players + u"\u00a720";
  } else {
    for (const std::u16string& field : {std::u16string(u"\u00a71"), std::u16string(u"127"), std::u16string(u"1.20.4"),
                                        std::u16string(u"A statprobe demo server"), players, std::u16string(u"20")}) {
      if (!text.empty()) text += u'\0';
      text += field;
    }
  }
  Bytes kick{0xFF, static_cast<uint8_t>(text.size() >> 8), static_cast<uint8_t>(text.size())};
  for (const char16_t unit : text) {
    kick.push_back(static_cast<uint8_t>(unit >> 8));
    kick.push_back(static_cast<uint8_t>(unit));
  }
  return kick;
}

// A connection whose first byte is FE is a legacy ping, as the game's own
// server tells them apart; its kick answers it whole, so the rest of its
// input is dropped.
bool answerLegacyPing(Bytes& pending, Bytes& out, const Enabled& enabled) {
  if (!enabled.minecraftLegacy || pending.empty() || pending[0] != 0xFE) return false;
  if (pending.size() > 1 && pending[1] != 0x01) return false;  // a status frame of 254 bytes or more
  const Bytes kick = legacyKick(pending.size() == 1);
  out.insert(out.end(), kick.begin(), kick.end());
  pending.clear();
  return true;
}

// Takes every whole frame off the front of a client's input (handshake,
// status request, ping) and appends the answers to its output.
void answerFrames(Bytes& pending, Bytes& out, const Enabled& enabled) {
  if (answerLegacyPing(pending, out, enabled)) return;
  std::size_t consumed = 0;
  while (true) {
    uint64_t length = 0;
    std::size_t at = consumed;
    bool complete = false;
    for (int shift = 0; at < pending.size() && shift < 35; shift += 7) {
      const uint8_t byte = pending[at++];
      length |= uint64_t(byte & 0x7F) << shift;
      if ((byte & 0x80) == 0) {
        complete = true;
        break;
      }
    }
    if (!complete || pending.size() - at < length) break;
    const auto body = pending.begin() + static_cast<long>(at);
    const auto bodyEnd = body + static_cast<long>(length);
    consumed = at + length;
    if (length == 0 || !enabled.minecraftTcp) continue;
    if (*body == 0x00 && length == 1) {  // status request
      out.insert(out.end(), statusResponse().begin(), statusResponse().end());
    } else if (*body == 0x01) {  // ping: echo as pong
      appendVarint(out, length);
      out.insert(out.end(), body, bodyEnd);
    }
  }
  pending.erase(pending.begin(), pending.begin() + static_cast<long>(consumed));
}

// The datagrams that answer one stateless request, in order (the Minecraft
// query, which keeps a challenge per client, is the server's own).
std::vector<Bytes> datagramReplies(const uint8_t* request, std::size_t size, uint16_t port, const Enabled& enabled) {
  const auto one = [](Bytes reply) { return reply.empty() ? std::vector<Bytes>{} : std::vector<Bytes>{std::move(reply)}; };
  if (request[0] == 0xFF && enabled.source) return one(sourceReply(request, size, port));
  if (request[0] == 0xFF && enabled.goldsrc) return goldSrcReplies(request, size, port);
  if (request[0] == 0x01 && enabled.minecraftBedrock) return one(bedrockPong(request, size, port));
  return {};
}

// --- sockets and the loop ----------------------------------------------------

class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Socket& operator=(Socket&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { reset(); }
  int fd() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
};

// The parts a fleet's port can play (see the header comment).
enum class TcpPlay { Answer, Hold, Refuse };
enum class UdpPlay { Answer, SourceOnly, Silent, Unreachable };

struct Kind {
  std::string_view name;
  TcpPlay tcp;
  UdpPlay udp;
};

constexpr Kind kKinds[] = {
    {"answer", TcpPlay::Answer, UdpPlay::Answer},
    {"java-udp-filtered", TcpPlay::Answer, UdpPlay::Silent},
    {"java-udp-closed", TcpPlay::Answer, UdpPlay::Unreachable},
    {"source", TcpPlay::Refuse, UdpPlay::SourceOnly},
    {"dead", TcpPlay::Hold, UdpPlay::Silent},
    {"closed", TcpPlay::Refuse, UdpPlay::Unreachable},
};
constexpr const Kind& kAnswer = kKinds[0];

constexpr std::string_view kMixedFleet =
    "java-udp-filtered,java-udp-closed,java-udp-filtered,source,java-udp-filtered,"
    "dead,java-udp-filtered,java-udp-closed,java-udp-filtered,source";

// The kinds of a -fleet value, in order; empty when a name is unknown.
std::vector<const Kind*> parseFleet(std::string_view list) {
  if (list == "mixed") list = kMixedFleet;
  std::vector<const Kind*> fleet;
  while (true) {
    const auto comma = list.find(',');
    const std::string_view name = list.substr(0, comma);
    const auto* found = std::find_if(std::begin(kKinds), std::end(kKinds), [&](const Kind& k) { return k.name == name; });
    if (found == std::end(kKinds)) return {};
    fleet.push_back(found);
    if (comma == std::string_view::npos) return fleet;
    list.remove_prefix(comma + 1);
  }
}

// A TCP socket bound to the port, listening unless the port refuses
// connections; a UDP socket bound to it, connected to itself when the port
// is to be unreachable (no datagram from anyone else is then delivered to
// it, so the kernel answers port unreachable, and the port stays taken).
Socket bindLoopback(int type, uint16_t port, bool closed) {
  Socket socket(::socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket) return socket;
  // Only the listener may reuse an address: on UDP the option would let two
  // servers share one port.
  if (type == SOCK_STREAM) {
    const int yes = 1;
    ::setsockopt(socket.fd(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(socket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return Socket();
  if (type == SOCK_STREAM && !closed && ::listen(socket.fd(), 65535) != 0) return Socket();
  if (type == SOCK_DGRAM && closed &&
      ::connect(socket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return Socket();
  }
  return socket;
}

uint16_t boundPort(const Socket& socket) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// One port: its TCP socket, its UDP socket and the part it plays.
struct Port {
  uint16_t number = 0;
  Socket tcp;
  Socket udp;
  const Kind* kind = &kAnswer;
};

std::optional<Port> bindPort(uint16_t number, const Kind& kind) {
  Port port{number, bindLoopback(SOCK_STREAM, number, kind.tcp == TcpPlay::Refuse), Socket(), &kind};
  if (!port.tcp) return std::nullopt;
  port.number = boundPort(port.tcp);
  port.udp = bindLoopback(SOCK_DGRAM, port.number, kind.udp == UdpPlay::Unreachable);
  if (!port.udp) return std::nullopt;
  return port;
}

// The single port: with 0, the system picks it for TCP and UDP must then be
// free on the same number, which is retried a few times.
std::optional<Port> bindSinglePort(uint16_t number, const Kind& kind) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (auto port = bindPort(number, kind)) return port;
    if (number != 0) break;
  }
  return std::nullopt;
}

// count ports from first on, port i playing fleet[i % size]; or, when one is
// taken, how many of them could be bound before it.
struct BoundRange {
  std::vector<Port> ports;
  std::size_t failedAt = 0;
};

BoundRange bindRange(uint16_t first, std::size_t count, const std::vector<const Kind*>& fleet) {
  BoundRange range;
  range.ports.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto port = bindPort(static_cast<uint16_t>(first + i), *fleet[i % fleet.size()]);
    if (!port) return {{}, i};
    range.ports.push_back(std::move(*port));
  }
  return range;
}

// A free range of count ports starting in [low, high - count], searched from
// a random start: a taken port moves the search past it, wrapping around.
std::vector<Port> bindFreeRangeIn(long low, long high, std::size_t count, const std::vector<const Kind*>& fleet,
                                  std::mt19937& pick) {
  const long starts = high - low - static_cast<long>(count) + 1;
  if (starts <= 0) return {};
  const long offset = std::uniform_int_distribution<long>(0, starts - 1)(pick);
  for (long scanned = 0; scanned < starts;) {
    auto range = bindRange(static_cast<uint16_t>(low + (offset + scanned) % starts), count, fleet);
    if (!range.ports.empty()) return std::move(range.ports);
    scanned += static_cast<long>(range.failedAt) + 1;
  }
  return {};
}

// A free range of count ports, preferably between 10000 and the start of the
// ephemeral ports, else anywhere outside those, so that the clients' own
// ports stay plentiful and are never a fleet's.
std::vector<Port> bindFreeRange(std::size_t count, const std::vector<const Kind*>& fleet) {
  long ephemeralLow = 32768, ephemeralHigh = 60999;
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  range >> ephemeralLow >> ephemeralHigh;
  std::mt19937 pick(std::random_device{}());
  const std::pair<long, long> areas[] = {
      {std::min(10000L, ephemeralLow), ephemeralLow}, {ephemeralHigh + 1, 65536}, {1024, std::min(10000L, ephemeralLow)}};
  for (const auto& [low, high] : areas) {
    auto ports = bindFreeRangeIn(low, high, count, fleet, pick);
    if (!ports.empty()) return ports;
  }
  return {};
}

// How the Minecraft query's challenges are kept: one per client address and
// port, as the game's own server keeps them, or one per client address, as
// a proxy in front of it that hides the client's port may.
enum class QueryState { Address, Ip };

// What a server is and does beside its ports.
struct Setup {
  Enabled enabled;
  bool lossy = false;
  QueryState queryState = QueryState::Address;
};

// Requests a server received, for -stats.
struct Counts {
  uint64_t handshakes = 0;     // Minecraft query handshakes
  uint64_t statsAnswered = 0;  // stat requests with the client's latest token
  uint64_t statsRefused = 0;   // stat requests with any other token: no reply
  uint64_t sourceInfo = 0;     // A2S_INFO requests, with or without a challenge
  uint64_t tcpConnections = 0;

  Counts& operator+=(const Counts& other) {
    handshakes += other.handshakes;
    statsAnswered += other.statsAnswered;
    statsRefused += other.statsRefused;
    sourceInfo += other.sourceInfo;
    tcpConnections += other.tcpConnections;
    return *this;
  }
};

struct Connection {
  Socket socket;
  Bytes pending;
  Bytes out;
  std::size_t sent = 0;
  bool peerDone = false;
  bool held = false;  // a dead port's: never read or answered
};

class Server {
 public:
  Server(std::vector<Port> ports, const Setup& setup)
      : ports_(std::move(ports)),
        enabled_(setup.enabled),
        lossy_(setup.lossy),
        queryState_(setup.queryState),
        nextToken_(ports_.size(), kQueryToken) {}

  // Serves until stop, or until stopping is set; a server given a signal
  // descriptor (a signalfd, else -1) sets stopping when a signal comes.
  bool run(Clock::time_point stop, std::atomic<bool>& stopping, int signals) {
    epoll_ = Socket(::epoll_create1(EPOLL_CLOEXEC));
    if (!epoll_) return false;
    if (signals >= 0 && !watch(signals, EPOLLIN, kSignalTag)) return false;
    for (std::size_t i = 0; i < ports_.size(); ++i) {
      const Kind& kind = *ports_[i].kind;
      if (kind.tcp != TcpPlay::Refuse && !watch(ports_[i].tcp.fd(), EPOLLIN, kTcpTag | i)) return false;
      if (kind.udp != UdpPlay::Unreachable && !watch(ports_[i].udp.fd(), EPOLLIN, kUdpTag | i)) return false;
    }
    std::vector<epoll_event> events(1024);
    while (true) {
      const auto now = Clock::now();
      if (now >= stop || stopping.load(std::memory_order_relaxed)) return true;
      expire(deadlines_, now);
      expire(holdDeadlines_, now);
      if (!starved_.empty()) retryAccepts();
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(stop - now).count();
      const int ready = ::epoll_wait(epoll_.fd(), events.data(), static_cast<int>(events.size()),
                                     static_cast<int>(std::min<long>(left + 1, 50)));
      for (int i = 0; i < ready; ++i) {
        if ((events[static_cast<std::size_t>(i)].data.u64 & kTagMask) == kSignalTag) stopping = true;
        dispatch(events[static_cast<std::size_t>(i)]);
      }
    }
  }

  const Counts& counts() const { return counts_; }

 private:
  using Deadlines = std::deque<std::pair<Clock::time_point, uint64_t>>;  // in order of connection, so of deadline

  // What an event's data says: the kind of socket, and its port's index or
  // the connection's serial number.
  static constexpr uint64_t kSignalTag = 0;
  static constexpr uint64_t kTcpTag = 1ULL << 62;
  static constexpr uint64_t kUdpTag = 2ULL << 62;
  static constexpr uint64_t kConnectionTag = 3ULL << 62;
  static constexpr uint64_t kTagMask = 3ULL << 62;
  // A client is served for at most this long after it connected.
  static constexpr auto kIdleLimit = std::chrono::seconds(2);
  // A dead port holds a connection for at most this long: longer than any
  // client waits for it, short enough that leftovers free their descriptors.
  static constexpr auto kHoldLimit = std::chrono::seconds(60);
  // Input that holds no whole frame past this size is not a client's.
  static constexpr std::size_t kInputLimit = 1 << 20;
  // A client that asks faster than it reads is dropped past this backlog.
  static constexpr std::size_t kOutputLimit = 8 << 20;
  // The lossy mode forgets whom it has seen past this many (client, kind) pairs.
  static constexpr std::size_t kLossyMemory = 1 << 20;
  // The Minecraft query forgets every challenge past this many clients.
  static constexpr std::size_t kChallengeMemory = 1 << 20;

  bool watch(int fd, uint32_t events, uint64_t data) {
    epoll_event event{};
    event.events = events | EPOLLET;
    event.data.u64 = data;
    return ::epoll_ctl(epoll_.fd(), EPOLL_CTL_ADD, fd, &event) == 0;
  }

  void dispatch(const epoll_event& event) {
    const uint64_t tag = event.data.u64 & kTagMask;
    const uint64_t value = event.data.u64 & ~kTagMask;
    if (tag == kTcpTag) acceptAll(static_cast<std::size_t>(value));
    if (tag == kUdpTag) answerAll(static_cast<std::size_t>(value));
    if (tag == kConnectionTag) serve(value);
  }

  void acceptAll(std::size_t index) {
    const bool hold = ports_[index].kind->tcp == TcpPlay::Hold;
    while (true) {
      const int fd = ::accept4(ports_[index].tcp.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        // Out of descriptors or memory: the queued clients wait until a
        // connection closes or the next tick.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) starved_.push_back(index);
        return;
      }
      ++counts_.tcpConnections;
      const uint64_t serial = nextSerial_++;
      // A held connection is only watched for its client's hang-up.
      if (!watch(fd, hold ? EPOLLRDHUP : EPOLLIN | EPOLLOUT | EPOLLRDHUP, kConnectionTag | serial)) {
        ::close(fd);
        continue;
      }
      connections_.emplace(serial, Connection{Socket(fd), {}, {}, 0, false, hold});
      (hold ? holdDeadlines_ : deadlines_).emplace_back(Clock::now() + (hold ? kHoldLimit : kIdleLimit), serial);
    }
  }

  void retryAccepts() {
    std::vector<std::size_t> waiting;
    waiting.swap(starved_);
    for (const std::size_t index : waiting) acceptAll(index);
  }

  void serve(uint64_t serial) {
    const auto found = connections_.find(serial);
    if (found == connections_.end()) return;
    Connection& connection = found->second;
    if (connection.held || !receive(connection) || !flush(connection) ||
        (connection.peerDone && connection.sent == connection.out.size())) {
      close(found);
    }
  }

  // Reads until the socket has nothing more; false when the connection must end.
  bool receive(Connection& connection) {
    uint8_t chunk[16384];
    while (!connection.peerDone) {
      const ssize_t n = ::recv(connection.socket.fd(), chunk, sizeof chunk, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
      }
      if (n == 0) {
        connection.peerDone = true;
        break;
      }
      connection.pending.insert(connection.pending.end(), chunk, chunk + n);
      answerFrames(connection.pending, connection.out, enabled_);
      if (connection.pending.size() > kInputLimit || connection.out.size() > kOutputLimit) return false;
    }
    return true;
  }

  bool flush(Connection& connection) {
    while (connection.sent < connection.out.size()) {
      const ssize_t n = ::send(connection.socket.fd(), connection.out.data() + connection.sent,
                               connection.out.size() - connection.sent, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
      }
      connection.sent += static_cast<std::size_t>(n);
    }
    connection.out.clear();
    connection.sent = 0;
    return true;
  }

  void close(std::unordered_map<uint64_t, Connection>::iterator connection) {
    connections_.erase(connection);
    if (!starved_.empty()) retryAccepts();
  }

  void expire(Deadlines& deadlines, Clock::time_point now) {
    while (!deadlines.empty() && deadlines.front().first <= now) {
      const auto found = connections_.find(deadlines.front().second);
      deadlines.pop_front();
      if (found != connections_.end()) close(found);
    }
  }

  // The lossy mode's rule: true for the first datagram of its kind from
  // this client to this port.
  bool dropsFirst(std::size_t index, const sockaddr_storage& peer, const uint8_t* request, std::size_t size) {
    if (peer.ss_family != AF_INET) return false;
    const auto& from = reinterpret_cast<const sockaddr_in&>(peer);
    // The type byte: after FF FF FF FF for Source, after FE FD for the
    // Minecraft query, the first byte otherwise.
    const uint8_t type = request[0] == 0xFF && size > 4 ? request[4] : request[0] == 0xFE && size > 2 ? request[2]
                                                                                                     : request[0];
    // Fleet ports are loopback addresses: the low 24 bits tell them apart.
    const uint64_t key = (uint64_t{index & 0xFFFF} << 48) | (uint64_t{ntohs(from.sin_port)} << 32) |
                         (uint64_t{ntohl(from.sin_addr.s_addr) & 0xFFFFFF} << 8) | type;
    if (lossySeen_.size() >= kLossyMemory) lossySeen_.clear();
    return lossySeen_.insert(key).second;
  }

  // The Minecraft query as the game's server answers it: a handshake gives
  // the client a new token, which replaces any earlier one of that client;
  // a stat request is answered only with the client's latest token, and the
  // answer carries the session id of the handshake that gave it.
  Bytes answerQuery(std::size_t index, const sockaddr_storage& peer, const uint8_t* request, std::size_t size) {
    if (peer.ss_family != AF_INET) return {};
    const auto& from = reinterpret_cast<const sockaddr_in&>(peer);
    // Fleet ports are loopback addresses: the low 24 bits tell them apart.
    const uint64_t clientPort = queryState_ == QueryState::Address ? ntohs(from.sin_port) : 0;
    const uint64_t key = (uint64_t{index & 0xFFFF} << 40) | (uint64_t{ntohl(from.sin_addr.s_addr) & 0xFFFFFF} << 16) |
                         clientPort;
    if (isQueryHandshake(request, size)) {
      ++counts_.handshakes;
      if (challenges_.size() >= kChallengeMemory) challenges_.clear();
      Challenge& challenge = challenges_[key];
      challenge.token = nextToken_[index]++;
      std::memcpy(challenge.session, request + 3, sizeof challenge.session);
      return minecraftHandshakeReply(challenge);
    }
    if (!isQueryStat(request, size)) return {};
    const auto found = challenges_.find(key);
    if (found == challenges_.end() || found->second.token != statToken(request)) {
      ++counts_.statsRefused;
      return {};
    }
    ++counts_.statsAnswered;
    return minecraftStatReply(found->second, size >= 15, ports_[index].number);
  }

  void answerAll(std::size_t index) {
    const Port& port = ports_[index];
    const UdpPlay play = port.kind->udp;
    uint8_t request[2048];
    // Errors the socket reports once (an ICMP message) are skipped; the
    // bound keeps a socket that fails on every call from holding the loop.
    for (int failures = 0; failures < 64;) {
      sockaddr_storage peer{};
      socklen_t peerLength = sizeof peer;
      const ssize_t n =
          ::recvfrom(port.udp.fd(), request, sizeof request, 0, reinterpret_cast<sockaddr*>(&peer), &peerLength);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        ++failures;
        continue;
      }
      const auto size = static_cast<std::size_t>(n);
      if (size == 0 || play == UdpPlay::Silent) continue;
      if (play == UdpPlay::SourceOnly && (size < 4 || std::memcmp(request, "\xFF\xFF\xFF\xFF", 4) != 0)) continue;
      if (lossy_ && dropsFirst(index, peer, request, size)) continue;
      if (request[0] == 0xFE) {
        const Bytes reply = enabled_.minecraftUdp ? answerQuery(index, peer, request, size) : Bytes();
        if (!reply.empty()) {
          ::sendto(port.udp.fd(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&peer), peerLength);
        }
        continue;
      }
      if (isInfoRequest(request, size)) ++counts_.sourceInfo;
      for (const Bytes& reply : datagramReplies(request, size, port.number, enabled_)) {
        ::sendto(port.udp.fd(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&peer), peerLength);
      }
    }
  }

  std::vector<Port> ports_;
  Enabled enabled_;
  bool lossy_ = false;
  QueryState queryState_ = QueryState::Address;
  std::vector<uint32_t> nextToken_;  // by port index
  std::unordered_map<uint64_t, Challenge> challenges_;  // by port index and client
  Counts counts_;
  Socket epoll_;
  std::unordered_map<uint64_t, Connection> connections_;
  Deadlines deadlines_;
  Deadlines holdDeadlines_;
  std::vector<std::size_t> starved_;  // listeners whose queue waits for a descriptor
  std::unordered_set<uint64_t> lossySeen_;
  uint64_t nextSerial_ = 0;
};

// The soft open-file limit, raised to the hard one.
rlim_t raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::getrlimit(RLIMIT_NOFILE, &limit);
  }
  return limit.rlim_cur;
}

// Every threads-th port for each thread, so that each gets a share of every
// part the fleet plays.
std::vector<std::vector<Port>> shares(std::vector<Port> ports, std::size_t threads) {
  std::vector<std::vector<Port>> out(std::min(threads, ports.size()));
  for (std::size_t i = 0; i < ports.size(); ++i) out[i % out.size()].push_back(std::move(ports[i]));
  return out;
}

// Serves each share on a thread of its own (the first on this one) until
// stop, or until a signal comes on the signal descriptor (-1 for none); what
// they received, or nothing when any loop could not be set up.
std::optional<Counts> serve(std::vector<std::vector<Port>> portShares, const Setup& setup, Clock::time_point stop,
                            int signals) {
  std::vector<Server> servers;
  servers.reserve(portShares.size());
  for (auto& share : portShares) servers.emplace_back(std::move(share), setup);
  std::atomic<bool> stopping{false};
  std::vector<char> served(servers.size(), 0);
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < servers.size(); ++i) {
    threads.emplace_back([&, i] { served[i] = servers[i].run(stop, stopping, -1); });
  }
  served[0] = servers[0].run(stop, stopping, signals);
  // A loop that could not start ends the others too.
  if (!served[0]) stopping = true;
  for (auto& thread : threads) thread.join();
  if (!std::all_of(served.begin(), served.end(), [](char ok) { return ok != 0; })) return std::nullopt;
  Counts counts;
  for (const Server& server : servers) counts += server.counts();
  return counts;
}

// SIGTERM and SIGINT as a descriptor that becomes readable when one comes,
// blocked first (in this thread, and so in every thread started after) so
// that neither ends the process; an empty Socket when that cannot be had.
Socket signalDescriptor() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  if (::pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0) return Socket();
  return Socket(::signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC));
}

std::string fleetText(const std::vector<const Kind*>& fleet) {
  std::string text;
  for (const Kind* kind : fleet) {
    if (!text.empty()) text += ',';
    text += kind->name;
  }
  return text;
}

int usage() {
  std::fputs("usage: statprobe-demo [-port N] [-ports COUNT] [-seconds S] [-protocols source,minecraft_udp,minecraft_tcp]\n"
             "                      [-fleet mixed|KIND,KIND...] [-threads N] [-lossy] [-query-state address|ip] [-stats]\n"
             "kinds: answer java-udp-filtered java-udp-closed source dead closed\n",
             stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  long port = 25565;
  long count = 0;  // 0: the single port
  double seconds = 10;
  std::vector<const Kind*> fleet{&kAnswer};
  bool fleetGiven = false;
  long threads = 1;
  Setup setup;
  bool stats = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view option = argv[i];
    if (option == "-lossy") {
      setup.lossy = true;
      continue;
    }
    if (option == "-stats") {
      stats = true;
      continue;
    }
    if (i + 1 >= argc) return usage();
    const char* value = argv[++i];
    if (option == "-port") {
      port = std::strtol(value, nullptr, 10);
      if (port < 0 || port > 65535) return usage();
    } else if (option == "-ports") {
      count = std::strtol(value, nullptr, 10);
      if (count < 1 || count > 65535) return usage();
    } else if (option == "-seconds") {
      seconds = std::strtod(value, nullptr);
      if (!(seconds > 0 && seconds <= 3600)) return usage();
    } else if (option == "-protocols") {
      if (!enableProtocols(value, setup.enabled)) return usage();
    } else if (option == "-fleet") {
      fleet = parseFleet(value);
      if (fleet.empty()) return usage();
      fleetGiven = true;
    } else if (option == "-threads") {
      threads = std::strtol(value, nullptr, 10);
      if (threads < 1 || threads > 256) return usage();
    } else if (option == "-query-state") {
      const std::string_view state = value;
      if (state != "address" && state != "ip") return usage();
      setup.queryState = state == "ip" ? QueryState::Ip : QueryState::Address;
    } else {
      return usage();
    }
  }
  if (count > 0 && port != 0 && port + count - 1 > 65535) return usage();

  const rlim_t descriptors = raiseDescriptorLimit();
  std::vector<Port> ports;
  if (count == 0) {
    auto single = bindSinglePort(static_cast<uint16_t>(port), *fleet.front());
    if (!single) {
      std::fprintf(stderr, "statprobe-demo: cannot listen on 127.0.0.1:%ld: %s\n", port, std::strerror(errno));
      return 1;
    }
    ports.push_back(std::move(*single));
  } else {
    // Two descriptors a port, and room for connections and the loops.
    const auto needed = static_cast<rlim_t>(2 * count + 256 + threads);
    if (needed > descriptors) {
      std::fprintf(stderr,
                   "statprobe-demo: %ld ports need about %llu descriptors, the open-file limit is %llu: "
                   "split them over several processes\n",
                   count, static_cast<unsigned long long>(needed), static_cast<unsigned long long>(descriptors));
      return 1;
    }
    const auto size = static_cast<std::size_t>(count);
    ports = port == 0 ? bindFreeRange(size, fleet) : bindRange(static_cast<uint16_t>(port), size, fleet).ports;
    if (ports.empty()) {
      std::fprintf(stderr, "statprobe-demo: cannot listen on %ld ports of 127.0.0.1 from %ld: %s\n", count, port,
                   std::strerror(errno));
      return 1;
    }
  }
  if (count == 0) {
    std::printf("listening on 127.0.0.1:%u\n", ports.front().number);
  } else {
    std::printf("listening on 127.0.0.1:%u-%u\n", ports.front().number, ports.back().number);
  }
  if (fleetGiven) std::printf("fleet %s\n", fleetText(fleet).c_str());
  std::fflush(stdout);

  const auto stop = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  Socket signals;
  if (stats && !(signals = signalDescriptor())) {
    std::fprintf(stderr, "statprobe-demo: cannot take signals: %s\n", std::strerror(errno));
    return 1;
  }
  const auto counts = serve(shares(std::move(ports), static_cast<std::size_t>(threads)), setup, stop, signals.fd());
  if (!counts) {
    std::fprintf(stderr, "statprobe-demo: cannot serve: %s\n", std::strerror(errno));
    return 1;
  }
  if (stats) {
    std::fprintf(stderr,
                 "stats handshakes=%llu stat-answered=%llu stat-refused=%llu a2s-info=%llu tcp-connections=%llu\n",
                 static_cast<unsigned long long>(counts->handshakes), static_cast<unsigned long long>(counts->statsAnswered),
                 static_cast<unsigned long long>(counts->statsRefused), static_cast<unsigned long long>(counts->sourceInfo),
                 static_cast<unsigned long long>(counts->tcpConnections));
  }
  return 0;
}
