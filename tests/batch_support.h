// SPDX-License-Identifier: MIT
// Test kit of the statprobe-batch tests: running a program with text on
// its standard input, and the real peers the tests start on loopback.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace statprobe::testing {

struct FedRun {
  std::string out;
  std::string err;
  int status = -1;  // the exit status, or -1 if it was killed
};

enum class BatchOutput { Pipe, Closed, Full };

// Runs path with args (args[0] included) and input as its standard input,
// written while the output is read, so input of any size works. The
// environment is PATH only. Killed after limit.
FedRun runFed(const std::string& path, const std::vector<std::string>& args, const std::string& input,
              BatchOutput out = BatchOutput::Pipe, std::chrono::milliseconds limit = std::chrono::seconds(30));

// Whether an executable of this name is on PATH, or the absolute path exists.
bool haveTool(const std::string& name);
std::string toolPath(const std::string& name);

// promtool check metrics on text: empty when clean, else what it said.
std::string promtoolProblems(const std::string& text);

// A free loopback port for TCP and UDP at the time of asking.
uint16_t freePort();

// A GET of http://127.0.0.1:port/path over loopback: the body, or empty
// if nothing answered within the limit.
std::string httpGet(uint16_t port, const std::string& path, std::chrono::milliseconds limit);

}  // namespace statprobe::testing
