// SPDX-License-Identifier: MIT
// A whole protocol exchange against a scripted peer made of the fuzz input,
// over a socket pair instead of the network: any replies, in any number,
// end in an answer or an error, never a crash or a hang.
//
// Input: the protocol's name and a zero byte, so that an input keeps its
// protocol whatever the registry's order; one byte of choices (1: Rules,
// 2: ReadAsGame, 0x80: over tcp the peer ends its stream after the
// replies); then replies, each a two-byte big-endian length and that many
// bytes. An input that names no protocol is skipped. For fivem the first
// reply is the getinfo reply, its challenge put in place of whatever
// follows "\challenge\" up to the next backslash, and the others are what
// its HTTP connection (a second socket pair) receives, one after each
// request, with the stream's end after them; a second dial is refused.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>
#include <vector>

#include "internal/protocols/fivem.h"
#include "registry.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::vector<Bytes> repliesOf(const uint8_t* data, std::size_t size) {
  std::vector<Bytes> replies;
  while (size >= 2) {
    const std::size_t length = std::min<std::size_t>((std::size_t{data[0]} << 8) | data[1], size - 2);
    replies.emplace_back(data + 2, data + 2 + length);
    data += 2 + length;
    size -= 2 + length;
  }
  return replies;
}

// Answers each request with the next reply; replies beyond the requests
// follow at once, as split fragments would. With the protocol's own tag the
// reply echoes its request where the tag says, so that a fuzzed reply gets
// past the check of its tag.
void serveDatagrams(int fd, std::vector<Bytes> replies, std::optional<statprobe::internal::ReplyTag> echo) {
  Bytes last;
  for (Bytes& reply : replies) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, 5) > 0) {
      uint8_t request[2048];
      const ssize_t n = ::recv(fd, request, sizeof request, 0);
      if (n > 0) last.assign(request, request + n);
    }
    if (echo && reply.size() >= echo->InReply + echo->Width && last.size() >= echo->InRequest + echo->Width) {
      std::memcpy(reply.data() + echo->InReply, last.data() + echo->InRequest, echo->Width);
    }
    (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
  }
}

// The first reply with the challenge of the request it answers in place.
void serveInfo(int fd, Bytes reply) {
  pollfd entry{fd, POLLIN, 0};
  if (::poll(&entry, 1, 5) > 0) {
    uint8_t request[2048];
    const ssize_t n = ::recv(fd, request, sizeof request, 0);
    constexpr std::string_view kGetInfo = "\xFF\xFF\xFF\xFFgetinfo ";
    constexpr std::string_view kKey = "\\challenge\\";
    const std::string_view asked(reinterpret_cast<const char*>(request), n > 0 ? static_cast<std::size_t>(n) : 0);
    std::string text(reply.begin(), reply.end());
    const auto key = text.find(kKey);
    if (asked.starts_with(kGetInfo) && key != std::string::npos) {
      const auto start = key + kKey.size();
      text.replace(start, text.find('\\', start) - start, asked.substr(kGetInfo.size()));
      reply.assign(text.begin(), text.end());
    }
  }
  (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
}

// fivem's whole exchange: its datagram, then its HTTP connection.
void runFiveM(const statprobe::internal::FiveM& fivem, std::vector<Bytes> replies) {
  using namespace statprobe;
  using namespace statprobe::internal;
  int datagrams[2];
  int stream[2];
  if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, datagrams) != 0) return;
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, stream) != 0) {
    ::close(datagrams[0]);
    ::close(datagrams[1]);
    return;
  }
  // The getinfo reply, then each further reply once a request came on the
  // stream (or a moment passed), and the stream's end.
  std::thread peer([&replies, udp = datagrams[1], tcp = stream[1]] {
    serveInfo(udp, replies.empty() ? Bytes() : replies[0]);
    for (std::size_t i = 1; i < replies.size(); ++i) {
      pollfd entry{tcp, POLLIN, 0};
      if (::poll(&entry, 1, 5) > 0) {
        uint8_t request[2048];
        (void)::recv(tcp, request, sizeof request, MSG_DONTWAIT);
      }
      (void)::send(tcp, replies[i].data(), replies[i].size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    ::shutdown(tcp, SHUT_WR);
  });
  boost::asio::io_context loop(1);
  {
    Connection connection(loop.get_executor());
    connection.Adopt(datagrams[0], false, "127.0.0.1", 30120, std::chrono::milliseconds(10));
    int lent = stream[0];
    FiveM::StreamDial dial = [&lent](Connection& opened) -> awaitable<Result<void>> {
      if (lent < 0) co_return Error("dial tcp 127.0.0.1:30120: connection refused", ErrorKind::Refused);
      opened.Adopt(lent, true, "127.0.0.1", 30120, std::chrono::milliseconds(10));
      lent = -1;
      co_return Result<void>{};
    };
    const auto run = [](const FiveM& chosen, Connection& lentHelper, FiveM::StreamDial dialled) -> awaitable<void> {
      (void)(co_await chosen.Exchange(lentHelper, std::move(dialled))).ok();
    };
    boost::asio::co_spawn(loop, run(fivem, connection, std::move(dial)), [](std::exception_ptr) {});
    loop.run();
    if (lent >= 0) ::close(lent);
  }
  peer.join();
  ::close(datagrams[1]);
  ::close(stream[1]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace statprobe::internal;
  const auto* const nameEnd = static_cast<const uint8_t*>(std::memchr(data, 0, size));
  if (nameEnd == nullptr || nameEnd + 1 == data + size) return 0;
  const std::string_view name(reinterpret_cast<const char*>(data), static_cast<std::size_t>(nameEnd - data));
  const Protocol* named = nullptr;
  for (const Protocol* each : registeredProtocols()) {
    if (each->Facts.Name == name) named = each;
  }
  if (named == nullptr) return 0;
  const Protocol& protocol = *named;
  const uint8_t choices = nameEnd[1];
  const ExecuteOptions chosenOptions{.Rules = (choices & 1) != 0, .ReadAsGame = (choices & 2) != 0};
  const bool stream = protocol.Facts.Network == "tcp";
  const uint8_t* const rest = nameEnd + 2;
  std::vector<Bytes> replies = repliesOf(rest, size - static_cast<std::size_t>(rest - data));
  if (replies.size() > 200) return 0;
  if (const auto* fivem = dynamic_cast<const FiveM*>(&protocol)) {
    runFiveM(*fivem, std::move(replies));
    return 0;
  }

  int pair[2];
  if (::socketpair(AF_UNIX, (stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0, pair) != 0) return 0;
  std::thread peer;
  if (stream) {
    for (const Bytes& reply : replies) (void)::send(pair[1], reply.data(), reply.size(), MSG_NOSIGNAL);
    if (choices & 0x80) ::shutdown(pair[1], SHUT_WR);
  } else {
    peer = std::thread(serveDatagrams, pair[1], std::move(replies), protocol.Facts.Replies.Tag);
  }

  boost::asio::io_context loop(1);
  {
    Connection connection(loop.get_executor());
    connection.Adopt(pair[0], stream, "127.0.0.1", 25565, std::chrono::milliseconds(10));
    const auto run = [](const Protocol& chosen, Connection& lent, ExecuteOptions asked) -> awaitable<void> {
      (void)(co_await chosen.Execute(lent, asked)).ok();
    };
    boost::asio::co_spawn(loop, run(protocol, connection, chosenOptions), [](std::exception_ptr) {});
    loop.run();
  }
  if (peer.joinable()) peer.join();
  ::close(pair[1]);
  return 0;
}
