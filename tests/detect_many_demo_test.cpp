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

// Runs one parameterised test over a table of demo servers. A row names what the server answers,
// which protocols are tried and the exact JSON expected, and the single test body turns it into a
// server, a set of options and one detection. The port is known only once the server is up, so the
// expected text holds a placeholder that is filled in just before the comparison. Whole strings
// are compared, so a changed field, order or number format fails the row.
struct DemoCase {
  const char* title;
  // A comma-separated list in one string, such as "quake3,source", while protocols holds one name
  // per element. Both name the same protocols in each row below, so every attempt has something to
  // answer it.
  std::string demoProtocols;  // what the demo server answers
  std::vector<std::string> protocols;
  // Only the goldsrc row turns this on, and its expected Raw then ends in a Rules list holding
  // mp_friendlyfire and sv_gravity.
  bool rules = false;
  // The rows with two protocols turn this off. With it on, a winner may cut short an attempt that
  // can no longer change the answer, and the loser would then not be sure to read "ok".
  bool finishEarly = true;
  // Goes together with attempts: while this is false the expected list has to stay empty, because
  // the lists are compared for every row.
  bool recordAttempts = false;
  // PORT may stand more than once and inside a quoted value: the minecraft_bedrock row has it as
  // both PortV4 and PortV6, the goldsrc row within Address.
  std::string answer;  // PORT stands for the demo's port
  // Order counts. Both rows that fill this put the winning protocol first.
  std::vector<std::string> attempts{};  // "PROTOCOL ok" or "PROTOCOL MESSAGE", when recorded
};

// GoogleTest finds this by argument-dependent lookup when it prints a failing parameter, so it has
// to stay in the namespace of DemoCase. Without it the struct would be printed as raw bytes.
void PrintTo(const DemoCase& c, std::ostream* out) { *out << c.title; }

class DetectManyDemo : public ::testing::TestWithParam<DemoCase> {};

TEST_P(DetectManyDemo, TheDemoServerAnswersWhenNamed) {
  const DemoCase& c = GetParam();
  // Has to live to the end of the body: it answers the detection, and its port is read again for
  // the expected text.
  DemoServer demo(c.demoProtocols);
  ManyOptions options;
  options.Timeout = 1000ms;
  options.Protocols = c.protocols;
  options.Rules = c.rules;
  options.FinishEarly = c.finishEarly;
  options.RecordAttempts = c.recordAttempts;
  const auto outcome = detectOne({.IP = "127.0.0.1", .Port = demo.port(), .Label = "demo"}, options);
  // Stops the test here on an error, since the lines below read outcome.value(). The error's text
  // goes into the failure message.
  ASSERT_TRUE(outcome.ok()) << outcome.error().text();
  // With a demo on port 40000, for example, "PortV4":PORT is compared as "PortV4":40000.
  EXPECT_EQ(reportedDetection(outcome.value()), withPort(c.answer, demo.port()));
  std::vector<std::string> attempts;
  for (const auto& attempt : outcome.value().attempts) {
    // A set Err means the attempt failed, and its text follows the name; otherwise the entry reads
    // like "quake3 ok". The parentheses are needed because + binds tighter than the conditional
    // operator.
    attempts.push_back(attempt.Protocol + (attempt.Err ? " " + attempt.Err->text() : " ok"));
  }
  // Runs for rows that record nothing too, where it checks that no attempts come back unasked.
  EXPECT_EQ(attempts, c.attempts);
}

// The title becomes the last part of the test's name, as in
// Protocols/DetectManyDemo.TheDemoServerAnswersWhenNamed/goldsrc, so it must be unique and hold
// only letters, digits and underscores. The rows also fix how the common fields differ from Raw:
// quake3's sv_hostname keeps "^1A ^7statprobe ^3demo^7 server" while Name is "A statprobe demo
// server", and Names is null where Raw lists no players.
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
        // Both answer on one shared socket with replies that begin alike:
        // the challenge takes quake3's to it, the heads Source's to Source.
        DemoCase{.title = "quake3_beside_source",
                 .demoProtocols = "quake3,source",
                 .protocols = {"quake3", "source"},
                 .finishEarly = false,
                 .recordAttempts = true,
                 .answer = R"({"Protocol":"quake3","Name":"A statprobe demo server","Players":{"Current":3,"Max":20,)"
                           R"("Names":["Alice","Bob","Carol"]},"Raw":{"Info":[)"
                           R"({"Key":"sv_hostname","Value":"^1A ^7statprobe ^3demo^7 server"},)"
                           R"({"Key":"sv_maxclients","Value":"20"},{"Key":"g_gametype","Value":"0"},)"
                           R"({"Key":"mapname","Value":"q3dm17"},{"Key":"gamename","Value":"baseq3"},)"
                           R"({"Key":"protocol","Value":"68"},{"Key":"net_port","Value":"PORT"},)"
                           R"({"Key":"version","Value":"statprobe-demo linux-x86_64"},{"Key":"g_needpass","Value":"0"}],)"
                           R"("Players":[{"Score":20,"Ping":25,"Name":"^1Alice"},{"Score":13,"Ping":50,"Name":"^2Bob"},)"
                           R"({"Score":6,"Ping":75,"Name":"^4Carol"}]}})",
                 .attempts = {"quake3 ok", "source ok"}},
        DemoCase{.title = "mumble",
                 .demoProtocols = "mumble",
                 .protocols = {"mumble"},
                 .answer = R"({"Protocol":"mumble","Name":"","Players":{"Current":3,"Max":20,"Names":null},)"
                           R"("Raw":{"Version":"1.3.4","Major":1,"Minor":3,"Patch":4,"Users":3,"MaxUsers":20,)"
                           R"("Bandwidth":72000}})"},
        DemoCase{.title = "fivem_over_udp_and_http_on_one_port",
                 .demoProtocols = "fivem",
                 .protocols = {"fivem"},
                 .answer = R"({"Protocol":"fivem","Name":"A statprobe demo server","Players":{"Current":3,"Max":20,)"
                           R"("Names":["Alice","Bob","Carol"]},"Raw":{"Info":[{"Key":"sv_maxclients","Value":"20"},)"
                           R"({"Key":"clients","Value":"3"},{"Key":"gamename","Value":"gta5"},)"
                           R"({"Key":"protocol","Value":"4"},{"Key":"hostname","Value":"^1A ^7statprobe demo server"},)"
                           R"({"Key":"gametype","Value":"Freeroam"},{"Key":"mapname","Value":"fivem-map-skater"},)"
                           R"({"Key":"iv","Value":"-1817237180"}],"Server":"FXServer-master SERVER v1.0.0.7290 linux",)"
                           R"("Version":2145764221,"Vars":[{"Key":"sv_maxClients","Value":"20"},)"
                           R"({"Key":"sv_projectName","Value":"^1A ^7statprobe demo server"},)"
                           R"({"Key":"sv_projectDesc","Value":"Canned answers on loopback"},)"
                           R"({"Key":"tags","Value":"demo, statprobe"},{"Key":"sv_enforceGameBuild","Value":"2802"},)"
                           R"({"Key":"onesync_enabled","Value":"true"}],"Resources":["mapmanager","chat","spawnmanager",)"
                           R"("sessionmanager","basic-gamemode","hardcap"],"Players":[{"ID":1,"Name":"Alice","Ping":20,)"
                           R"("Identifiers":["license:0001","fivem:1"]},{"ID":2,"Name":"Bob","Ping":25,)"
                           R"("Identifiers":["license:0002","fivem:2"]},{"ID":3,"Name":"Carol","Ping":30,)"
                           R"("Identifiers":["license:0003","fivem:3"]}],"Dynamic":[{"Key":"clients","Value":"3"},)"
                           R"({"Key":"gametype","Value":"Freeroam"},{"Key":"hostname","Value":"^1A ^7statprobe demo server"},)"
                           R"({"Key":"iv","Value":"-1817237180"},{"Key":"mapname","Value":"fivem-map-skater"},)"
                           R"({"Key":"sv_maxclients","Value":"20"}]}})"}),
    [](const auto& param) { return std::string(param.param.title); });

}  // namespace
}  // namespace statprobe::testing
