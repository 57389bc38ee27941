// SPDX-License-Identifier: MIT
#include "support/scripted_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace statprobe::testing {
namespace {

// Plays a script to one client on a loopback port, on a thread of its own. The socket is bound
// before the thread starts, so the port is ready when the constructor returns. run records each
// message under mutex_, then sets finished_, which received waits for, and stays until the
// destructor sets stop_. A step that fails or times out ends the script early in the same way.
constexpr auto kStepLimit = 5s;  // no step of a test waits longer than this

}  // namespace

ScriptedPeer::ScriptedPeer(Transport transport, std::vector<Step> script) : transport_(transport) {
  listener_ = ::socket(AF_INET, (transport == Transport::Tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      (transport == Transport::Tcp && ::listen(listener_, 4) != 0) ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("scripted peer cannot listen on loopback");
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this, script = std::move(script)]() mutable { run(std::move(script)); });
}

ScriptedPeer::~ScriptedPeer() {
  stop_ = true;
  thread_.join();
  ::close(listener_);
}

// Returns what came so far if the script is not finished within the limit; the lock is needed
// because run may still be adding to the list.
std::vector<Bytes> ScriptedPeer::received() {
  const auto limit = std::chrono::steady_clock::now() + kStepLimit;
  while (!finished_ && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
  std::lock_guard lock(mutex_);
  return received_;
}

// Waits in slices of 10 ms so that stop_ ends it early and the destructor need not sit out the
// whole limit. False means stopped or out of time.
bool ScriptedPeer::waitReadable(int fd) {
  const auto limit = std::chrono::steady_clock::now() + kStepLimit;
  while (!stop_ && std::chrono::steady_clock::now() < limit) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, 10) > 0) return true;
  }
  return false;
}

void ScriptedPeer::run(std::vector<Step> script) {
  int connection = -1;
  // Over UDP this is the sender of the latest datagram, where replies go, so a script must receive
  // before it sends.
  sockaddr_storage client{};
  socklen_t clientLength = 0;
  const bool tcp = transport_ == Transport::Tcp;
  auto finish = [&] {
    // Set before the silent wait, so received() can return while the client still sees an open
    // connection.
    finished_ = true;
    // Stay silent, connection open, until the test is done with the peer.
    while (!stop_) std::this_thread::sleep_for(1ms);
    if (connection >= 0) ::close(connection);
  };
  if (tcp) {
    if (!waitReadable(listener_)) return finish();
    connection = ::accept(listener_, nullptr, nullptr);
    if (connection < 0) return finish();
  }
  Bytes last;
  const auto sendBytes = [&](const Bytes& data) {
    if (!tcp) {
      ::sendto(listener_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&client), clientLength);
      return true;
    }
    std::size_t sent = 0;
    while (sent < data.size()) {
      // MSG_NOSIGNAL turns a broken stream into an error here instead of a SIGPIPE that could end
      // the test. One send may take only part of the data, hence the loop.
      const ssize_t n = ::send(connection, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  };
  for (const Step& step : script) {
    switch (step.kind) {
      case Step::Kind::Receive: {
        Bytes got;
        const int fd = tcp ? connection : listener_;
        // Reads at least once, so count 0 means a single read. With count 10, reads of 6 and 4
        // bytes take two rounds; bytes beyond count are kept as well.
        do {
          if (!waitReadable(fd)) return finish();
          uint8_t chunk[65536];
          ssize_t n;
          if (tcp) {
            n = ::recv(fd, chunk, sizeof chunk, 0);
            // The stream ended before count was reached: the partial bytes are not recorded.
            if (n <= 0) return finish();
          } else {
            clientLength = sizeof client;
            n = ::recvfrom(fd, chunk, sizeof chunk, 0, reinterpret_cast<sockaddr*>(&client), &clientLength);
            if (n < 0) return finish();
          }
          got.insert(got.end(), chunk, chunk + n);
        } while (tcp && got.size() < step.count);
        // Copied for a later Respond before got is moved into the record.
        last = got;
        std::lock_guard lock(mutex_);
        received_.push_back(std::move(got));
        break;
      }
      case Step::Kind::Send:
        if (!sendBytes(step.bytes)) return finish();
        break;
      case Step::Kind::Respond:
        if (!sendBytes(step.respond(last))) return finish();
        break;
      case Step::Kind::Pause:
        std::this_thread::sleep_for(step.pause);
        break;
      case Step::Kind::Close:
        if (tcp && connection >= 0) {
          ::close(connection);
          // Keeps finish from closing the same descriptor again.
          connection = -1;
        }
        break;
    }
  }
  finish();
}

}  // namespace statprobe::testing
