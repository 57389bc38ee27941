// SPDX-License-Identifier: MIT
// A scripted peer with no network and no thread of its own: the client's
// end of a socket pair (a stream for TCP, datagrams for UDP) is handed to
// the test's connection, and the peer plays its steps (script.h) as a
// coroutine on the same event loop as the client. Both sides take turns on
// one thread in an order fixed by the loop, and a pause is a timer on that
// loop, so an exchange runs the same way on any machine.
//
// The connection is named 127.0.0.1:kPort, so messages read as they do for
// a dial. The peer runs only while the loop runs a call of the connection;
// once its steps are done it stays silent, its end open, until destroyed.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <optional>
#include <vector>

#include "support/blocking_connection.h"
#include "support/script.h"

namespace statprobe::testing {

class PairedPeer {
 public:
  static constexpr uint16_t kPort = 40404;

  PairedPeer(Transport transport, std::vector<Step> script);
  ~PairedPeer();
  PairedPeer(const PairedPeer&) = delete;
  PairedPeer& operator=(const PairedPeer&) = delete;

  uint16_t port() const { return kPort; }

  // The client's connection to this peer with the given time limit, in
  // place of a dial; once per peer.
  BlockingConnection& connect(Duration timeout);

  // What each Receive step got, in order, once the peer has taken in
  // whatever is already waiting for it.
  std::vector<Bytes> received();

 private:
  internal::awaitable<void> play(std::vector<Step> script);
  // One read: a stream's next bytes or one datagram; nothing at the end of
  // the stream or once the peer is closed.
  internal::awaitable<std::optional<Bytes>> readSome();
  // All of data (one datagram over UDP), waiting while the client's queue
  // is full; false once the peer is closed or the client is gone.
  internal::awaitable<bool> write(const Bytes& data);

  bool stream_;
  boost::asio::io_context loop_{1};
  boost::asio::posix::stream_descriptor end_;
  boost::asio::steady_timer timer_;
  int clientEnd_ = -1;  // until connect hands it on
  bool stopping_ = false;
  std::vector<Bytes> received_;
  std::optional<BlockingConnection> client_;
};

}  // namespace statprobe::testing
