// SPDX-License-Identifier: MIT
#include "batch/favicons.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <variant>

#include "batch/sha256.h"
#include "internal/text.h"

namespace statprobe::batch {
namespace {

// Turns the base64 favicon of a Minecraft status answer into a PNG file named by its hash, or
// removes it, and edits the answer to match. FaviconStore::apply runs first, on the detection: it
// clears the Favicon, or decodes it, has the bytes written unless that name is already known, and
// puts the file name in its place. WithoutBlankFavicon works later, on the text of the line, and
// cuts out the blank member that a cleared favicon leaves. It may hold back a few bytes between
// writes, so finish must follow the last write.
constexpr std::string_view kDataUri = "data:image/png;base64,";
constexpr std::string_view kBlankMember = ",\"Favicon\":\"\"";

// Yields 0 to 63, or -1 for a character outside the alphabet. "=" and the line feed give -1 too,
// so faviconImage deals with both before it calls this.
int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

Result<std::string> faviconImage(std::string_view favicon) {
  if (favicon.substr(0, kDataUri.size()) != kDataUri) return Error("not a PNG data URI");
  favicon.remove_prefix(kDataUri.size());
  const Error invalid("not valid base64");
  std::string image;
  // Four characters make three bytes, and an unpadded last group adds up to two: 7 characters give
  // 7 / 4 * 3 + 2 = 5 bytes.
  image.reserve(favicon.size() / 4 * 3 + 2);
  uint32_t group = 0;  // the 6-bit values of the group of four so far
  int inGroup = 0;
  std::size_t padding = 0;
  for (const char c : favicon) {
    // The game's client drops line feeds, which some servers put in.
    if (c == '\n') continue;
    if (c == '=') {
      ++padding;
      continue;
    }
    const int value = base64Value(c);
    // A value after any "=" is refused, so padding can stand only at the end.
    if (value < 0 || padding != 0) return invalid;
    group = group << 6 | static_cast<uint32_t>(value);
    if (++inGroup == 4) {
      // The group holds 24 bits, and each cast keeps the low eight of what is shifted down: "TWFu"
      // has the values 19, 22, 5 and 46, which make 0x4D616E, the bytes "Man".
      image += static_cast<char>(group >> 16);
      image += static_cast<char>(group >> 8);
      image += static_cast<char>(group);
      group = 0;
      inGroup = 0;
    }
  }
  // A last group of two or three values holds one or two bytes; its padding,
  // when there is one, completes it to four.
  if (inGroup == 1 || (padding != 0 && (inGroup == 0 || static_cast<std::size_t>(inGroup) + padding != 4))) {
    // A single left-over value has 6 bits, too few for a byte. "QQ" and "QQ==" pass, but "QQ="
    // makes 2 + 1 and is refused, as is "=" after a complete group.
    return invalid;
  }
  // Two values are 12 bits, of which the low 4 are dropped: "QQ" is 16 and 16, so 1040 >> 4 = 65,
  // the byte "A". Three values are 18 bits, of which the low 2 are dropped.
  if (inGroup == 2) image += static_cast<char>(group >> 4);
  if (inGroup == 3) {
    image += static_cast<char>(group >> 10);
    image += static_cast<char>(group >> 2);
  }
  // Reached when nothing but line feeds follows the prefix.
  if (image.empty()) return Error("no image data");
  return image;
}

// ---- the directory ----------------------------------------------------------

Result<std::unique_ptr<DirectoryIcons>> DirectoryIcons::Open(const std::string& path, WriteCall write) {
  // O_PATH gives a descriptor that serves only as the base of the *at calls, so icons still go to
  // this directory if its path is renamed during the run.
  const int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error(systemReason(errno));
  // A directory that takes no files is a mistake to say at the start, not
  // for every target that has an icon.
  if (::faccessat(fd, ".", W_OK | X_OK, AT_EACCESS) != 0) {
    // Saved first, because close may change errno.
    const int error = errno;
    ::close(fd);
    return Error(systemReason(error));
  }
  // The constructor is private, so std::make_unique could not call it. The new object owns fd and
  // closes it in its destructor.
  return std::unique_ptr<DirectoryIcons>(new DirectoryIcons(fd, path, std::move(write)));
}

DirectoryIcons::DirectoryIcons(int fd, std::string path, WriteCall write)
    : fd_(fd), path_(std::move(path)), write_(std::move(write)) {}

DirectoryIcons::~DirectoryIcons() { ::close(fd_); }

// Looks at name and type only, not at the content. A symbolic link or a directory of that name
// counts as absent, and so does a failed lookup, which leaves it to write to report the trouble.
bool DirectoryIcons::has(const std::string& name) {
  struct stat file {};
  return ::fstatat(fd_, name.c_str(), &file, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(file.st_mode);
}

Result<void> DirectoryIcons::write(const std::string& name, std::string_view bytes) {
  const std::string temporary = "." + name + "." + std::to_string(::getpid()) + ".tmp";
  int error = 0;
  // O_TRUNC empties a leftover from an earlier process with the same id, and O_NOFOLLOW makes the
  // open fail if the temporary name is a symbolic link.
  const int fd = ::openat(fd_, temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = errno;
  } else {
    std::size_t written = 0;
    while (written < bytes.size()) {
      const ssize_t took = write_(fd, bytes.data() + written, bytes.size() - written);
      if (took < 0 && errno == EINTR) continue;
      if (took <= 0) {
        // A call that takes no bytes sets no errno, so ENOSPC is reported for it; trying again
        // could loop for ever.
        error = took < 0 ? errno : ENOSPC;
        break;
      }
      written += static_cast<std::size_t>(took);
    }
    // Some file systems report a failed write only when the file is closed.
    if (::close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
    // The rename waits until every byte is written and the file closed without error, so the final
    // name never points to a partial file. After any failure the temporary file is removed and the
    // first error is the one reported.
    if (error == 0 && ::renameat(fd_, temporary.c_str(), fd_, name.c_str()) != 0) error = errno;
    if (error != 0) ::unlinkat(fd_, temporary.c_str(), 0);
  }
  if (error == 0) return {};
  return Error::Local("cannot write the favicon " + quote(path_ + "/" + name) + ": " + systemReason(error));
}

// ---- the store --------------------------------------------------------------

FaviconStore::FaviconStore(FaviconMode mode, std::unique_ptr<IconFiles> files)
    : mode_(mode), files_(std::move(files)) {}

Result<FaviconEdit> FaviconStore::apply(Detection& detection) {
  FaviconEdit edit;
  auto* status = std::get_if<MinecraftTCPRaw>(&detection.response.Raw);
  if (mode_ == FaviconMode::Keep || status == nullptr) return edit;
  if (mode_ == FaviconMode::Drop) {
    // Clearing comes before the test for an empty favicon, so dropped is set for every
    // minecraft_tcp answer in this mode.
    status->Favicon.clear();
    status->Favicon.shrink_to_fit();
    edit.dropped = true;
    return edit;
  }
  if (status->Favicon.empty()) return edit;
  auto image = faviconImage(status->Favicon);
  if (!image.ok()) {
    edit.note = image.error().text();
    return edit;
  }
  std::string name = sha256Hex(image.value()) + ".png";
  // stored_ spares a repeated icon both the lookup in the directory and the write. A name enters
  // it only once the file is there, so a failed write is tried again when the icon next appears.
  if (!stored_.contains(name)) {
    if (!files_->has(name)) {
      if (auto written = files_->write(name, image.value()); !written.ok()) return written.error();
    }
    stored_.insert(name);
  }
  status->Favicon = std::move(name);
  return edit;
}

// ---- the line ---------------------------------------------------------------

Result<void> WithoutBlankFavicon::write(std::string_view text) {
  // New text joins what was held back, so a member split between two writes is whole again before
  // the search.
  held_.append(text);
  for (std::size_t at = held_.find(kBlankMember); at != std::string::npos; at = held_.find(kBlankMember, at)) {
    held_.erase(at, kBlankMember.size());
  }
  // Hold back the longest end that could begin the member, unless the line ends here.
  std::size_t kept = 0;
  if (held_.empty() || held_.back() != '\n') {
    // At most 12 of the member's 13 bytes can be pending, as whole ones are already erased. Text
    // ending in 1,"Fav holds back the five bytes ,"Fav and lets the 1 go.
    for (std::size_t size = std::min(held_.size(), kBlankMember.size() - 1); size > 0; --size) {
      if (std::string_view(held_).substr(held_.size() - size) == kBlankMember.substr(0, size)) {
        kept = size;
        break;
      }
    }
  }
  // Split before writing, so held_ keeps only the pending end even if the write fails; the
  // released bytes are not offered again.
  const std::string rest = held_.substr(held_.size() - kept);
  held_.resize(held_.size() - kept);
  auto written = held_.empty() ? Result<void>() : out_.write(held_);
  held_ = rest;
  return written;
}

// Without this call, text that does not end in a line feed could lose its last bytes. The buffer
// is emptied even when the write fails, so a second call writes nothing.
Result<void> WithoutBlankFavicon::finish() {
  if (held_.empty()) return {};
  auto written = out_.write(held_);
  held_.clear();
  return written;
}

}  // namespace statprobe::batch
