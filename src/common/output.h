// SPDX-License-Identifier: MIT
// Where a front end's text goes: a descriptor, or a string in memory.
#pragma once

#include <string>
#include <string_view>

#include "common/descriptors.h"
#include "statprobe/result.h"

namespace statprobe::cli {

// A write either takes all of the text or fails with the reason; a failed
// output stays failed.
class Output {
 public:
  virtual ~Output() = default;
  virtual Result<void> write(std::string_view text) = 0;
};

// A descriptor it does not own, written with writeAll.
class DescriptorOutput final : public Output {
 public:
  explicit DescriptorOutput(int fd) : fd_(fd) {}
  Result<void> write(std::string_view text) override { return writeAll(fd_, text); }

 private:
  int fd_;
};

// Appends to a string it does not own; never fails.
class StringOutput final : public Output {
 public:
  explicit StringOutput(std::string& into) : into_(into) {}
  Result<void> write(std::string_view text) override {
    into_.append(text);
    return {};
  }

 private:
  std::string& into_;
};

}  // namespace statprobe::cli
