// SPDX-License-Identifier: MIT
// run_measured: runs one program and prints what it cost, as the kernel
// counts it: wall time from spawn to reaping, user and system CPU, and the
// peak resident set from wait4.
//
//   run_measured [-in FILE] [-out FILE] [-err FILE] PROGRAM [ARG...]
//
// Prints "wall_us user_us sys_us maxrss_kb status", status being the exit
// status or minus the signal that ended it. A program spawned straight from
// a large process (an interpreter) inherits that process's peak in the
// kernel's count; spawned from this small one, the floor is this program's
// own few hundred kilobytes, which /bin/true shows.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string_view>

extern char** environ;

namespace {

long long microseconds(const timeval& time) { return time.tv_sec * 1000000LL + time.tv_usec; }

long long nowMicroseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000000LL + now.tv_nsec / 1000;
}

int usage() {
  std::fputs("usage: run_measured [-in FILE] [-out FILE] [-err FILE] PROGRAM [ARG...]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const char* paths[3] = {"/dev/null", "/dev/null", "/dev/null"};
  int at = 1;
  for (; at + 1 < argc && argv[at][0] == '-'; at += 2) {
    const std::string_view option = argv[at];
    const int stream = option == "-in" ? 0 : option == "-out" ? 1 : option == "-err" ? 2 : -1;
    if (stream < 0) return usage();
    paths[stream] = argv[at + 1];
  }
  if (at >= argc) return usage();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, paths[0], O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, paths[1], O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, paths[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const long long start = nowMicroseconds();
  pid_t pid = -1;
  const int failed = posix_spawnp(&pid, argv[at], &actions, nullptr, argv + at, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) {
    std::fprintf(stderr, "run_measured: cannot start %s\n", argv[at]);
    return 127;
  }
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid) return 127;
  const long long wall = nowMicroseconds() - start;
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  std::printf("%lld %lld %lld %ld %d\n", wall, microseconds(usage.ru_utime), microseconds(usage.ru_stime),
              usage.ru_maxrss, code);
  return 0;
}
