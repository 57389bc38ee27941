// SPDX-License-Identifier: MIT
// -favicons: what becomes of the favicon of a Minecraft status answer (a
// PNG as a data URI, often 5 to 15 KB of base64 in every line): kept as
// sent, left out of Raw, or written once per distinct icon into a directory
// as a PNG named by its SHA-256, the answer's Favicon then holding the
// file's name. Nothing here touches the network.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>

#include "common/output.h"
#include "statprobe/result.h"
#include "statprobe/statprobe.h"

namespace statprobe::batch {

enum class FaviconMode { Keep, Drop, Directory };

// The image of a favicon, read as the game reads one:
// "data:image/png;base64," then base64 of the standard alphabet, its line
// feeds ignored and its "=" padding optional. The error is the note the
// line gets: "not a PNG data URI", "not valid base64" or "no image data".
Result<std::string> faviconImage(std::string_view favicon);

// Where the icons are written: the file system, or a test's stand-in.
class IconFiles {
 public:
  virtual ~IconFiles() = default;
  // Whether a file of this name is there already.
  virtual bool has(const std::string& name) = 0;
  // Writes the whole file under name, or leaves none; the error is a whole
  // message of kind Local.
  virtual Result<void> write(const std::string& name, std::string_view bytes) = 0;
};

// A directory held open from the start. A file is written under a
// temporary name of this process's and renamed into place, so a reader
// (or another run writing the same icon) never sees half of one.
class DirectoryIcons final : public IconFiles {
 public:
  // The write(2) a file's bytes go through: a test makes it fail.
  using WriteCall = std::function<ssize_t(int fd, const void* bytes, std::size_t size)>;

  // The error is the reason: "no such file or directory", "not a
  // directory", "permission denied".
  static Result<std::unique_ptr<DirectoryIcons>> Open(const std::string& path, WriteCall write = ::write);
  ~DirectoryIcons() override;
  DirectoryIcons(const DirectoryIcons&) = delete;
  DirectoryIcons& operator=(const DirectoryIcons&) = delete;

  bool has(const std::string& name) override;
  // `cannot write the favicon "DIR/NAME": REASON`, such as "no space left
  // on device".
  Result<void> write(const std::string& name, std::string_view bytes) override;

 private:
  DirectoryIcons(int fd, std::string path, WriteCall write);
  int fd_;
  std::string path_;
  WriteCall write_;
};

// What the store did to a line's answer.
struct FaviconEdit {
  bool dropped = false;  // the Favicon member is left out of Raw
  std::string note;      // why the favicon was left as sent; empty for none
};

class FaviconStore {
 public:
  // files is used with FaviconMode::Directory only.
  explicit FaviconStore(FaviconMode mode, std::unique_ptr<IconFiles> files = nullptr);

  // Applies the mode to the answer's favicon, if it has one (a
  // minecraft_tcp answer; an empty favicon is none, and stays as it is).
  // A favicon that faviconImage refuses is left as sent, with its note. The
  // error is the target's own, of kind Local: its icon could not be
  // written (the answer is then lost; the next icon is tried afresh).
  Result<FaviconEdit> apply(Detection& detection);

 private:
  FaviconMode mode_;
  std::unique_ptr<IconFiles> files_;
  std::unordered_set<std::string> stored_;  // names written, or found there, in this run
};

// In front of a line's output: leaves out the member ,"Favicon":"" that a
// dropped favicon leaves in the line. The report's escaping writes every
// quote inside a string as \", so these bytes are that member and nothing
// else. Bytes that could begin it are held back until the next write, or
// until the line ends with its line feed, so a line that fits one write
// still goes out in one.
class WithoutBlankFavicon final : public cli::Output {
 public:
  explicit WithoutBlankFavicon(cli::Output& out) : out_(out) {}
  Result<void> write(std::string_view text) override;
  // Writes what is held back.
  Result<void> finish();

 private:
  cli::Output& out_;
  std::string held_;
};

}  // namespace statprobe::batch
