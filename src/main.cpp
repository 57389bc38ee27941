// statprobe: asks one game server which status protocol it speaks and
// prints the answer as one JSON document.
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <variant>
#include <vector>

#include "settings.h"

namespace {

// A failed write is not reported: there is nowhere left to report it.
void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace statprobe;
  const std::vector<std::string_view> args(argv, argv + argc);
  const auto loaded = cli::loadSettings(args, cli::readEnvironment());
  const cli::Exit* exit = std::get_if<cli::Exit>(&loaded);
  cli::Exit reported;
  if (exit == nullptr) {
    const auto& settings = std::get<cli::Settings>(loaded);
    reported = cli::report(settings, Detect(cli::requestOf(settings)));
    exit = &reported;
  }
  writeAll(STDOUT_FILENO, exit->out);
  writeAll(STDERR_FILENO, exit->err);
  return exit->status;
}
