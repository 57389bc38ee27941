// SPDX-License-Identifier: MIT
// run_measured: runs one program and prints what it cost, as the kernel
// counts it: wall time from spawn to reaping, user and system CPU, and the
// peak resident set from wait4.
//
//   run_measured [-in FILE] [-out FILE] [-err FILE] [-sample] [-kill-after MS]
//                [-in-pause LINES:MS] [-out-delay MS] PROGRAM [ARG...]
//
// Prints "wall_us user_us sys_us maxrss_kb status peak_fds peak_vm_kb",
// status being the exit status or minus the signal that ended it, peak_fds
// the most descriptors the program held at once and peak_vm_kb its largest
// address space (both -1 unless -sample). A program
// spawned straight from a large process (an interpreter) inherits that
// process's peak in the kernel's count; spawned from this small one, the
// floor is this program's own few hundred kilobytes, which /bin/true shows.
//
// -sample counts the program's descriptors (/proc/PID/fd) and reads its
// address space (VmPeak) every millisecond. -kill-after ends the program
// with SIGKILL once it has run that long (status -9): a run that hangs
// costs the benchmark a bounded time. -in-pause LINES:MS feeds the -in file through a pipe and
// stops for MS milliseconds after its first LINES lines, as a producer that
// pauses. -out-delay MS makes standard output a pipe that is read only after
// MS milliseconds (into the -out file), as a reader that is slow to start.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

extern char** environ;

namespace {

long long microseconds(const timeval& time) { return time.tv_sec * 1000000LL + time.tv_usec; }

long long nowMicroseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000000LL + now.tv_nsec / 1000;
}

int usage() {
  std::fputs("usage: run_measured [-in FILE] [-out FILE] [-err FILE] [-sample] [-kill-after MS] "
             "[-in-pause LINES:MS] [-out-delay MS] PROGRAM [ARG...]\n",
             stderr);
  return 2;
}

struct Settings {
  const char* paths[3] = {"/dev/null", "/dev/null", "/dev/null"};
  bool sample = false;
  std::optional<long> killAfterMs;
  std::optional<std::pair<long, long>> inPause;  // lines, milliseconds
  std::optional<long> outDelayMs;
  int program = 0;  // index of PROGRAM in argv
};

std::optional<Settings> parse(int argc, char** argv) {
  Settings settings;
  int at = 1;
  while (at < argc && argv[at][0] == '-') {
    const std::string_view option = argv[at];
    if (option == "-sample") {
      settings.sample = true;
      ++at;
      continue;
    }
    if (at + 1 >= argc) return std::nullopt;
    const char* value = argv[at + 1];
    at += 2;
    if (option == "-in") {
      settings.paths[0] = value;
    } else if (option == "-out") {
      settings.paths[1] = value;
    } else if (option == "-err") {
      settings.paths[2] = value;
    } else if (option == "-in-pause") {
      char* rest = nullptr;
      const long lines = std::strtol(value, &rest, 10);
      if (*rest != ':') return std::nullopt;
      settings.inPause = {lines, std::strtol(rest + 1, nullptr, 10)};
    } else if (option == "-kill-after") {
      settings.killAfterMs = std::strtol(value, nullptr, 10);
    } else if (option == "-out-delay") {
      settings.outDelayMs = std::strtol(value, nullptr, 10);
    } else {
      return std::nullopt;
    }
  }
  if (at >= argc) return std::nullopt;
  settings.program = at;
  return settings;
}

void writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n <= 0) return;  // the program closed its end: the rest is not wanted
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// The paused producer: the file's first lines, a pause, the rest.
void feed(int to, const char* path, long lines, long pauseMs) {
  const int from = ::open(path, O_RDONLY | O_CLOEXEC);
  char chunk[65536];
  long seen = 0;
  bool paused = false;
  for (ssize_t n; from >= 0 && (n = ::read(from, chunk, sizeof chunk)) > 0;) {
    std::size_t start = 0;
    for (std::size_t i = 0; !paused && i < static_cast<std::size_t>(n); ++i) {
      if (chunk[i] != '\n' || ++seen < lines) continue;
      writeAll(to, chunk, i + 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
      paused = true;
      start = i + 1;
    }
    writeAll(to, chunk + start, static_cast<std::size_t>(n) - start);
  }
  if (from >= 0) ::close(from);
  ::close(to);
}

// The slow reader: nothing for a while, then everything into the file.
void drain(int from, const char* path, long delayMs) {
  std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
  const int to = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  char chunk[65536];
  for (ssize_t n; (n = ::read(from, chunk, sizeof chunk)) > 0;) {
    if (to >= 0) writeAll(to, chunk, static_cast<std::size_t>(n));
  }
  if (to >= 0) ::close(to);
  ::close(from);
}

// How many descriptors the process holds. The kernel gives the count as the
// size of /proc/PID/fd since Linux 6.2; before that the entries are counted.
long countDescriptors(const std::string& directory) {
  struct stat status {};
  if (::stat(directory.c_str(), &status) != 0) return 0;
  if (status.st_size > 0) return static_cast<long>(status.st_size);
  DIR* listing = ::opendir(directory.c_str());
  if (listing == nullptr) return 0;
  long count = 0;
  while (const dirent* entry = ::readdir(listing)) count += entry->d_name[0] != '.';
  ::closedir(listing);
  return count;
}

// The process's largest address space so far, in kilobytes; 0 once it is gone.
long peakAddressSpace(const std::string& statusFile) {
  std::ifstream status(statusFile);
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmPeak:", 0) == 0) return std::strtol(line.c_str() + 7, nullptr, 10);
  }
  return 0;
}

// Waits until the program has ended, or ends it once it has run too long.
void killWhenLate(pid_t pid, long limitMs) {
  const int handle = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (handle < 0) return;
  pollfd ended{handle, POLLIN, 0};
  if (::poll(&ended, 1, static_cast<int>(limitMs)) == 0) ::syscall(SYS_pidfd_send_signal, handle, SIGKILL, nullptr, 0);
  ::close(handle);
}

}  // namespace

int main(int argc, char** argv) {
  const auto settings = parse(argc, argv);
  if (!settings) return usage();
  // A program that stops reading its input must not end this one; the
  // program itself starts with SIGPIPE at its default.
  ::signal(SIGPIPE, SIG_IGN);

  int inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1};
  if (settings->inPause && ::pipe2(inPipe, O_CLOEXEC) != 0) return 127;
  if (settings->outDelayMs && ::pipe2(outPipe, O_CLOEXEC) != 0) return 127;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (settings->inPause) {
    posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, settings->paths[0], O_RDONLY, 0);
  }
  if (settings->outDelayMs) {
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, settings->paths[1], O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  posix_spawn_file_actions_addopen(&actions, 2, settings->paths[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

  const long long start = nowMicroseconds();
  pid_t pid = -1;
  const int failed =
      posix_spawnp(&pid, argv[settings->program], &actions, &attributes, argv + settings->program, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (failed != 0) {
    std::fprintf(stderr, "run_measured: cannot start %s\n", argv[settings->program]);
    return 127;
  }

  std::thread feeder, reader, sampler;
  if (settings->inPause) {
    ::close(inPipe[0]);
    feeder = std::thread(feed, inPipe[1], settings->paths[0], settings->inPause->first, settings->inPause->second);
  }
  if (settings->outDelayMs) {
    ::close(outPipe[1]);
    reader = std::thread(drain, outPipe[0], settings->paths[1], *settings->outDelayMs);
  }
  std::atomic<bool> reaped{false};
  long peakFds = -1, peakVm = -1;
  if (settings->sample) {
    sampler = std::thread([&] {
      const std::string process = "/proc/" + std::to_string(pid);
      long fds = 0, vm = 0;
      while (!reaped.load(std::memory_order_relaxed)) {
        fds = std::max(fds, countDescriptors(process + "/fd"));
        vm = std::max(vm, peakAddressSpace(process + "/status"));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      peakFds = fds;
      peakVm = vm;
    });
  }

  if (settings->killAfterMs) killWhenLate(pid, *settings->killAfterMs);
  int status = 0;
  rusage usage{};
  const bool waited = ::wait4(pid, &status, 0, &usage) == pid;
  const long long wall = nowMicroseconds() - start;
  reaped = true;
  for (std::thread* thread : {&feeder, &reader, &sampler}) {
    if (thread->joinable()) thread->join();
  }
  if (!waited) return 127;
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  std::printf("%lld %lld %lld %ld %d %ld %ld\n", wall, microseconds(usage.ru_utime), microseconds(usage.ru_stime),
              usage.ru_maxrss, code, peakFds, peakVm);
  return 0;
}
