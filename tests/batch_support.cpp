// SPDX-License-Identifier: MIT
#include "batch_support.h"

#include "support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

namespace statprobe::testing {
using Clock = std::chrono::steady_clock;

// Runs a program with the given text as its standard input and returns its output, errors and
// status. args includes the program's own name as its first entry.
FedRun runFed(const std::string& path, const std::vector<std::string>& args, const std::string& input,
              BatchOutput outMode, std::chrono::milliseconds limit) {
  ProgramSetup setup;
  setup.environment = {"PATH=/usr/local/bin:/usr/bin:/bin"};
  setup.limit = limit;
  // Any mode other than Pipe and Full means that standard output is closed.
  setup.out = outMode == BatchOutput::Pipe   ? StandardOutput::Captured
              : outMode == BatchOutput::Full ? StandardOutput::DevFull
                                             : StandardOutput::Closed;
  setup.input = input;
  const ProgramRun run = runProgram(path, args, setup);
  return {run.out, run.err, run.status};
}

// A name with a slash is checked as it stands. Others are looked for in a fixed list of
// directories, first match wins, without consulting the test's own PATH. "" means that no
// executable was found.
std::string toolPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? name : "";
  for (const std::string directory : {"/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
    const std::string path = directory + "/" + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

bool haveTool(const std::string& name) { return !toolPath(name).empty(); }

// Returns "" when promtool exits with 0, and whatever it printed in that case is dropped.
// Otherwise the status and both outputs are joined for the failure message.
std::string promtoolProblems(const std::string& text) {
  const FedRun run = runFed(toolPath("promtool"), {"promtool", "check", "metrics"}, text);
  if (run.status == 0) return "";
  return "promtool status " + std::to_string(run.status) + ": " + run.out + run.err;
}

uint16_t freePort() {
  // A TCP port that is free, and free for UDP as well.
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so bind lets the kernel choose one, and getsockname then writes the chosen
    // port into address.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(tcp, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(tcp, reinterpret_cast<sockaddr*>(&address), &length);
    const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Tries the same port for UDP while the TCP socket still holds it. If UDP has it in use, the
    // next attempt starts with a new port.
    const bool both = ::bind(udp, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(udp);
    ::close(tcp);
    if (both) return ntohs(address.sin_port);
  }
  throw std::runtime_error("no free port");
}

// Returns the body whatever the HTTP status is, or "" when no connection succeeded in time or no
// complete header arrived.
std::string httpGet(uint16_t port, const std::string& path, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      // A refused connection may mean that the server is still starting, so this tries again with
      // a new socket until the deadline.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    // With HTTP/1.0 and no keep-alive the server closes after its response, and that close ends
    // the read loop below.
    const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string response;
    pollfd entry{fd, POLLIN, 0};
    // One second without data also ends the reading, and what has arrived by then is used.
    while (Clock::now() < deadline && ::poll(&entry, 1, 1000) > 0) {
      char chunk[65536];
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) break;
      response.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    const std::size_t body = response.find("\r\n\r\n");
    // The 4 skips the blank line "\r\n\r\n" that ends the header.
    return body == std::string::npos ? "" : response.substr(body + 4);
  }
  return "";
}

}  // namespace statprobe::testing
