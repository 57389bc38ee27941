// SPDX-License-Identifier: MIT
// Preloaded into a program under test: close(2) of standard output closes
// it and then fails with EIO, as a file system does that reports a failed
// write only when the file is closed.
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>

extern "C" int close(int fd) {
  using Close = int (*)(int);
  static const Close real = reinterpret_cast<Close>(::dlsym(RTLD_NEXT, "close"));
  const int closed = real(fd);
  if (fd != STDOUT_FILENO || closed != 0) return closed;
  errno = EIO;
  return -1;
}
