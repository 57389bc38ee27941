// SPDX-License-Identifier: MIT
// Runs a program of this project with chosen arguments and environment and
// captures what it writes, with a bounded wait.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace statprobe::testing {

struct ProgramRun {
  std::string out;
  std::string err;
  int status = -1;  // the exit status, or -1 if it was killed
  int signal = 0;   // the signal that ended it, or 0
  std::chrono::milliseconds elapsed{0};
};

// What the program's standard output is.
enum class StandardOutput {
  Captured,    // a pipe, read into ProgramRun::out
  DevFull,     // /dev/full: every write fails with "no space left on device"
  Closed,      // no descriptor 1 at all
  ReadOnly,    // /dev/null opened for reading only
  ClosedPipe,  // a pipe whose reading end is closed before the program starts
  File,        // ProgramSetup::outputFile, created or emptied: for reports too large to hold
};

// How the program starts out treating SIGPIPE.
enum class BrokenPipeSignal {
  Inherited,  // as this process does
  Default,    // it ends the program
  Ignored,    // a write to a closed pipe fails with "broken pipe" instead
};

struct ProgramSetup {
  std::vector<std::string> environment;  // "NAME=value" entries, the whole environment
  std::chrono::milliseconds limit = std::chrono::seconds(20);
  StandardOutput out = StandardOutput::Captured;
  // Ignored is set up by ignoring SIGPIPE in this process while the program
  // is started, so it is meant for tests that write to no pipe meanwhile.
  BrokenPipeSignal sigpipe = BrokenPipeSignal::Inherited;
  std::string outputFile;  // for StandardOutput::File
  // Written to the program's standard input while its output is read, so
  // input of any size works; absent, standard input is /dev/null.
  std::optional<std::string> input;
  // A producer that pauses: once this many bytes of the input are written,
  // the rest waits for inputPause.
  std::optional<std::size_t> pauseInputAt;
  std::chrono::milliseconds inputPause{0};
  // A reader that does not keep up: standard output is not read until this
  // long after the start.
  std::chrono::milliseconds holdOutput{0};
  // A signal sent to the program this long after the start.
  int signal = 0;
  std::chrono::milliseconds signalAfter{0};
};

// An empty environment and the usual time limit, with standard output set up so.
inline ProgramSetup outputTo(StandardOutput out, BrokenPipeSignal sigpipe = BrokenPipeSignal::Inherited) {
  ProgramSetup setup;
  setup.out = out;
  setup.sigpipe = sigpipe;
  return setup;
}

// args[0] is the program name passed to it; path is what runs.
ProgramRun runProgram(const std::string& path, const std::vector<std::string>& args, const ProgramSetup& setup);
ProgramRun runProgram(const std::string& path, const std::vector<std::string>& args,
                      const std::vector<std::string>& environment = {},
                      std::chrono::milliseconds limit = std::chrono::seconds(20));

// A program started in the background with its output thrown away,
// killed on destruction.
class Background {
 public:
  Background(const std::string& path, const std::vector<std::string>& args);
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

 private:
  int pid_ = -1;
};

// A long-running program of this project started in the background that
// says "listening on HOST:PORT" on its standard error once it serves; the
// constructor waits for that line (at most a few seconds) or throws. Its
// output after that line is thrown away. Killed on destruction.
class Service {
 public:
  // environment: NAME=VALUE entries, the program's whole environment.
  Service(const std::string& path, const std::vector<std::string>& args,
          const std::vector<std::string>& environment = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  uint16_t port() const { return port_; }
  int pid() const { return pid_; }
  // Sends the signal and waits at most limit for the program to end: its
  // exit status, or -1 if it did not end (it is then killed) or died by a
  // signal.
  int stop(int signal, std::chrono::milliseconds limit);

 private:
  int pid_ = -1;
  uint16_t port_ = 0;
};

// The demo server, started in the background on an ephemeral loopback
// port, or on a free range of that many ports when ports is not 0, with any
// further options (-fleet, -threads, -lossy, -game); protocols empty gives
// no -protocols. It stops by itself after the given time and is killed on
// destruction.
class DemoServer {
 public:
  explicit DemoServer(const std::string& protocols = "source,minecraft_udp,minecraft_tcp", double seconds = 20,
                      std::size_t ports = 0, const std::vector<std::string>& options = {});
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
