// statprobe-demo: a canned game server on loopback that answers the
// Minecraft status exchange (TCP), the Minecraft query (UDP) and the Source
// server query (UDP), so the tool can be tried and tested without a real
// server. It binds to 127.0.0.1 only and stops by itself.
//
//   statprobe-demo [-port N] [-seconds S] [-protocols source,minecraft_udp,minecraft_tcp]
//
// With port 0 the system picks a free port; the chosen one is printed as
// "listening on 127.0.0.1:PORT" on standard output, flushed at once.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// The canned server. Every protocol reports the same players.
constexpr const char* kPlayers[] = {"Alice", "Bob", "Carol"};
constexpr int kMaxPlayers = 20;
constexpr uint32_t kQueryToken = 9513307;
constexpr uint8_t kSourceChallenge[] = {0x4B, 0xA1, 0x7C, 0x03};

struct Enabled {
  bool source = true;
  bool minecraftUdp = true;
  bool minecraftTcp = true;
};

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

Bytes minecraftQueryReply(const uint8_t* request, std::size_t size, uint16_t port) {
  // FE FD, type, session id (4), then the token and padding of a stat request.
  if (size < 7 || request[0] != 0xFE || request[1] != 0xFD) return {};
  const uint8_t type = request[2];
  Bytes reply{type, request[3], request[4], request[5], request[6]};
  if (type == 0x09) {
    appendText(reply, std::to_string(kQueryToken));
    return reply;
  }
  if (type != 0x00 || size < 11) return {};
  const uint32_t token = (uint32_t{request[7]} << 24) | (uint32_t{request[8]} << 16) | (uint32_t{request[9]} << 8) |
                         uint32_t{request[10]};
  if (token != kQueryToken) return {};
  const std::string players = std::to_string(std::size(kPlayers));
  const std::string maxPlayers = std::to_string(kMaxPlayers);
  if (size < 15) {  // basic stat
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

Bytes sourceReply(const uint8_t* request, std::size_t size, uint16_t port) {
  constexpr std::string_view kInfoRequest("\xFF\xFF\xFF\xFFTSource Engine Query\0", 25);
  if (size >= kInfoRequest.size() && std::memcmp(request, kInfoRequest.data(), kInfoRequest.size()) == 0) {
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
  if (size >= 9 && std::memcmp(request, "\xFF\xFF\xFF\xFF\x55", 5) == 0) {
    if (!hasChallenge(request, size, 5)) return sourceChallenge();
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
  if (size >= 9 && std::memcmp(request, "\xFF\xFF\xFF\xFF\x56", 5) == 0) {  // rules, which clients ask before players
    if (!hasChallenge(request, size, 5)) return sourceChallenge();
    Bytes reply{0xFF, 0xFF, 0xFF, 0xFF, 0x45};
    appendLittle(reply, 2, 2);
    appendText(reply, "mp_friendlyfire");
    appendText(reply, "0");
    appendText(reply, "sv_gravity");
    appendText(reply, "800");
    return reply;
  }
  return {};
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

bool sendAll(int fd, const Bytes& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads whole frames from one client: handshake, status request, ping.
void serveStatusClient(int fd, const Enabled& enabled) {
  Bytes pending;
  const auto idleLimit = Clock::now() + std::chrono::seconds(2);
  while (Clock::now() < idleLimit) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, 100) <= 0) continue;
    uint8_t chunk[4096];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    pending.insert(pending.end(), chunk, chunk + n);
    while (true) {
      uint64_t length = 0;
      std::size_t at = 0;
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
      const Bytes body(pending.begin() + static_cast<long>(at), pending.begin() + static_cast<long>(at + length));
      pending.erase(pending.begin(), pending.begin() + static_cast<long>(at + length));
      if (body.empty()) continue;
      if (body[0] == 0x00 && body.size() == 1 && enabled.minecraftTcp) {  // status request
        static const Bytes kStatusResponse = [] {
          Bytes reply{0x00};
          const std::string text = statusText();
          appendVarint(reply, text.size());
          append(reply, text);
          return frame(reply);
        }();
        if (!sendAll(fd, kStatusResponse)) return;
      } else if (body[0] == 0x01 && enabled.minecraftTcp) {  // ping: echo as pong
        if (!sendAll(fd, frame(body))) return;
      }
    }
  }
}

void serveTcp(int listener, Clock::time_point stop, const Enabled& enabled) {
  while (Clock::now() < stop) {
    pollfd entry{listener, POLLIN, 0};
    if (::poll(&entry, 1, 50) <= 0) continue;
    const int client = ::accept(listener, nullptr, nullptr);
    if (client < 0) continue;
    std::thread([client, &enabled] {
      serveStatusClient(client, enabled);
      ::close(client);
    }).detach();
  }
}

void serveUdp(int socket, uint16_t port, Clock::time_point stop, const Enabled& enabled) {
  while (Clock::now() < stop) {
    pollfd entry{socket, POLLIN, 0};
    if (::poll(&entry, 1, 50) <= 0) continue;
    uint8_t request[2048];
    sockaddr_storage peer{};
    socklen_t peerLength = sizeof peer;
    const ssize_t n = ::recvfrom(socket, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&peer), &peerLength);
    if (n <= 0) continue;
    const auto size = static_cast<std::size_t>(n);
    Bytes reply;
    if (request[0] == 0xFE && enabled.minecraftUdp) reply = minecraftQueryReply(request, size, port);
    if (request[0] == 0xFF && enabled.source) reply = sourceReply(request, size, port);
    if (!reply.empty()) {
      ::sendto(socket, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&peer), peerLength);
    }
  }
}

int bindLoopback(int type, uint16_t port) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

uint16_t boundPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

int usage() {
  std::fputs("usage: statprobe-demo [-port N] [-seconds S] [-protocols source,minecraft_udp,minecraft_tcp]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  long port = 25565;
  double seconds = 10;
  Enabled enabled;
  for (int i = 1; i < argc; ++i) {
    const std::string_view option = argv[i];
    if (i + 1 >= argc) return usage();
    const char* value = argv[++i];
    if (option == "-port") {
      port = std::strtol(value, nullptr, 10);
      if (port < 0 || port > 65535) return usage();
    } else if (option == "-seconds") {
      seconds = std::strtod(value, nullptr);
      if (!(seconds > 0 && seconds <= 3600)) return usage();
    } else if (option == "-protocols") {
      const std::string list = std::string(",") + value + ",";
      enabled.source = list.find(",source,") != std::string::npos;
      enabled.minecraftUdp = list.find(",minecraft_udp,") != std::string::npos;
      enabled.minecraftTcp = list.find(",minecraft_tcp,") != std::string::npos;
    } else {
      return usage();
    }
  }

  // One port for both transports: pick it with TCP, then bind UDP to it.
  int tcp = -1, udp = -1;
  for (int attempt = 0; attempt < 20 && udp < 0; ++attempt) {
    tcp = bindLoopback(SOCK_STREAM, static_cast<uint16_t>(port));
    if (tcp < 0) break;
    udp = bindLoopback(SOCK_DGRAM, boundPort(tcp));
    if (udp < 0) {
      ::close(tcp);
      tcp = -1;
      if (port != 0) break;
    }
  }
  if (tcp < 0 || udp < 0 || ::listen(tcp, 64) != 0) {
    std::fprintf(stderr, "statprobe-demo: cannot listen on 127.0.0.1:%ld: %s\n", port, std::strerror(errno));
    return 1;
  }
  const uint16_t bound = boundPort(tcp);
  std::printf("listening on 127.0.0.1:%u\n", bound);
  std::fflush(stdout);

  const auto stop = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::thread udpServer([&] { serveUdp(udp, bound, stop, enabled); });
  serveTcp(tcp, stop, enabled);
  udpServer.join();
  ::close(tcp);
  ::close(udp);
  return 0;
}
