// SPDX-License-Identifier: MIT
// A whole protocol exchange against a scripted peer made of the fuzz input,
// over a socket pair instead of the network: any replies, in any number,
// end in an answer or an error, never a crash or a hang.
//
// Input: the protocol's name and a zero byte, so that an input keeps its
// protocol whatever the registry's order; one byte of choices (1: Rules,
// 2: ReadAsGame, 0x80: over tcp the peer ends its stream after the
// replies); then replies, each a two-byte big-endian length and that many
// bytes. An input that names no protocol is skipped.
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
