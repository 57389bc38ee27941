// SPDX-License-Identifier: MIT
// Games by name: the shipped list row by row, the rows a user's file may
// hold, a target's GAME://, the exporter's game= and module=, and whole
// runs of statprobe-batch against the demo server playing a game.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "common/target_text.h"
#include "exporter/probe.h"
#include "game_targets.h"
#include "statprobe/games.h"
#include "statprobe/statprobe.h"
#include "support/process.h"

namespace statprobe {
namespace {

bool registered(std::string_view protocol) {
  const auto names = ProtocolNames();
  return std::find(names.begin(), names.end(), protocol) != names.end();
}

// Leaves STATPROBE_GAMES out, so a list set by whoever runs the tests cannot change the results.
// ADD_FAILURE is used because the ASSERT macros work only in functions returning void; after a
// failure the caller gets an empty list and fails at its first lookup.
GameList shipped() {
  auto games = GameList::Load({.Shipped = {}, .FromEnvironment = false, .Extra = {}});
  if (!games.ok()) ADD_FAILURE() << games.error().text();
  return games.ok() ? std::move(games).value() : GameList();
}

// --- the shipped list -----------------------------------------------------------

TEST(GamesShipped, EveryRowResolvesToPortsInRange) {
  const GameList games = shipped();
  // The exact number of shipped rows: adding or removing a game means changing it here too.
  ASSERT_EQ(games.Games().size(), 160u) << ShippedGameListPath();
  for (const Game& game : games.Games()) {
    SCOPED_TRACE(game.Origin + " " + game.Id);
    // Compares addresses, not contents: Find must return the very entry of the list, which also
    // shows that no other row answers to the same id.
    ASSERT_EQ(games.Find(game.Id), &game);
    EXPECT_FALSE(game.Name.empty());
    // Has to stop the test, because the number of protocols is a divisor further down.
    ASSERT_FALSE(game.Protocols.empty());
    // A name the registry lacks is one of the protocols being added, never a typo.
    for (const std::string& missing : game.Missing) {
      EXPECT_TRUE(missing == "quake3" || missing == "mumble" || missing == "fivem") << missing;
    }
    // A game without a usual port needs the server's: any will do here.
    const uint16_t gamePort = game.GamePort != 0 ? 0 : 27015;
    auto ports = game.QueryPorts(gamePort);
    ASSERT_TRUE(ports.ok()) << ports.error().text();
    ASSERT_FALSE(ports.value().empty());
    for (const uint16_t port : ports.value()) EXPECT_GE(port, 1);
    // Attempts can be built only when each protocol is registered. The ports above are checked for
    // the other games as well.
    if (!game.Available()) continue;
    auto attempts = internal::gameProtocols(game, gamePort);
    ASSERT_TRUE(attempts.ok()) << attempts.error().text();
    ASSERT_EQ(attempts.value().size(), game.Protocols.size() * ports.value().size());
    for (std::size_t i = 0; i < attempts.value().size(); ++i) {
      // Attempts go port by port, with each protocol in turn for a port. With two protocols and
      // two ports, attempt 3 is protocol 3 % 2 = 1 at port 3 / 2 = 1, counting from 0.
      EXPECT_EQ(attempts.value()[i].Facts.Name, game.Protocols[i % game.Protocols.size()]);
      // Not aimed: the target's own rules, which reach the same port.
      const uint16_t aimed = attempts.value().port(i);
      EXPECT_EQ(aimed == 0 ? attempts.value()[i].Facts.DefaultPort : aimed, ports.value()[i / game.Protocols.size()]);
    }
  }
}

TEST(GamesShipped, QueryPortsFollowTheirRule) {
  const GameList games = shipped();
  // A gamePort of 0 means that the target gave none and the game's usual port is taken. Valheim's
  // is 2456, and its offset of 1 makes that 2457; with 3000 given it is 3001.
  struct Case {
    const char* id;
    uint16_t gamePort;
    std::vector<uint16_t> query;
  };
  // The rows cover each rule: an offset up or down (onset asks 7776 for 7777), two offsets giving
  // two ports in order (vrising), the game port itself (minecraft), and a fixed query port that
  // ignores the port given (ase asks 27015 for 7000).
  const Case cases[] = {
      {"valheim", 0, {2457}},        {"valheim", 3000, {3001}},     {"arma3", 0, {2303}},
      {"ase", 7000, {27015}},        {"counterstrike2", 0, {27015}}, {"minecraft", 25570, {25570}},
      {"onset", 7777, {7776}},       {"vrising", 9876, {9877, 9891}}, {"nexuiz", 0, {26000}},
  };
  for (const Case& c : cases) {
    const Game* game = games.Find(c.id);
    ASSERT_NE(game, nullptr) << c.id;
    auto ports = game->QueryPorts(c.gamePort);
    ASSERT_TRUE(ports.ok()) << c.id << ": " << ports.error().text();
    EXPECT_EQ(ports.value(), c.query) << c.id << " " << c.gamePort;
  }
  // No usual port and none given: the server's port is needed.
  auto none = games.Find("brink")->QueryPorts(0);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(), "game \"brink\" has no usual port: give the server's port");
  // 65535 + 1 does not fit a 16-bit port and would wrap to 0, which elsewhere means "no port
  // given". It must be reported as an error, with the sum that failed.
  auto over = games.Find("valheim")->QueryPorts(65535);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().text(), "game \"valheim\": port 65535 + 1 is no port");
}

TEST(GamesShipped, ATargetWithoutPortKeepsItsOwnRulesWhereTheGameChangesNone) {
  const GameList games = shipped();
  // Minecraft's usual port is each of its protocols' own: SRV stays possible.
  auto minecraft = internal::gameProtocols(*games.Find("minecraft"), 0);
  ASSERT_TRUE(minecraft.ok());
  // 0 says that the attempt is not aimed at a port, so the protocol's own rules for a target
  // without one stay in force.
  for (std::size_t i = 0; i < minecraft.value().size(); ++i) EXPECT_EQ(minecraft.value().port(i), 0) << i;
  // Project Zomboid's is not Source's own: its attempt is aimed at it.
  auto zomboid = internal::gameProtocols(*games.Find("projectzomboid"), 0);
  ASSERT_TRUE(zomboid.ok());
  // An aimed attempt carries its port, because the protocol's default would lead somewhere else.
  EXPECT_EQ(zomboid.value().port(0), 16261);
}

TEST(GamesShipped, EveryShippedGameIsAvailableAndAnUnknownProtocolsGameIsKeptButRefused) {
  GameList games = shipped();
  for (const Game& game : games.Games()) EXPECT_TRUE(game.Available()) << game.Id;
  // A row written for a later build, naming a protocol this one lacks.
  ASSERT_TRUE(games.Add("futuregame\tFuture Game\tnosuchprotocol,source\t27015\n", "mine.tsv").ok());
  const Game* future = games.Find("futuregame");
  ASSERT_NE(future, nullptr);
  EXPECT_FALSE(future->Available());
  // Find returns a game whether or not it can be played here, while Usable adds the check for
  // missing protocols. One missing name is enough, even though source is available.
  auto usable = games.Usable("futuregame");
  ASSERT_FALSE(usable.ok());
  EXPECT_EQ(usable.error().text(),
            "game \"futuregame\" needs the protocol nosuchprotocol, which this build does not have");
  EXPECT_EQ(games.Usable("nosuch").error().text(), "unknown game \"nosuch\"");
  // Ids are looked up without regard to case, and both spellings lead to the same entry. In a
  // file, however, an id must be lowercase, as the first malformed row below shows.
  EXPECT_EQ(games.Find("VALHEIM"), games.Find("valheim"));
}

// --- rows of a user's file ----------------------------------------------------

TEST(GamesRows, MalformedRowsNameFileLineAndReason) {
  struct Case {
    const char* row;
    const char* error;
  };
  // The columns are id, name, protocols, game_port, query_port and query_offset. "+1" and "0" are
  // refused as ports though they read as numbers, and a row may set a fixed query port or an
  // offset, not both.
  const Case cases[] = {
      {"Valheim\tV\tsource", "id \"Valheim\" is no game id: lowercase letters, digits, \"-\" and \"_\", at most 64 bytes"},
      {"x\tX", "a row needs at least id, name and protocols, separated by tabs"},
      {"x\tX\tsource\t1\t\t1\t7", "a row has at most 6 columns separated by tabs, this one has 7"},
      {"x\t\tsource", "game \"x\" has an empty name"},
      {"x\tX\x01\tsource", "the name of game \"x\" has a control byte"},
      {"x\tX\tsource,,goldsrc",
       "protocols \"source,,goldsrc\" is not a list of protocol names (lowercase letters, digits and \"_\") separated "
       "by commas"},
      {"x\tX\tsource,source", "protocols \"source,source\" names \"source\" twice"},
      {"x\tX\tsource\t70000", "game_port \"70000\" is no port (1 to 65535)"},
      {"x\tX\tsource\t+1", "game_port \"+1\" is no port (1 to 65535)"},
      {"x\tX\tsource\t\t0", "query_port \"0\" is no port (1 to 65535)"},
      {"x\tX\tsource\t\t\tone", "query_offset \"one\" is not a list of whole numbers from -65534 to 65534"},
      {"x\tX\tsource\t1\t2\t1", "game \"x\" has both a query_port and a query_offset: give one"},
  };
  for (const Case& c : cases) {
    const std::string text = std::string("# a comment\n\nok\tOK\tsource\n") + c.row + "\n";
    auto parsed = GameList::Parse(text, "mine.tsv");
    ASSERT_FALSE(parsed.ok()) << c.row;
    EXPECT_EQ(parsed.error().text(), std::string("mine.tsv:4: ") + c.error) << c.row;
  }
  // Within one file a repeated id is an error that points to both lines. A row from a later file
  // replaces the earlier one instead, as the next test shows.
  auto twice = GameList::Parse("a\tA\tsource\na\tB\tsource\n", "f");
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().text(), "f:2: game \"a\" is given again (first at f:1)");
}

TEST(GamesRows, LaterRowsMendAndAddAndAFailedFileChangesNothing) {
  auto list = GameList::Parse("valheim\tValheim\tsource\t2456\t\t1\n", "shipped");
  ASSERT_TRUE(list.ok());
  GameList& games = list.value();
  // Short rows: the trailing empty columns left out; spaces and CR around columns.
  ASSERT_TRUE(games.Add(" valheim \tValheim\tsource\t2456\t2460\r\nnewgame\tNew\tgoldsrc , source\n", "mine").ok());
  ASSERT_EQ(games.Games().size(), 2u);
  EXPECT_EQ(games.Games()[0].Id, "newgame");  // ordered by id
  const Game* valheim = games.Find("valheim");
  EXPECT_EQ(valheim->QueryPort, 2460);
  EXPECT_TRUE(valheim->QueryOffsets.empty());
  EXPECT_EQ(valheim->Origin, "mine:1");
  // Spaces around the comma are dropped, and the order stays as written, since it decides which
  // protocol is tried first.
  EXPECT_EQ(games.Find("newgame")->Protocols, (std::vector<std::string>{"goldsrc", "source"}));
  EXPECT_EQ(games.Find("newgame")->QueryPorts(0).error().text(),
            "game \"newgame\" has no usual port: give the server's port");
  // A row naming a protocol this build lacks is kept, its game unavailable.
  ASSERT_TRUE(games.Add("later\tLater\tsource,futureproto\t1\n", "mine2").ok());
  EXPECT_EQ(games.Find("later")->Missing, std::vector<std::string>{"futureproto"});
  // The first row is valid and would by itself remove the query port; the second is not. That 2460
  // is still there afterwards shows that a file is applied completely or not at all.
  ASSERT_FALSE(games.Add("valheim\tV\tsource\t5\nbad\n", "broken").ok());
  EXPECT_EQ(games.Find("valheim")->QueryPort, 2460);
}

TEST(GamesRows, LoadReadsTheEnvironmentsFileThenExtraOnes) {
  // An array and not a pointer to a literal, because mkdtemp writes the name it chose over the X
  // characters.
  char directory[] = "/tmp/statprobe-games-XXXXXX";
  ASSERT_NE(::mkdtemp(directory), nullptr);
  const std::string dir = directory;
  // The unnamed stream is destroyed at the end of the statement, which writes out and closes the
  // file before Load reads it.
  std::ofstream(dir + "/shipped.tsv") << "valheim\tValheim\tsource\t2456\t\t1\n";
  std::ofstream(dir + "/env.tsv") << "valheim\tValheim\tsource\t2456\t2500\n";
  std::ofstream(dir + "/extra.tsv") << "extra\tExtra\tsource\t1\n";
  ::setenv("STATPROBE_GAMES", (dir + "/env.tsv").c_str(), 1);
  auto games = GameList::Load({.Shipped = dir + "/shipped.tsv", .FromEnvironment = true, .Extra = {dir + "/extra.tsv"}});
  // The variable is still set during this call, so the result shows that FromEnvironment = false
  // ignores it. It is removed before the checks, where a failure would otherwise leave it behind
  // for later tests.
  auto without = GameList::Load({.Shipped = dir + "/shipped.tsv", .FromEnvironment = false, .Extra = {}});
  ::unsetenv("STATPROBE_GAMES");
  ASSERT_TRUE(games.ok()) << games.error().text();
  // The environment's row comes after the shipped one and wins: a fixed query port of 2500 in
  // place of the offset. Read without it, the entry has no fixed port, which is stored as 0.
  EXPECT_EQ(games.value().Find("valheim")->QueryPort, 2500);
  EXPECT_NE(games.value().Find("extra"), nullptr);
  ASSERT_TRUE(without.ok());
  EXPECT_EQ(without.value().Find("valheim")->QueryPort, 0);
  auto missing = GameList::Load({.Shipped = dir + "/none.tsv", .FromEnvironment = false, .Extra = {}});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(),
            "cannot read the game list \"" + dir + "/none.tsv\": no such file or directory");
  // The files go first because rmdir removes only an empty directory.
  for (const char* name : {"/shipped.tsv", "/env.tsv", "/extra.tsv"}) ::unlink((dir + name).c_str());
  ::rmdir(directory);
}

// --- a target's game ------------------------------------------------------------

TEST(GamesTargetText, GamePrefixNamesTheGameAndKeepsTheRestsReading) {
  struct Case {
    const char* text;
    const char* label;  // empty: refused
    const char* game;
    const char* why;
  };
  // The label keeps the game's spelling and puts the address in its normal form, so "::1 2456"
  // turns into "[::1]:2456". Surrounding spaces and a trailing comment are not part of it.
  const Case cases[] = {
      {"valheim://127.0.0.1:2456", "valheim://127.0.0.1:2456", "valheim", ""},
      {"  Valheim://host  # comment", "Valheim://host", "Valheim", ""},
      {"valheim://::1 2456", "valheim://[::1]:2456", "valheim", ""},
      {"valheim://[::1]", "valheim://[::1]", "valheim", ""},
      // The rest is no target: refused whole, for the reason it was before games.
      {"valheim://", "", "", "invalid target: port \"//\" is not a decimal number from 1 to 65535"},
      {"valheim://127.1", "", "", "invalid target: port \"//127.1\" is not a decimal number from 1 to 65535"},
      {"a.b://host", "", "", ""},  // no game: read as an address, and refused as one
  };
  for (const Case& c : cases) {
    cli::TargetText read = cli::readTarget(c.text);
    if (*c.label != '\0') {
      const auto* named = std::get_if<cli::NamedTarget>(&read);
      ASSERT_NE(named, nullptr) << c.text;
      EXPECT_EQ(named->label, c.label);
      EXPECT_EQ(named->game, c.game);
      continue;
    }
    const auto* refused = std::get_if<cli::RefusedTarget>(&read);
    ASSERT_NE(refused, nullptr) << c.text;
    // An empty reason in the table leaves the wording open; that the target was refused has been
    // checked already.
    if (*c.why != '\0') {
      EXPECT_EQ(refused->why, c.why) << c.text;
    }
  }
}

TEST(GamesExporterQuery, GameAndModuleNameTheGame) {
  struct Case {
    const char* query;
    const char* game;   // the request's game; empty with an error
    const char* error;  // empty: accepted
  };
  // The game may come from game=, module= or the target itself. Two that differ are an error, but
  // case makes no difference: valheim and VALHEIM agree, and the spelling of game= is the one
  // kept.
  const Case cases[] = {
      {"target=127.0.0.1:2456&game=valheim", "valheim", ""},
      {"target=127.0.0.1:2456&module=valheim", "valheim", ""},
      {"target=valheim://127.0.0.1:2456", "valheim", ""},
      {"target=valheim://127.0.0.1:2456&game=VALHEIM", "VALHEIM", ""},
      {"target=127.0.0.1&game=valheim&module=arma3", "", "game= and module= name different games"},
      {"target=valheim://127.0.0.1&game=arma3", "", "game= and the target name different games"},
      {"target=127.0.0.1&game=", "", "game= names no game"},
      {"target=127.0.0.1&game=valheim&protocols=source", "",
       "game= and protocols= exclude each other: a game names its protocols"},
  };
  for (const Case& c : cases) {
    auto parsed = exporter::parseProbeQuery(c.query);
    if (*c.error != '\0') {
      ASSERT_FALSE(parsed.ok()) << c.query;
      EXPECT_EQ(parsed.error().text(), c.error);
    } else {
      ASSERT_TRUE(parsed.ok()) << c.query << ": " << parsed.error().text();
      EXPECT_EQ(parsed.value().game, c.game);
    }
  }
}

// --- whole runs against the demo playing a game -------------------------------------

// This process (and what it starts) on a network of its own with loopback
// alone, when it may make one: a game's fixed query port (ARK's 27015) is
// then free whatever else runs on the machine.
bool enterPrivateLoopback() {
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) return false;
  // Used only as a handle for the ioctl calls below, which need some socket to reach the network
  // interfaces; nothing is sent on it.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Starting from zeros and copying at most IFNAMSIZ - 1 bytes keeps the name terminated.
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  // Loopback starts out down in a new network namespace. The flags are read first so that IFF_UP
  // is added to them and the others survive, and the chain stops at the first call that fails.
  const bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
                  (request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP),
                   ::ioctl(fd, SIOCSIFFLAGS, &request) == 0);
  if (fd >= 0) ::close(fd);
  return up;
}

struct GameRow {
  const char* game;
  const char* protocol;  // the one that answers
};

// GoogleTest finds this by the type of its argument and prints the game's id in messages, where it
// would otherwise show the raw bytes of the struct.
void PrintTo(const GameRow& row, std::ostream* out) { *out << row.game; }

class GamesEndToEnd : public ::testing::TestWithParam<GameRow> {};

TEST_P(GamesEndToEnd, TheDemoPlayingTheGameAnswersOnItsQueryPort) {
  const GameRow row = GetParam();
  const GameList games = shipped();
  const Game* game = games.Find(row.game);
  ASSERT_NE(game, nullptr);
  // The skip returns from the test, so the loop ends at the first missing protocol and a game with
  // none missing goes on.
  for (const std::string& missing : game->Missing) {
    GTEST_SKIP() << row.game << " needs the protocol " << missing << ", which the registry does not have yet";
  }
  const bool privateLoopback = enterPrivateLoopback();
  // Optional because the constructor may throw inside the try block, while the server has to live
  // until the end of the test.
  std::optional<testing::DemoServer> demo;
  try {
    demo.emplace("", 20, 0, std::vector<std::string>{"-game", row.game});
  } catch (const std::exception& failed) {
    // Only a fixed query port can be taken, and only on the shared loopback.
    if (!privateLoopback && game->QueryPort != 0) GTEST_SKIP() << "port " << game->QueryPort << " is taken: " << failed.what();
    FAIL() << failed.what();
  }
  // The target names the server's game port, not the port that is asked. The program has to derive
  // that one from the game, or nothing answers.
  const std::string target = std::string(row.game) + "://127.0.0.1:" + std::to_string(demo->port());
  testing::ProgramSetup setup;
  setup.input = target + "\n";
  const auto run = testing::runProgram(STATPROBE_BATCH_BINARY, {"statprobe-batch", "-timeout", "1000"}, setup);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const auto line = boost::json::parse(run.out).as_object();
  // The target comes back just as it was written, prefix included, so that a reader can match
  // output lines to input lines.
  EXPECT_EQ(line.at("Target").as_string(), target);
  EXPECT_EQ(line.at("Game").as_string(), row.game);
  EXPECT_EQ(line.at("Protocol").as_string(), row.protocol);
  // The same with the game for the whole run, and a line that names none.
  setup.input = "127.0.0.1:" + std::to_string(demo->port()) + "\n";
  const auto whole =
      testing::runProgram(STATPROBE_BATCH_BINARY, {"statprobe-batch", "-timeout", "1000", "-game", row.game}, setup);
  ASSERT_EQ(whole.status, 0) << whole.out << whole.err;
  EXPECT_EQ(boost::json::parse(whole.out).as_object().at("Game").as_string(), row.game);
}

// The lambda makes the game's id the end of the test's name. GoogleTest allows only letters,
// digits and underscores there, so an id with "-", legal in a game list, would need converting
// first.
INSTANTIATE_TEST_SUITE_P(Rows, GamesEndToEnd,
                         ::testing::Values(GameRow{"valheim", "source"}, GameRow{"arma3", "source"},
                                           GameRow{"ase", "source"}, GameRow{"counterstrike2", "source"},
                                           GameRow{"minecraft", "minecraft_udp"}, GameRow{"cod4mw", "quake3"},
                                           GameRow{"gta5f", "fivem"}, GameRow{"mumble", "mumble"}),
                         [](const auto& row) { return std::string(row.param.game); });

TEST(GamesBatch, LinesOfUnknownOrUnusableGamesAreInvalidAndTheRunGoesOn) {
  testing::DemoServer demo("", 20, 0, {"-game", "valheim"});
  testing::ProgramSetup setup;
  // One line that answers and three that fail in different ways: an unknown game, a game without a
  // usual port, and a port whose offset leads past 65535.
  setup.input = "valheim://127.0.0.1:" + std::to_string(demo.port()) +
                "\nnosuch://127.0.0.1:1\nbrink://127.0.0.1\nvalheim://127.0.0.1:65535\n";
  const auto run = testing::runProgram(STATPROBE_BATCH_BINARY, {"statprobe-batch", "-timeout", "1000"}, setup);
  // Invalid lines do not stop the run but show in its exit status, even though one target
  // answered. Mistakes in the options or the game list give 3 in the tests below.
  EXPECT_EQ(run.status, 2) << run.err;
  // Lines come as their targets complete: each is found by its target.
  std::map<std::string, std::string> lines;
  for (std::size_t start = 0; start < run.out.size();) {
    const auto end = run.out.find('\n', start);
    const std::string line = run.out.substr(start, end - start);
    // Keyed by target, which is different for each input line, so the count of four below also
    // shows that no line was lost or written for another target.
    lines[std::string(boost::json::parse(line).as_object().at("Target").as_string())] = line;
    start = end + 1;
  }
  ASSERT_EQ(lines.size(), 4u) << run.out;
  EXPECT_EQ(lines["brink://127.0.0.1"],
            R"({"Target":"brink://127.0.0.1","Error":"invalid target: game \"brink\" has no usual port: give the server's port","ErrorKind":"invalid"})");
  EXPECT_EQ(lines["nosuch://127.0.0.1:1"],
            R"({"Target":"nosuch://127.0.0.1:1","Error":"invalid target: unknown game \"nosuch\"","ErrorKind":"invalid"})");
  EXPECT_EQ(lines["valheim://127.0.0.1:65535"],
            R"({"Target":"valheim://127.0.0.1:65535","Error":"invalid target: game \"valheim\": port 65535 + 1 is no port","ErrorKind":"invalid"})");
  const std::string answered = "valheim://127.0.0.1:" + std::to_string(demo.port());
  // Only the start is compared, as the rest of the line depends on the running server.
  EXPECT_EQ(lines[answered].rfind("{\"Target\":\"" + answered + "\",\"Game\":\"valheim\",\"Protocol\":\"source\",", 0), 0u)
      << lines[answered];
}

TEST(GamesBatch, GamesFileMendsAGameAndItsMistakesStopTheRun) {
  char path[] = "/tmp/statprobe-games-file-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  // Plays plain source and not the game, so it answers on its own port. With the shipped offset of
  // 1 the program would ask the port after it; the run succeeds only if the file's row is used.
  testing::DemoServer demo("source", 20);
  // Valheim mended: its query port is the server's own port.
  std::ofstream(path) << "valheim\tValheim\tsource\t2456\n";
  testing::ProgramSetup setup;
  setup.input = "valheim://127.0.0.1:" + std::to_string(demo.port()) + "\n";
  const auto mended = testing::runProgram(STATPROBE_BATCH_BINARY, {"statprobe-batch", "-games-file", path}, setup);
  EXPECT_EQ(mended.status, 0) << mended.out << mended.err;
  // The same file by the other route. The setting stays in place for the later runs, including the
  // listing.
  setup.environment = {std::string("STATPROBE_GAMES=") + path};
  const auto byEnvironment = testing::runProgram(STATPROBE_BATCH_BINARY, {"statprobe-batch"}, setup);
  EXPECT_EQ(byEnvironment.status, 0) << byEnvironment.out << byEnvironment.err;
  const auto listed = testing::runProgram(STATPROBE_BATCH_BINARY, {"statprobe-batch", "-games"}, setup);
  EXPECT_EQ(listed.status, 0);
  // "game port" in the query column stands for a row with neither a query port nor an offset. The
  // next check finds a shipped game still listed, so the file adds to the list and does not
  // replace it.
  EXPECT_NE(listed.out.find("\nvalheim\tsource\t2456\tgame port\tValheim\n"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("\nase\tsource\t7777\t27015\tArk: Survival Evolved\n"), std::string::npos);
  if (!registered("quake3")) {
    EXPECT_NE(listed.out.find("\tCall of Duty 4: Modern Warfare\tunavailable: needs quake3\n"), std::string::npos);
  }
  std::ofstream(path) << "# mine\nvalheim\tValheim\tsource\t99999\n";
  const auto broken = testing::runProgram(STATPROBE_BATCH_BINARY, {"statprobe-batch", "-games-file", path}, setup);
  EXPECT_EQ(broken.status, 3);
  EXPECT_EQ(broken.err, std::string("statprobe-batch: ") + path + ":2: game_port \"99999\" is no port (1 to 65535)\n");
  EXPECT_EQ(broken.out, "");
  ::unlink(path);
}

TEST(GamesBatch, GameOptionRefusesUnknownGamesAndProtocols) {
  const auto unknown = testing::runProgram(STATPROBE_BATCH_BINARY, {"statprobe-batch", "-game", "nosuch"});
  EXPECT_EQ(unknown.status, 3);
  // Compared as a prefix because the usage text follows, and its contents are not this test's
  // concern.
  EXPECT_EQ(unknown.err.rfind("invalid value \"nosuch\" for flag -game: unknown game \"nosuch\"\nUsage of", 0), 0u)
      << unknown.err;
  const auto both =
      testing::runProgram(STATPROBE_BATCH_BINARY, {"statprobe-batch", "-game", "valheim", "-protocols", "source"});
  EXPECT_EQ(both.status, 3);
  EXPECT_EQ(both.err.rfind("-game and -protocols exclude each other: a game names its protocols\n", 0), 0u) << both.err;
}

TEST(GamesBatch, AGameOfSeveralQueryPortsTriesEachAndNamesEachProtocolOnceInMetrics) {
  // V Rising: the game port plus 1 and plus 15, both answered by the demo.
  testing::DemoServer demo("", 20, 0, {"-game", "vrising"});
  testing::ProgramSetup setup;
  setup.input = "vrising://127.0.0.1:" + std::to_string(demo.port()) + "\n";
  const auto json =
      testing::runProgram(STATPROBE_BATCH_BINARY, {"statprobe-batch", "-attempts", "-timeout", "1000"}, setup);
  ASSERT_EQ(json.status, 0) << json.out << json.err;
  const auto attempts = boost::json::parse(json.out).as_object().at("Attempts").as_array();
  // One protocol at two query ports makes two attempts, and the loop expects each of them to have
  // been answered.
  ASSERT_EQ(attempts.size(), 2u);
  for (const auto& attempt : attempts) EXPECT_TRUE(attempt.as_object().contains("Answered")) << json.out;
  const auto metrics = testing::runProgram(
      STATPROBE_BATCH_BINARY, {"statprobe-batch", "-attempts", "-format", "prometheus", "-timeout", "1000"}, setup);
  ASSERT_EQ(metrics.status, 0) << metrics.err;
  std::size_t series = 0;
  // The line feed in the pattern ties it to the start of a line, so the metric's HELP and TYPE
  // lines do not count. Moving on by one after each hit keeps the loop from finding the same one
  // again.
  for (std::size_t at = 0; (at = metrics.out.find("\nstatprobe_attempt_up{", at)) != std::string::npos; ++at) ++series;
  // Both attempts would have the same labels, and the Prometheus format does not allow a series to
  // appear twice, so the two must be merged into one.
  EXPECT_EQ(series, 1u) << metrics.out;
}

// The library's own options: the run's game, a target's own, and the
// outcome that names it.
TEST(GamesLibrary, DetectManyTriesTheGamesProtocolsAtItsQueryPort) {
  testing::DemoServer valheim("", 20, 0, {"-game", "valheim"});
  testing::DemoServer plain("source,minecraft_udp,minecraft_tcp", 20);
  // The first target names no game and gets the run's; the second brings minecraft, which has to
  // win over the run's valheim. The third field is a label that comes back with the outcome.
  std::vector<Target> targets{Target{"127.0.0.1", valheim.port(), "run's game"},
                              Target{"127.0.0.1", plain.port(), "own game", "minecraft"}};
  std::vector<Outcome> outcomes;
  ManyOptions options;
  options.Timeout = std::chrono::seconds(1);
  options.Game = "valheim";
  auto ran = DetectMany(
      [&]() -> std::optional<Target> {
        if (targets.empty()) return std::nullopt;
        Target next = targets.back();
        targets.pop_back();
        return next;
      },
      [&](Outcome&& outcome) { outcomes.push_back(std::move(outcome)); }, options);
  ASSERT_TRUE(ran.ok()) << ran.error().text();
  ASSERT_EQ(outcomes.size(), 2u);
  for (const Outcome& outcome : outcomes) {
    ASSERT_TRUE(outcome.detection.ok()) << outcome.target.Label << ": " << outcome.detection.error().text();
    if (outcome.target.Label == "run's game") {
      // The outcome's target has the run's game filled in, although the target was handed over
      // without one.
      EXPECT_EQ(outcome.target.Game, "valheim");
      EXPECT_EQ(outcome.detection.value().protocol, "source");
    } else {
      EXPECT_EQ(outcome.target.Game, "minecraft");
      // This server answers source as well, so a run that used the wrong game's protocols could
      // still get an answer; the protocol's name is what tells them apart.
      EXPECT_EQ(outcome.detection.value().protocol, "minecraft_udp");
    }
  }
  options.Game = "nosuch";
  // No target is ever supplied, so the error can come only from the check of the options.
  auto refused = DetectMany([] { return std::optional<Target>(); }, [](Outcome&&) {}, options);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "unknown game \"nosuch\"");
}

}  // namespace
}  // namespace statprobe
