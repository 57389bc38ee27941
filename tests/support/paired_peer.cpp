// SPDX-License-Identifier: MIT
#include "support/paired_peer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cerrno>
#include <stdexcept>

namespace statprobe::testing {

namespace asio = boost::asio;
using internal::kNoThrow;

// Plays a list of scripted steps as a coroutine on one end of a Unix socket pair, while the
// client's connection uses the other. The constructor only queues play on loop_; its steps advance
// when that loop runs. play reads and writes through readSome and write, and a read or write that
// fails ends the script with its later steps unplayed.
PairedPeer::PairedPeer(Transport transport, std::vector<Step> script)
    : stream_(transport == Transport::Tcp), end_(loop_), timer_(loop_) {
  int ends[2];
  const int type = (stream_ ? SOCK_STREAM : SOCK_DGRAM) | SOCK_NONBLOCK | SOCK_CLOEXEC;
  if (::socketpair(AF_UNIX, type, 0, ends) != 0) throw std::runtime_error("paired peer: no socket pair");
  end_.assign(ends[0]);
  clientEnd_ = ends[1];
  asio::co_spawn(loop_, play(std::move(script)), asio::detached);
}

PairedPeer::~PairedPeer() {
  // Let the peer's coroutine see its end closed and return, rather than be
  // dropped with the loop.
  stopping_ = true;
  boost::system::error_code ignored;
  end_.close(ignored);
  timer_.cancel();
  // A loop that has stopped or run out of work returns from poll at once unless it is restarted
  // first.
  loop_.restart();
  loop_.poll();
  // Still set only if connect never handed this end on.
  if (clientEnd_ >= 0) ::close(clientEnd_);
}

BlockingConnection& PairedPeer::connect(Duration timeout) {
  if (clientEnd_ < 0) throw std::logic_error("paired peer: connected twice");
  client_.emplace(loop_);
  client_->Adopt(clientEnd_, stream_, "127.0.0.1", kPort, timeout);
  clientEnd_ = -1;
  return *client_;
}

std::vector<Bytes> PairedPeer::received() {
  // poll runs what is ready without waiting, so a peer in an unfinished pause stays there.
  loop_.restart();
  loop_.poll();
  return received_;
}

internal::awaitable<std::optional<Bytes>> PairedPeer::readSome() {
  Bytes chunk(65536);
  while (end_.is_open()) {
    const ssize_t count = ::recv(end_.native_handle(), chunk.data(), chunk.size(), MSG_DONTWAIT);
    // Zero bytes mean the end of a stream, but over datagrams they are a valid empty message.
    if (count > 0 || (count == 0 && !stream_)) {
      chunk.resize(static_cast<std::size_t>(count));
      co_return chunk;
    }
    if (count == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) co_return std::nullopt;
    const auto [error] = co_await end_.async_wait(asio::posix::descriptor_base::wait_read, kNoThrow);
    if (error) co_return std::nullopt;
  }
  co_return std::nullopt;
}

internal::awaitable<bool> PairedPeer::write(const Bytes& data) {
  std::size_t sent = 0;
  while (end_.is_open()) {
    const ssize_t count =
        ::send(end_.native_handle(), data.data() + sent, data.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (count >= 0) {
      sent += static_cast<std::size_t>(count);
      // A datagram goes out whole in one send, while a stream may take only part and needs another
      // round.
      if (!stream_ || sent == data.size()) co_return true;
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) co_return false;
    // A datagram socket pair makes the sender wait, where UDP would drop.
    const auto [error] = co_await end_.async_wait(asio::posix::descriptor_base::wait_write, kNoThrow);
    if (error) co_return false;
  }
  co_return false;
}

internal::awaitable<void> PairedPeer::play(std::vector<Step> script) {
  Bytes last;
  for (const Step& step : script) {
    switch (step.kind) {
      case Step::Kind::Receive: {
        Bytes got;
        // A stream read can bring more than step.count bytes, and the surplus stays with this
        // step. Over datagrams one read is the whole step.
        do {
          auto chunk = co_await readSome();
          if (!chunk) co_return;
          got.insert(got.end(), chunk->begin(), chunk->end());
        } while (stream_ && got.size() < step.count);
        // Copied before got is moved away, since a later Respond step builds its reply from it.
        last = got;
        received_.push_back(std::move(got));
        break;
      }
      case Step::Kind::Send:
        if (!co_await write(step.bytes)) co_return;
        break;
      case Step::Kind::Respond: {
        const Bytes reply = step.respond(last);
        if (!co_await write(reply)) co_return;
        break;
      }
      case Step::Kind::Pause: {
        // Cancelling the timer ends only a wait already begun, so a pause reached during
        // destruction must not start one.
        if (stopping_) co_return;
        timer_.expires_after(step.pause);
        const auto [error] = co_await timer_.async_wait(kNoThrow);
        if (error) co_return;
        break;
      }
      case Step::Kind::Close:
        // Datagrams have no end of stream to signal, so this step does nothing there.
        if (stream_) {
          boost::system::error_code ignored;
          end_.close(ignored);
        }
        break;
    }
  }
}

}  // namespace statprobe::testing
