// SPDX-License-Identifier: MIT
#include "statprobe/games.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <optional>
#include <utility>

#include "statprobe/statprobe.h"
#include "internal/text.h"

#ifndef STATPROBE_INSTALLED_GAMES
// Reads game lists, text with one game per row in tab-separated columns, and looks games up in
// them. Load reads each source with readWhole and passes it to Add, which has gameOfRow check each
// row and then merges the rows into games_, kept sorted by id with one entry per id. A game in a
// later source replaces the earlier one of the same id. Add assigns games_ only when the whole
// text has passed, so a failed Add leaves the list as it was. Find and Usable return pointers into
// games_, which a later Add can invalidate.
#define STATPROBE_INSTALLED_GAMES "/usr/share/statprobe/games.tsv"
#endif

namespace statprobe {
namespace {

constexpr std::size_t kMaxIdBytes = 64;
// The error text in readWhole spells this limit out as 1 MiB, so the two must change together.
constexpr std::size_t kMaxFileBytes = 1024 * 1024;
constexpr std::size_t kColumns = 6;

// Dropping '\r' lets files with CRLF line ends parse, since split cuts at '\n' alone.
std::string_view trimSpaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\r')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lowerAscii(x) == lowerAscii(y);
         });
}

bool isIdByte(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'; }
bool isProtocolByte(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }

// Keeps empty parts: "a,,b" gives "a", "" and "b", and an empty text gives one empty part, so the
// result is never empty. The parts are views into the text and need it to stay alive.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    const auto at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// A port column: empty for none (0).
Result<uint16_t> portColumn(std::string_view column, std::string_view name) {
  if (column.empty()) return uint16_t{0};
  const Decimal port = parseDecimal(column, 1, 65535);
  // The sign is checked apart from the number, so "+80" is refused even where its value is in
  // range.
  if (port.status != DecimalStatus::Ok || column.front() == '+' || column.front() == '-') {
    return Error(std::string(name) + " " + quote(column, 64) + " is no port (1 to 65535)");
  }
  return static_cast<uint16_t>(port.value);
}

Result<std::vector<int32_t>> offsetsColumn(std::string_view column) {
  std::vector<int32_t> offsets;
  if (column.empty()) return offsets;
  for (const std::string_view part : split(column, ',')) {
    const std::string_view text = trimSpaces(part);
    // 65534 is the distance between ports 1 and 65535, so a larger offset could never lead from
    // one port to another. Whether the sum is a port is checked in QueryPorts, once the base is
    // known.
    const Decimal offset = parseDecimal(text, -65534, 65534);
    if (offset.status != DecimalStatus::Ok) {
      return Error("query_offset " + quote(column, 64) + " is not a list of whole numbers from -65534 to 65534");
    }
    offsets.push_back(static_cast<int32_t>(offset.value));
  }
  return offsets;
}

Result<std::vector<std::string>> protocolsColumn(std::string_view column) {
  std::vector<std::string> protocols;
  for (const std::string_view part : split(column, ',')) {
    const std::string_view name = trimSpaces(part);
    // An empty column reaches this as one empty part and is refused, so a parsed game has at least
    // one protocol.
    if (name.empty() || name.size() > kMaxIdBytes || !std::all_of(name.begin(), name.end(), isProtocolByte)) {
      return Error("protocols " + quote(column, 64) +
                   " is not a list of protocol names (lowercase letters, digits and \"_\") separated by commas");
    }
    if (std::find(protocols.begin(), protocols.end(), name) != protocols.end()) {
      return Error("protocols " + quote(column, 64) + " names " + quote(name) + " twice");
    }
    protocols.emplace_back(name);
  }
  return protocols;
}

// One row's game, or the reason it is none.
Result<Game> gameOfRow(std::string_view row) {
  std::vector<std::string_view> columns = split(row, '\t');
  if (columns.size() > kColumns) {
    return Error("a row has at most " + std::to_string(kColumns) + " columns separated by tabs, this one has " +
                 std::to_string(columns.size()));
  }
  if (columns.size() < 3) {
    return Error("a row needs at least id, name and protocols, separated by tabs");
  }
  for (std::string_view& column : columns) column = trimSpaces(column);
  // Missing trailing columns become empty views, so columns[3] to columns[5] can be read below. A
  // row of only id, name and protocols thus gets ports of 0 and no offsets.
  columns.resize(kColumns);
  Game game;
  const std::string_view id = columns[0];
  if (id.empty() || id.size() > kMaxIdBytes || !std::all_of(id.begin(), id.end(), isIdByte)) {
    return Error("id " + quote(id, 64) + " is no game id: lowercase letters, digits, \"-\" and \"_\", at most " +
                 std::to_string(kMaxIdBytes) + " bytes");
  }
  game.Id = id;
  const std::string_view name = columns[1];
  if (name.empty()) return Error("game " + quote(id) + " has an empty name");
  // Without the cast, bytes of 0x80 and up, as in UTF-8 names, would be negative where char is
  // signed and count as control bytes.
  if (std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return Error("the name of game " + quote(id) + " has a control byte");
  }
  game.Name = name;
  auto protocols = protocolsColumn(columns[2]);
  if (!protocols.ok()) return protocols.error();
  game.Protocols = std::move(protocols).value();
  auto gamePort = portColumn(columns[3], "game_port");
  if (!gamePort.ok()) return gamePort.error();
  game.GamePort = gamePort.value();
  auto queryPort = portColumn(columns[4], "query_port");
  if (!queryPort.ok()) return queryPort.error();
  game.QueryPort = queryPort.value();
  auto offsets = offsetsColumn(columns[5]);
  if (!offsets.ok()) return offsets.error();
  game.QueryOffsets = std::move(offsets).value();
  // QueryPorts returns a fixed query port before it looks at offsets, so offsets beside one would
  // be silently ignored.
  if (game.QueryPort != 0 && !game.QueryOffsets.empty()) {
    return Error("game " + quote(id) + " has both a query_port and a query_offset: give one");
  }
  const auto known = ProtocolNames();
  // A protocol this build does not know is no error of the row: the game stays in the list, and
  // Usable refuses it by name when it is asked for.
  for (const std::string& protocol : game.Protocols) {
    if (std::find(known.begin(), known.end(), protocol) == known.end()) game.Missing.push_back(protocol);
  }
  return game;
}

// Blank lines and comments. A '#' counts only as the first byte after leading blanks; later in a
// row it is part of a column.
bool skipped(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
  return i == line.size() || line[i] == '#';
}

Result<std::string> readWhole(const std::string& path) {
  const auto failed = [&](int number) {
    return Error("cannot read the game list " + quote(path) + ": " + systemReason(number));
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // errno is passed by value before the message is built, since building it may change errno.
  if (fd < 0) return failed(errno);
  // Closes the descriptor on every return below, and when an allocation throws.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) return failed(errno);
  if (S_ISDIR(info.st_mode)) return failed(EISDIR);
  const auto tooLarge = [&] { return Error("cannot read the game list " + quote(path) + ": larger than 1 MiB"); };
  if (info.st_size > static_cast<off_t>(kMaxFileBytes)) return tooLarge();
  // Read in one piece of the size the file has, and one byte more to see
  // whether it grew meanwhile.
  std::string text(static_cast<std::size_t>(info.st_size) + 1, '\0');
  std::size_t size = 0;
  while (true) {
    // For a file of 100 bytes the buffer has 101: the first read can fill 100, the next returns 0,
    // and nothing is resized. Only a file that grew, or one that reports a smaller size than it
    // yields, fills the buffer and doubles it. Growth stops at the limit plus one byte, and a full
    // buffer of that size proves the file too large, while one of exactly 1 MiB still passes.
    if (size == text.size()) {
      if (text.size() > kMaxFileBytes) return tooLarge();
      text.resize(std::min(kMaxFileBytes + 1, text.size() * 2));
    }
    const ssize_t got = ::read(fd, text.data() + size, text.size() - size);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return failed(errno);
    if (got == 0) break;
    size += static_cast<std::size_t>(got);
  }
  text.resize(size);
  return text;
}

// Follows symbolic links; a directory, or a path that stat fails on, counts as absent.
bool exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

Result<std::vector<uint16_t>> Game::QueryPorts(uint16_t gamePort) const {
  if (QueryPort != 0) return std::vector<uint16_t>{QueryPort};
  // The port the caller gives goes before the game's usual one, and offsets count from whichever
  // is taken.
  const uint16_t base = gamePort != 0 ? gamePort : GamePort;
  if (base == 0) return Error("game " + quote(Id) + " has no usual port: give the server's port");
  if (QueryOffsets.empty()) return std::vector<uint16_t>{base};
  std::vector<uint16_t> ports;
  for (const int32_t offset : QueryOffsets) {
    // Computed in 32 bits, where even 65535 + 65534 fits, and checked before it is narrowed to a
    // port.
    const int32_t port = base + offset;
    if (port < 1 || port > 65535) {
      return Error("game " + quote(Id) + ": port " + std::to_string(base) + (offset < 0 ? " - " : " + ") +
                   std::to_string(offset < 0 ? -offset : offset) + " is no port");
    }
    // Keeps the first of equal ports, in the order of the offsets, which gameProtocols turns into
    // the order of attempts. Base 27015 with offsets 1, 0, 1 gives 27016 and 27015.
    if (std::find(ports.begin(), ports.end(), port) == ports.end()) ports.push_back(static_cast<uint16_t>(port));
  }
  return ports;
}

Result<GameList> GameList::Parse(std::string_view text, std::string_view fileName) {
  GameList list;
  auto added = list.Add(text, fileName);
  if (!added.ok()) return added.error();
  return list;
}

Result<void> GameList::Add(std::string_view text, std::string_view fileName) {
  try {
    std::vector<Game> rows;
    // One more than the newlines is the most rows the text can hold, so the vector never
    // reallocates while it fills.
    rows.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
    std::size_t number = 0;
    for (const std::string_view line : split(text, '\n')) {
      // Skipped lines are counted too, so the number matches the line in the file.
      ++number;
      if (skipped(line)) continue;
      std::string where = std::string(fileName) + ":" + std::to_string(number);
      auto game = gameOfRow(line);
      if (!game.ok()) return Error(where + ": " + game.error().text());
      game.value().Origin = std::move(where);
      rows.push_back(std::move(game).value());
    }
    // The rows sorted by id, those of one id in the file's order, then
    // merged with the games known so far, without two copies of the list.
    const auto byId = [](const Game& a, const Game& b) { return a.Id < b.Id; };
    // The stable sort puts rows of one id side by side in file order, so below, again is the
    // earlier row and again + 1 the one to report.
    if (!std::is_sorted(rows.begin(), rows.end(), byId)) std::stable_sort(rows.begin(), rows.end(), byId);
    const auto again = std::adjacent_find(rows.begin(), rows.end(), [](const Game& a, const Game& b) { return a.Id == b.Id; });
    if (again != rows.end()) {
      return Error((again + 1)->Origin + ": game " + quote(again->Id) + " is given again (first at " + again->Origin + ")");
    }
    if (games_.empty()) {
      games_ = std::move(rows);
      return {};
    }
    // The merge works on a copy, so running out of memory halfway leaves games_ whole.
    std::vector<Game> merged = games_;
    for (Game& row : rows) {
      // Finds the row's place in id order: with a and c known, b goes in before c. A game with the
      // same id is replaced whole, so columns the new row leaves empty are not filled from the old
      // one.
      const auto at = std::lower_bound(merged.begin(), merged.end(), row.Id,
                                       [](const Game& game, const std::string& id) { return game.Id < id; });
      if (at != merged.end() && at->Id == row.Id) {
        *at = std::move(row);
      } else {
        merged.insert(at, std::move(row));
      }
    }
    games_ = std::move(merged);
    return {};
  } catch (const std::bad_alloc&) {
    return Error::Local("out of memory");
  }
}

Result<GameList> GameList::Load(const GameListSources& sources) {
  try {
    // The order decides which source wins: the shipped list first, then the environment's file,
    // then the extra ones, each overriding those before it. A file that cannot be read or parsed
    // fails the whole load.
    std::vector<std::string> paths{sources.Shipped.empty() ? ShippedGameListPath() : sources.Shipped};
    if (sources.FromEnvironment) {
      // A variable set to an empty value counts as not set.
      if (const char* named = std::getenv("STATPROBE_GAMES"); named != nullptr && *named != '\0') {
        paths.emplace_back(named);
      }
    }
    paths.insert(paths.end(), sources.Extra.begin(), sources.Extra.end());
    GameList list;
    for (const std::string& path : paths) {
      auto text = readWhole(path);
      if (!text.ok()) return text.error();
      auto added = list.Add(text.value(), path);
      if (!added.ok()) return added.error();
    }
    return list;
  } catch (const std::bad_alloc&) {
    return Error::Local("out of memory");
  }
}

// Parsed ids are lowercase and unique, so at most one matches however the caller writes it. Gives
// nullptr when none does.
const Game* GameList::Find(std::string_view id) const {
  for (const Game& game : games_) {
    if (equalsIgnoringCase(game.Id, id)) return &game;
  }
  return nullptr;
}

Result<const Game*> GameList::Usable(std::string_view id) const {
  const Game* game = Find(id);
  if (game == nullptr) return Error("unknown game " + quote(id, 64));
  if (!game->Available()) {
    std::string missing;
    for (const std::string& name : game->Missing) missing += (missing.empty() ? "" : ", ") + name;
    return Error("game " + quote(game->Id) + " needs the protocol" + (game->Missing.size() > 1 ? "s " : " ") + missing +
                 ", which this build does not have");
  }
  return game;
}

// Looks for the list relative to the running program, so a moved installation finds its own. For
// /opt/x/bin/probe it tries /opt/x/share/statprobe/games.tsv, then
// /opt/x/bin/share/statprobe/games.tsv.
std::string ShippedGameListPath() {
  const std::string installed = STATPROBE_INSTALLED_GAMES;
  char self[4096];
  // readlink adds no terminating zero, so the string is built from the returned length.
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return installed;
  std::string directory(self, static_cast<std::size_t>(length));
  directory.erase(directory.rfind('/') == std::string::npos ? 0 : directory.rfind('/'));
  const std::string parent = directory.substr(0, directory.rfind('/') == std::string::npos ? 0 : directory.rfind('/'));
  for (const std::string& candidate :
       {parent + "/share/statprobe/games.tsv", directory + "/share/statprobe/games.tsv"}) {
    if (exists(candidate)) return candidate;
  }
  // Returned without a check that it exists, so that Load reports this path when there is no list.
  return installed;
}

}  // namespace statprobe
