// SPDX-License-Identifier: MIT
// The protocols tried only when named, each against the demo server through
// DetectMany: the answer as the report writes it, and the attempts when the
// run records them.
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "statprobe/statprobe.h"
#include "support/detect_one.h"
#include "support/hex.h"
#include "support/process.h"

namespace statprobe::testing {
namespace {

using namespace std::chrono_literals;

struct DemoCase {
  const char* title;
  std::string demoProtocols;  // what the demo server answers
  std::vector<std::string> protocols;
  bool rules = false;
  bool finishEarly = true;
  bool recordAttempts = false;
  std::string answer;  // PORT stands for the demo's port
  std::vector<std::string> attempts{};  // "PROTOCOL ok" or "PROTOCOL MESSAGE", when recorded
};

void PrintTo(const DemoCase& c, std::ostream* out) { *out << c.title; }

class DetectManyDemo : public ::testing::TestWithParam<DemoCase> {};

TEST_P(DetectManyDemo, TheDemoServerAnswersWhenNamed) {
  const DemoCase& c = GetParam();
  DemoServer demo(c.demoProtocols);
  ManyOptions options;
  options.Timeout = 1000ms;
  options.Protocols = c.protocols;
  options.Rules = c.rules;
  options.FinishEarly = c.finishEarly;
  options.RecordAttempts = c.recordAttempts;
  const auto outcome = detectOne({.IP = "127.0.0.1", .Port = demo.port(), .Label = "demo"}, options);
  ASSERT_TRUE(outcome.ok()) << outcome.error().text();
  EXPECT_EQ(reportedDetection(outcome.value()), withPort(c.answer, demo.port()));
  std::vector<std::string> attempts;
  for (const auto& attempt : outcome.value().attempts) {
    attempts.push_back(attempt.Protocol + (attempt.Err ? " " + attempt.Err->text() : " ok"));
  }
  EXPECT_EQ(attempts, c.attempts);
}

INSTANTIATE_TEST_SUITE_P(
    Protocols, DetectManyDemo,
    ::testing::Values(
        DemoCase{.title = "goldsrc",
                 .demoProtocols = "goldsrc",
                 .protocols = {"goldsrc"},
                 .rules = true,
                 .answer = R"({"Protocol":"goldsrc","Name":"statprobe GoldSrc demo","Players":{"Current":3,"Max":20,)"
                           R"("Names":["Alice","Bob","Carol"]},"Raw":{"Address":"127.0.0.1:PORT",)"
                           R"("Name":"statprobe GoldSrc demo","Map":"de_dust2","Folder":"cstrike","Game":"Counter-Strike",)"
                           R"("Players":3,"MaxPlayers":20,"Protocol":47,"ServerType":100,"Environment":108,)"
                           R"("Visibility":0,"Mod":0,"ModInfo":{"Link":"","DownloadLink":"","Version":0,"Size":0,)"
                           R"("Type":0,"DLL":0},"VAC":1,"Bots":0,"Rules":[{"Name":"mp_friendlyfire","Value":"0"},)"
                           R"({"Name":"sv_gravity","Value":"800"}]}})"},
        DemoCase{.title = "minecraft_bedrock",
                 .demoProtocols = "minecraft_bedrock",
                 .protocols = {"minecraft_bedrock"},
                 .answer = R"({"Protocol":"minecraft_bedrock","Name":"A statprobe demo server","Players":{"Current":3,)"
                           R"("Max":20,"Names":null},"Raw":{"Edition":"MCPE","MOTD":"§aA statprobe demo server",)"
                           R"("Protocol":766,"Version":"1.21.50","NumPlayers":3,"MaxPlayers":20,)"
                           R"("ServerID":"6840335470353563870","LevelName":"Demo level","GameMode":"Survival",)"
                           R"("GameModeID":1,"PortV4":PORT,"PortV6":PORT,"Extra":null,"GUID":6840335470353563870}})"},
        DemoCase{.title = "minecraft_legacy_beside_the_status_exchange",
                 .demoProtocols = "minecraft_legacy,minecraft_tcp",
                 .protocols = {"minecraft_legacy", "minecraft_tcp"},
                 .finishEarly = false,
                 .recordAttempts = true,
                 .answer = R"({"Protocol":"minecraft_legacy","Name":"A statprobe demo server","Players":{"Current":3,)"
                           R"("Max":20,"Names":null},"Raw":{"Protocol":127,"Version":"1.20.4",)"
                           R"("MOTD":"A statprobe demo server","NumPlayers":3,"MaxPlayers":20}})",
                 .attempts = {"minecraft_legacy ok", "minecraft_tcp ok"}},
        DemoCase{.title = "mumble",
                 .demoProtocols = "mumble",
                 .protocols = {"mumble"},
                 .answer = R"({"Protocol":"mumble","Name":"","Players":{"Current":3,"Max":20,"Names":null},)"
                           R"("Raw":{"Version":"1.3.4","Major":1,"Minor":3,"Patch":4,"Users":3,"MaxUsers":20,)"
                           R"("Bandwidth":72000}})"}),
    [](const auto& param) { return std::string(param.param.title); });

}  // namespace
}  // namespace statprobe::testing
