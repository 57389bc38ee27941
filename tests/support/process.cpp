// SPDX-License-Identifier: MIT
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string_view>
#include <stdexcept>

namespace statprobe::testing {
namespace {

// Starts child programs with posix_spawn and watches them through pipes. spawn wires the three
// standard descriptors and closes the others; its callers then close their own copies of the
// child's pipe ends, because end of file arrives only when no writer is left. runProgram sees one
// child through to its end in a single poll loop, while Background, Service and DemoServer keep a
// pid that they must kill and reap. The two servers read the child's first line of output to learn
// its port before their constructors return.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  // The entries point into texts, which must stay alive and unchanged while the list is used; the
  // null at the end marks where argv and envp stop.
  std::vector<char*> list;
  for (std::string& text : texts) list.push_back(text.data());
  list.push_back(nullptr);
  return list;
}

// Standard output of a child: a descriptor to put there, or a file to open
// there with flags, or neither for a closed descriptor 1.
struct ChildOutput {
  int fd = -1;
  const char* file = nullptr;
  int flags = 0;
  mode_t mode = 0;
};

// Returns the pid, which the caller must wait for, or throws if the start failed. The descriptors
// passed in stay the caller's to close; in below 0 gives the child /dev/null.
int spawn(const std::string& path, std::vector<std::string> args, std::vector<std::string> environment,
          ChildOutput out, int err, BrokenPipeSignal sigpipe = BrokenPipeSignal::Inherited, int in = -1) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in >= 0) {
    // The copy made by dup2 is not close-on-exec, so a pipe opened with O_CLOEXEC still reaches
    // the child under its standard number.
    posix_spawn_file_actions_adddup2(&actions, in, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (out.fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, out.fd, 1);
  } else if (out.file != nullptr) {
    posix_spawn_file_actions_addopen(&actions, 1, out.file, out.flags, out.mode);
  } else {
    posix_spawn_file_actions_addclose(&actions, 1);
  }
  // Actions run in the order they were added: the copies must come before the closefrom below,
  // which closes the descriptors they were made from.
  posix_spawn_file_actions_adddup2(&actions, err, 2);
  // Nothing else this process inherited reaches the program: tests that
  // count its descriptors see the three standard ones only.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (sigpipe == BrokenPipeSignal::Default) {
    sigset_t reset;
    sigemptyset(&reset);
    sigaddset(&reset, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &reset);
    // The signal set has no effect without this flag.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  }
  // An ignored signal stays ignored across exec.
  struct sigaction ignore = {}, previous = {};
  ignore.sa_handler = SIG_IGN;
  // The disposition belongs to the whole process, so it is changed just around the spawn.
  if (sigpipe == BrokenPipeSignal::Ignored) ::sigaction(SIGPIPE, &ignore, &previous);
  auto argv = pointers(args);
  auto envp = pointers(environment);
  pid_t pid = -1;
  // posix_spawn returns an error number instead of setting errno; 0 means the child was started.
  const int failed = posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), envp.data());
  // Restored before the failure check, so that the throw below cannot leave SIGPIPE ignored in
  // this process.
  if (sigpipe == BrokenPipeSignal::Ignored) ::sigaction(SIGPIPE, &previous, nullptr);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) throw std::runtime_error("cannot start " + path);
  return pid;
}

// Where the child's standard output goes, and the pipe to read it from
// when it is captured (else -1).
ChildOutput childOutput(StandardOutput kind, const std::string& file, int& captured) {
  captured = -1;
  int ends[2];
  switch (kind) {
    case StandardOutput::Captured:
    case StandardOutput::ClosedPipe:
      if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
      // With no reader left, the child's first write raises SIGPIPE or fails with EPIPE.
      if (kind == StandardOutput::ClosedPipe) {
        ::close(ends[0]);
      } else {
        captured = ends[0];
      }
      // The caller owns this writing end and must close it once the child has its copy.
      return {ends[1]};
    case StandardOutput::DevFull:
      return {-1, "/dev/full", O_WRONLY};
    case StandardOutput::ReadOnly:
      return {-1, "/dev/null", O_RDONLY};
    case StandardOutput::File:
      // The result borrows the characters of file, so that string must outlive it.
      return {-1, file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600};
    case StandardOutput::Closed:
      break;
  }
  return {};
}

// A program that exits without reading its input must not end the test
// with SIGPIPE: the signal is held for this one write and then dropped.
ssize_t writeWithoutSigpipe(int fd, std::string_view bytes) {
  sigset_t pipe, previous;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  // A SIGPIPE from write goes to the writing thread, so blocking it in this thread is enough to
  // keep it pending.
  pthread_sigmask(SIG_BLOCK, &pipe, &previous);
  const ssize_t written = ::write(fd, bytes.data(), bytes.size());
  // sigtimedwait sets errno when nothing is pending, which would hide the reason the write failed.
  const int error = errno;
  const timespec now{0, 0};
  // The zero timeout makes this a check, not a wait. A pending SIGPIPE must be taken here, before
  // the old mask returns, or it would be delivered at that moment.
  while (sigtimedwait(&pipe, nullptr, &now) == SIGPIPE) {
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = error;
  return written;
}

}  // namespace

ProgramRun runProgram(const std::string& path, const std::vector<std::string>& args,
                      const std::vector<std::string>& environment, std::chrono::milliseconds limit) {
  ProgramSetup setup;
  setup.environment = environment;
  setup.limit = limit;
  return runProgram(path, args, setup);
}

// Feeding and reading share one loop because a child blocked on a full output pipe stops reading
// its input; writing all the input first could then leave both sides waiting.
ProgramRun runProgram(const std::string& path, const std::vector<std::string>& args, const ProgramSetup& setup) {
  int captured = -1;
  const ChildOutput out = childOutput(setup.out, setup.outputFile, captured);
  int err[2];
  if (::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  int in[2] = {-1, -1};
  if (setup.input && ::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const auto start = std::chrono::steady_clock::now();
  const int pid = spawn(path, args, setup.environment, out, err[1], setup.sigpipe, in[0]);
  // While this process held a writing end, the reads below would never see end of file.
  if (out.fd >= 0) ::close(out.fd);
  ::close(err[1]);
  if (in[0] >= 0) ::close(in[0]);
  // Non-blocking, so a write takes what fits in the pipe and the loop goes on to read output.
  if (in[1] >= 0) ::fcntl(in[1], F_SETFL, O_NONBLOCK);
  const std::string_view input = setup.input ? std::string_view(*setup.input) : std::string_view();
  std::size_t fed = 0;
  // Nothing to feed: closing now gives the program end of file at once.
  if (in[1] >= 0 && input.empty()) {
    ::close(in[1]);
    in[1] = -1;
  }

  ProgramRun run;
  const auto deadline = start + setup.limit;
  const auto readFrom = start + setup.holdOutput;
  const auto signalAt = start + setup.signalAfter;
  // Signal 0 means none is wanted, so it counts as already sent.
  bool signalled = setup.signal == 0;
  std::optional<std::chrono::steady_clock::time_point> resumeInput;
  // poll skips negative descriptors, so an absent or finished stream keeps its slot with -1.
  pollfd entries[3] = {{captured, POLLIN, 0}, {err[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
  // Counts the output pipes still open. Input is left out, so unread input does not keep the loop
  // running.
  int open = captured >= 0 ? 2 : 1;
  while (open > 0) {
    const auto now = std::chrono::steady_clock::now();
    // After this kill the waitpid below reports SIGKILL, unless the program had already ended.
    if (now >= deadline) {
      ::kill(pid, SIGKILL);
      break;
    }
    if (!signalled && now >= signalAt) {
      ::kill(pid, setup.signal);
      signalled = true;
    }
    // What waits for a time is not polled until then.
    auto wake = deadline;
    if (!signalled) wake = std::min(wake, signalAt);
    const bool reading = now >= readFrom;
    if (!reading) wake = std::min(wake, readFrom);
    const bool feeding = !resumeInput || now >= *resumeInput;
    if (!feeding) wake = std::min(wake, *resumeInput);
    // A copy, so that muting a stream for one round does not lose its descriptor in entries.
    pollfd polled[3] = {entries[0], entries[1], entries[2]};
    if (!reading) polled[0].fd = -1;
    if (!feeding) polled[2].fd = -1;
    // The cast rounds down, so one millisecond is added: 2.7 ms left becomes 3, and 0.4 ms becomes
    // 1 where 0 would make the loop spin.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(wake - now) + std::chrono::milliseconds(1);
    // A timeout or an interrupted poll returns to the top, where the clock is compared with each
    // moment again.
    if (::poll(polled, 3, static_cast<int>(left.count())) <= 0) continue;
    if (polled[2].fd >= 0 && polled[2].revents != 0) {
      std::string_view piece = input.substr(fed);
      // Cuts the write at the pause point: with pauseInputAt 10 and 4 bytes fed, at most 6 go out
      // now.
      if (setup.pauseInputAt && !resumeInput && fed < *setup.pauseInputAt) {
        piece = piece.substr(0, *setup.pauseInputAt - fed);
      }
      const ssize_t n = writeWithoutSigpipe(entries[2].fd, piece);
      if (n > 0) fed += static_cast<std::size_t>(n);
      // EAGAIN is retried in a later round. Another error, such as EPIPE from a program that
      // closed its input, counts as all fed, so the pipe is closed below.
      if (n < 0 && errno != EAGAIN) fed = input.size();
      // resumeInput is set once and also records that the pause was taken, so it cannot start
      // again.
      if (setup.pauseInputAt && !resumeInput && fed >= *setup.pauseInputAt) {
        resumeInput = std::chrono::steady_clock::now() + setup.inputPause;
      }
      if (fed == input.size()) {
        ::close(entries[2].fd);
        entries[2].fd = -1;
      }
    }
    for (int i = 0; i < 2; ++i) {
      // A hang-up without data also sets revents, and the read below then returns 0.
      if (polled[i].fd < 0 || polled[i].revents == 0) continue;
      char chunk[65536];
      const ssize_t n = ::read(entries[i].fd, chunk, sizeof chunk);
      if (n <= 0) {
        ::close(entries[i].fd);
        entries[i].fd = -1;
        --open;
        continue;
      }
      (i == 0 ? run.out : run.err).append(chunk, static_cast<std::size_t>(n));
    }
  }
  // Streams are still open here after a timeout, or when the program ended without taking all its
  // input.
  for (const pollfd& entry : entries) {
    if (entry.fd >= 0) ::close(entry.fd);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return run;
}

Background::Background(const std::string& path, const std::vector<std::string>& args) {
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  pid_ = spawn(path, args, {}, {null}, null);
  ::close(null);
}

// SIGKILL cannot be caught, so the wait ends soon; it also keeps the child from staying a zombie.
Background::~Background() {
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

Service::Service(const std::string& path, const std::vector<std::string>& args,
                 const std::vector<std::string>& environment) {
  int err[2];
  if (::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  pid_ = spawn(path, args, environment, {null}, err[1]);
  ::close(null);
  ::close(err[1]);
  std::string text;
  pollfd entry{err[0], POLLIN, 0};
  // The line may come in pieces, so bytes are gathered until a newline, the end of the stream, or
  // 5 seconds with nothing new.
  while (text.find('\n') == std::string::npos && ::poll(&entry, 1, 5000) > 0) {
    char chunk[256];
    const ssize_t n = ::read(err[0], chunk, sizeof chunk);
    if (n <= 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(err[0]);
  const std::string marker = "listening on ";
  const auto at = text.find(marker);
  // The last colon of the first line, since a host may hold colons itself: in "listening on
  // [::1]:8080" it is the one before 8080.
  const auto colon = text.rfind(':', text.find('\n'));
  // A colon before the marker belongs to other text. The child is reaped here because a destructor
  // does not run when its constructor throws.
  if (at == std::string::npos || colon == std::string::npos || colon < at) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    throw std::runtime_error(path + " did not start: " + text);
  }
  // stoi stops at the first character that is not a digit, so the newline and later text do no
  // harm.
  port_ = static_cast<uint16_t>(std::stoi(text.substr(colon + 1)));
}

Service::~Service() {
  // stop has already reaped the child. Its pid may be in use again, and kill with -1 would signal
  // every process this one may signal.
  if (pid_ < 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

// Checks every 10 ms without blocking, so that the limit can be kept; pid_ becomes -1 on both ways
// out, and a second call returns -1.
int Service::stop(int signal, std::chrono::milliseconds limit) {
  if (pid_ < 0) return -1;
  ::kill(pid_, signal);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (true) {
    const pid_t ended = ::waitpid(pid_, &status, WNOHANG);
    if (ended == pid_) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
      return -1;
    }
    ::usleep(10'000);
  }
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

DemoServer::DemoServer(const std::string& protocols, double seconds, std::size_t ports,
                       const std::vector<std::string>& options) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::vector<std::string> args{"statprobe-demo", "-port", "0", "-seconds", std::to_string(seconds)};
  // None given (as with -game, which names its own): the demo's own choice.
  if (!protocols.empty()) args.insert(args.end(), {"-protocols", protocols});
  if (ports != 0) args.insert(args.end(), {"-ports", std::to_string(ports)});
  args.insert(args.end(), options.begin(), options.end());
  // The child shares this process's standard error, so its messages show up in the test's own
  // output.
  pid_ = spawn(STATPROBE_DEMO_BINARY, args, {}, {out[1]}, 2);
  ::close(out[1]);
  std::string line;
  pollfd entry{out[0], POLLIN, 0};
  while (line.find('\n') == std::string::npos && ::poll(&entry, 1, 5000) > 0) {
    char chunk[256];
    const ssize_t n = ::read(out[0], chunk, sizeof chunk);
    if (n <= 0) break;
    line.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  // "listening on 127.0.0.1:PORT", or "...:FIRST-LAST" for several ports.
  const std::string prefix = "listening on 127.0.0.1:";
  // The search starts after the prefix, where a dash can only separate two ports.
  const auto dash = line.find('-', prefix.size());
  // A dash must be there exactly when a range was asked for; a mismatch counts as a failed start.
  if (line.rfind(prefix, 0) != 0 || line.size() <= prefix.size() || (ports != 0) != (dash != std::string::npos)) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    throw std::runtime_error("demo server did not start: " + line);
  }
  // For "27015-27018" stoi stops at the dash and gives 27015; the text after the dash gives 27018
  // as lastPort_.
  port_ = static_cast<uint16_t>(std::stoi(line.substr(prefix.size())));
  lastPort_ = dash == std::string::npos ? port_ : static_cast<uint16_t>(std::stoi(line.substr(dash + 1)));
}

DemoServer::~DemoServer() {
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

}  // namespace statprobe::testing
