// Runs a program of this project with chosen arguments and environment and
// captures what it writes, with a bounded wait.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace statprobe::testing {

struct ProgramRun {
  std::string out;
  std::string err;
  int status = -1;  // the exit status, or -1 if it was killed
  std::chrono::milliseconds elapsed{0};
};

// environment holds "NAME=value" entries and is the whole environment.
// args[0] is the program name passed to it; path is what runs.
ProgramRun runProgram(const std::string& path, const std::vector<std::string>& args,
                      const std::vector<std::string>& environment = {},
                      std::chrono::milliseconds limit = std::chrono::seconds(20));

// The demo server, started in the background on an ephemeral loopback
// port, or on a free range of that many ports when ports is not 0; it stops
// by itself after the given time and is killed on destruction.
class DemoServer {
 public:
  explicit DemoServer(const std::string& protocols = "source,minecraft_udp,minecraft_tcp", double seconds = 20,
                      std::size_t ports = 0);
  ~DemoServer();
  DemoServer(const DemoServer&) = delete;
  DemoServer& operator=(const DemoServer&) = delete;
  uint16_t port() const { return port_; }
  uint16_t lastPort() const { return lastPort_; }

 private:
  int pid_ = -1;
  uint16_t port_ = 0;
  uint16_t lastPort_ = 0;
};

}  // namespace statprobe::testing
