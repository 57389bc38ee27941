// SPDX-License-Identifier: MIT
// A program with an Asio loop of its own that runs detections beside its
// own work: a tiny line protocol on a loopback port. Each connection sends
// lines `detect HOST:PORT` and gets, for each, one line: the report as the
// statprobe command writes it, or `error: REASON`. Every connection and
// every detection share one thread, one loop and one Detector.
//
//   serve_detect [PORT] [TIMEOUT_MS]      (PORT 0: any free port)
//
// It prints `listening on 127.0.0.1:PORT` once it takes connections.
#include <statprobe/address.h>
#include <statprobe/asio.h>
#include <statprobe/report.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// The answer line to one request line.
asio::awaitable<std::string> answer(statprobe::Detector& detector, std::string line,
                                    const statprobe::DetectOptions& options) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  constexpr std::string_view kVerb = "detect ";
  if (line.rfind(kVerb, 0) != 0) co_return "error: expected \"detect HOST:PORT\"\n";
  auto address = statprobe::ParseAddress(line.substr(kVerb.size()));
  if (!address.ok()) co_return "error: " + address.error().text() + "\n";
  // The parsed address is the target's host as it is: nothing parses it again.
  statprobe::Target target{.IP = address.value(), .Port = address.value().port, .Label = {}};
  const statprobe::Outcome outcome = co_await detector.async_detect(std::move(target), options, asio::use_awaitable);
  if (!outcome.detection.ok()) co_return "error: " + outcome.detection.error().text() + "\n";
  const auto& found = outcome.detection.value();
  auto report = statprobe::encodeJson({found.protocol, found.response});
  if (!report.ok()) co_return "error: " + report.error().text() + "\n";
  co_return report.value() + "\n";
}

asio::awaitable<void> serve(tcp::socket client, statprobe::Detector& detector, statprobe::DetectOptions options) {
  asio::streambuf buffer(64 * 1024);
  while (true) {
    auto [failed, size] = co_await asio::async_read_until(client, buffer, '\n', asio::as_tuple(asio::use_awaitable));
    if (failed) co_return;  // the client went, or sent a line too long
    std::string line(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + static_cast<long>(size) - 1);
    buffer.consume(size);
    const std::string reply = co_await answer(detector, std::move(line), options);
    auto [writeFailed, written] = co_await asio::async_write(client, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
    (void)written;
    if (writeFailed) co_return;
  }
}

asio::awaitable<void> accept(tcp::acceptor& acceptor, statprobe::Detector& detector, statprobe::DetectOptions options) {
  while (true) {
    auto [failed, client] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (failed == asio::error::operation_aborted) co_return;
    if (failed) continue;
    asio::co_spawn(acceptor.get_executor(), serve(std::move(client), detector, options), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const auto port = static_cast<unsigned short>(argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 0);
  statprobe::DetectOptions options;
  options.Timeout = std::chrono::milliseconds(argc > 2 ? std::strtol(argv[2], nullptr, 10) : 500);

  asio::io_context loop(1);
  auto made = statprobe::Detector::Create(loop);
  if (!made.ok()) {
    std::fprintf(stderr, "%s\n", made.error().text().c_str());
    return 2;
  }
  statprobe::Detector detector = std::move(made).value();
  boost::system::error_code failed;
  tcp::acceptor acceptor(loop);
  const tcp::endpoint where(asio::ip::make_address_v4("127.0.0.1"), port);
  if (acceptor.open(where.protocol(), failed) || acceptor.bind(where, failed) || acceptor.listen(64, failed)) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1:%u: %s\n", port, failed.message().c_str());
    return 2;
  }
  std::printf("listening on 127.0.0.1:%u\n", acceptor.local_endpoint().port());
  std::fflush(stdout);

  // SIGINT and SIGTERM end the program: no more connections, and the
  // detections in flight end at once.
  asio::signal_set stop(loop, SIGINT, SIGTERM);
  stop.async_wait([&](const boost::system::error_code&, int) {
    acceptor.close();
    detector.CancelAll();
    loop.stop();
  });
  asio::co_spawn(loop, accept(acceptor, detector, options), asio::detached);
  loop.run();
  return 0;
}
