// SPDX-License-Identifier: MIT
// A whole protocol exchange against a scripted peer made of the fuzz input,
// over a socket pair instead of the network: any replies, in any number,
// end in an answer or an error, never a crash or a hang.
//
// Input: one byte choosing the protocol (its index in the registry, modulo
// the registry's size) and, with what is left of it, the options; then
// replies, each a two-byte big-endian length and that many bytes.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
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

// Where a reply echoes its request, so that a fuzzed reply gets past the
// check of its tag: the request's bytes at from, into the reply at to.
struct Echo {
  std::size_t from = 0;
  std::size_t to = 0;
  std::size_t width = 0;  // 0: nothing is echoed
};

Echo echoOf(std::string_view protocol) {
  if (protocol == "minecraft_udp") return {3, 1, 4};      // the session id
  if (protocol == "minecraft_bedrock") return {1, 1, 8};  // the ping's time
  return {};
}

// Answers each request with the next reply; replies beyond the requests
// follow at once, as split fragments would.
void serveDatagrams(int fd, std::vector<Bytes> replies, Echo echo) {
  Bytes last;
  for (Bytes& reply : replies) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, 5) > 0) {
      uint8_t request[2048];
      const ssize_t n = ::recv(fd, request, sizeof request, 0);
      if (n > 0) last.assign(request, request + n);
    }
    if (echo.width != 0 && reply.size() >= echo.to + echo.width && last.size() >= echo.from + echo.width) {
      std::memcpy(reply.data() + echo.to, last.data() + echo.from, echo.width);
    }
    (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace statprobe::internal;
  if (size < 1) return 0;
  const auto protocols = registeredProtocols();
  const Protocol& protocol = *protocols[data[0] % protocols.size()];
  // What is left of the byte chooses the exchange's options.
  const std::size_t options = data[0] / protocols.size();
  const ExecuteOptions chosenOptions{.Rules = (options & 1) != 0, .ReadAsGame = (options & 2) != 0};
  const bool stream = protocol.Facts.Network == "tcp";
  std::vector<Bytes> replies = repliesOf(data + 1, size - 1);
  if (replies.size() > 200) return 0;

  int pair[2];
  if (::socketpair(AF_UNIX, (stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0, pair) != 0) return 0;
  std::thread peer;
  if (stream) {
    for (const Bytes& reply : replies) (void)::send(pair[1], reply.data(), reply.size(), MSG_NOSIGNAL);
    if (data[0] & 0x80) ::shutdown(pair[1], SHUT_WR);
  } else {
    peer = std::thread(serveDatagrams, pair[1], std::move(replies), echoOf(protocol.Facts.Name));
  }

  boost::asio::io_context loop(1);
  {
    NetworkHelper helper(loop.get_executor());
    helper.Adopt(pair[0], stream, "127.0.0.1", 25565, std::chrono::milliseconds(10));
    const auto run = [](const Protocol& chosen, NetworkHelper& lent, ExecuteOptions asked) -> awaitable<void> {
      (void)(co_await chosen.Execute(lent, asked)).ok();
    };
    boost::asio::co_spawn(loop, run(protocol, helper, chosenOptions), [](std::exception_ptr) {});
    loop.run();
  }
  if (peer.joinable()) peer.join();
  ::close(pair[1]);
  return 0;
}
