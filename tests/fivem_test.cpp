// SPDX-License-Identifier: MIT
#include "internal/protocols/fivem.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "registry.h"
#include "support/hex.h"
#include "support/paired_peer.h"
#include "support/process.h"
#include "support/protocol_run.h"
#include "support/scripted_peer.h"

namespace statprobe::internal {
namespace {

using namespace std::chrono_literals;
using namespace statprobe::testing;

// No FiveM server is in Debian: the getinfo reply as public clients know
// it, its pairs in the order the server sends them.
const std::string kInfoPairs =
    "\\sv_maxclients\\48\\clients\\2\\challenge\\abc\\gamename\\gta5\\protocol\\4"
    "\\hostname\\^1Red ^7RP ^3test\\gametype\\Roleplay\\mapname\\fivem-map-hipster\\iv\\-1817237180";
// The concatenation runs at start-up and reads kInfoPairs, so it must stay below it: objects in
// one source file are initialised in the order they are written. The FF escapes end where they
// should because the "i" after them is no hex digit.
const Bytes kInfoReply = bytes("\xFF\xFF\xFF\xFFinfoResponse\n" + kInfoPairs);
// Holds values the reader has to drop or convert: the 7 among the resources is no string and is
// left out of the expected list, while the false among the vars comes back as the text "false".
// The icon and enhancedHostSupport have no counterpart in kInfoDocumentRaw.
constexpr std::string_view kInfoJson =
    R"({"enhancedHostSupport":true,"icon":"iVBORw0KGgo=","resources":["mapmanager","chat",7,"es_extended"],)"
    R"("server":"FXServer-master SERVER v1.0.0.7290 linux","vars":{"sv_maxClients":"48","tags":"rp, eu",)"
    R"("sv_scriptHookAllowed":false,"locale":"en-GB"},"version":2145764221})";
// The second player lacks identifiers and has a ping that is no number. kPlayersRaw expects null
// and 0 for them, with the player itself kept.
constexpr std::string_view kPlayersJson =
    R"([{"endpoint":"127.0.0.1","id":3,"identifiers":["license:abc","discord:1"],"name":"^2Ann","ping":41},)"
    R"({"id":7,"name":"Ben","ping":"x"}])";
constexpr std::string_view kDynamicJson =
    R"({"clients":2,"gametype":"Roleplay","hostname":"^1Red ^7RP ^3test","iv":"-1817237180",)"
    R"("mapname":"fivem-map-hipster","sv_maxclients":"48"})";
// The pairs of kInfoPairs in the same order, without the challenge, which only ties the reply to
// its request. Colour codes stay here; only the answer's Name loses them.
const std::string kInfoRaw =
    R"("Info":[{"Key":"sv_maxclients","Value":"48"},{"Key":"clients","Value":"2"},{"Key":"gamename","Value":"gta5"},)"
    R"({"Key":"protocol","Value":"4"},{"Key":"hostname","Value":"^1Red ^7RP ^3test"},)"
    R"({"Key":"gametype","Value":"Roleplay"},{"Key":"mapname","Value":"fivem-map-hipster"},)"
    R"({"Key":"iv","Value":"-1817237180"}])";
// What each document adds to the record.
const std::string kInfoDocumentRaw =
    R"("Server":"FXServer-master SERVER v1.0.0.7290 linux","Version":2145764221,)"
    R"("Vars":[{"Key":"sv_maxClients","Value":"48"},{"Key":"tags","Value":"rp, eu"},)"
    R"({"Key":"sv_scriptHookAllowed","Value":"false"},{"Key":"locale","Value":"en-GB"}],)"
    R"("Resources":["mapmanager","chat","es_extended"])";
// What the record shows when the info document gave nothing. Vars and Resources are null rather
// than empty lists, so a change from "absent" to "empty" would show up here.
const std::string kNoInfoDocument = R"("Server":"","Version":0,"Vars":null,"Resources":null)";
const std::string kPlayersRaw =
    R"("Players":[{"ID":3,"Name":"^2Ann","Ping":41,"Identifiers":["license:abc","discord:1"]},)"
    R"({"ID":7,"Name":"Ben","Ping":0,"Identifiers":null}])";
// Every value is text, as the document has it, and the keys keep the document's order. The
// hostname keeps its colour codes.
const std::string kDynamicRaw =
    R"("Dynamic":[{"Key":"clients","Value":"2"},{"Key":"gametype","Value":"Roleplay"},)"
    R"({"Key":"hostname","Value":"^1Red ^7RP ^3test"},{"Key":"iv","Value":"-1817237180"},)"
    R"({"Key":"mapname","Value":"fivem-map-hipster"},{"Key":"sv_maxclients","Value":"48"}])";

// Folds success and failure into one string, so that a table can hold either as its expected
// value: the JSON of the answer, which starts with "{", or "error: " and the message.
std::string parsed(const Bytes& reply, std::string_view challenge) {
  auto raw = parseFiveMInfo(reply, challenge);
  if (!raw.ok()) return "error: " + raw.error().text();
  return encodeJson({"", fivemAnswer(std::move(raw).value())}).value();
}

// Name is the hostname without its colour codes, Current comes from clients and Max from
// sv_maxclients. Names stays null because the getinfo reply carries counts but no player names.
TEST(FiveMInfo, TheGetInfoReplyIsTheAnswerInTheServersOrder) {
  EXPECT_EQ(parsed(kInfoReply, "abc"),
            R"({"Protocol":"","Name":"Red RP test","Players":{"Current":2,"Max":48,"Names":null},"Raw":{)" + kInfoRaw +
                "," + kNoInfoDocument + R"(,"Players":null,"Dynamic":null}})");
  // The request carries the challenge as plain text after "getinfo ", behind the same four FF
  // bytes that open the reply.
  EXPECT_TRUE(sameBytes(bytes("\xFF\xFF\xFF\xFFgetinfo abc"), fivemGetInfo("abc").GetBuffer()));
  const std::string challenge = fivemChallenge(1);
  EXPECT_EQ(challenge.size(), 12u);
  // A backslash in the challenge would split it into another pair when the server echoes it, so
  // its characters are held to lowercase letters and digits.
  EXPECT_EQ(challenge.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos);
  EXPECT_NE(challenge, fivemChallenge(2));
}

TEST(FiveMInfo, EveryShapeOfReply) {
  const std::string head = "\xFF\xFF\xFF\xFFinfoResponse\n";
  // Each reply is read with "abc" as the challenge sent. Of equal keys the last counts, for the
  // hostname as for the challenge, so x followed by abc is accepted. A count of "many" becomes 0,
  // while "-3" is a number and is kept as it is.
  const struct {
    const char* title;
    std::string reply;
    std::string expected;  // the answer's Name and Players, or the error
  } cases[] = {
      {"a line feed at the end", head + "\\challenge\\abc\\hostname\\h\\clients\\1\\sv_maxclients\\2\n",
       R"("Name":"h","Players":{"Current":1,"Max":2,"Names":null})"},
      {"no counts, a key without its value", head + "\\challenge\\abc\\hostname",
       R"("Name":"","Players":{"Current":0,"Max":0,"Names":null})"},
      {"counts that are no numbers", head + "\\clients\\many\\sv_maxclients\\-3\\challenge\\abc",
       R"("Name":"","Players":{"Current":0,"Max":-3,"Names":null})"},
      {"the last of two equal keys", head + "\\hostname\\a\\hostname\\b\\challenge\\x\\challenge\\abc",
       R"("Name":"b","Players":{"Current":0,"Max":0,"Names":null})"},
      {"another challenge", head + "\\challenge\\abd", "error: received info response for another challenge"},
      {"a longer challenge", head + "\\challenge\\abcd", "error: received info response for another challenge"},
      {"no challenge", head + "\\hostname\\h", "error: received info response for another challenge"},
      {"a status response", "\xFF\xFF\xFF\xFFstatusResponse\n\\challenge\\abc",
       "error: received something else than an info response"},
      {"no line feed after the head", "\xFF\xFF\xFF\xFFinfoResponse\\challenge\\abc",
       "error: received something else than an info response"},
      {"empty", "", "error: received something else than an info response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    const std::string answer = parsed(bytes(c.reply), "abc");
    const auto at = answer.find(R"("Name")");
    // rfind with position 0 can match only at the start, which makes it a prefix test, used this
    // way throughout these tests. An error is compared whole; an answer is cut from "Name" up to
    // the comma before "Raw". The cut must stay in the second branch, as an error has no "Name"
    // and substr would throw at npos.
    EXPECT_EQ(answer.rfind("error: ", 0) == 0 ? answer : answer.substr(at, answer.find(R"(,"Raw")") - at), c.expected);
  }
}

TEST(FiveMInfo, ColourCodesAreACaretAndADigit) {
  EXPECT_EQ(withoutDigitColourCodes("^1Red ^7RP ^3test"), "Red RP test");
  // The first caret is followed by another caret, so it stays and the "^1" after it goes. "^a"
  // stays for want of a digit, and the last caret has nothing after it. What is left is "^x^a^".
  EXPECT_EQ(withoutDigitColourCodes("^^1x^a^"), "^x^a^");
  EXPECT_EQ(withoutDigitColourCodes("^9^0"), "");
}

TEST(FiveMInfo, AReplyHoldsAtMostSoManyPairs) {
  std::string pairs = "\\challenge\\abc";
  // Starts at 1 because the challenge is already the first pair, so the reply holds exactly
  // kMostInfoPairs of them and must still be accepted.
  for (std::size_t i = 1; i < kMostInfoPairs; ++i) pairs += "\\k\\v";
  const std::string head = "\xFF\xFF\xFF\xFFinfoResponse\n";
  EXPECT_EQ(parsed(bytes(head + pairs), "abc").rfind("{", 0), 0u);
  // A key without a value counts as a pair too: this single "\k" takes the reply one over the
  // limit.
  EXPECT_EQ(parsed(bytes(head + pairs + "\\k"), "abc"), "error: received info response with more than 256 pairs");
  // Two backslashes make an empty pair, so this reply would hold some 32500 of them. It has no
  // challenge either, yet the error is about the number of pairs: the limit is applied before the
  // challenge is judged.
  EXPECT_EQ(parsed(bytes(head + std::string(65000, '\\')), "abc"),
            "error: received info response with more than 256 pairs");
}

TEST(FiveMDocuments, EachAddsItsPartAndKeepsTheServersOrder) {
  // One record is filled step by step, as in a real exchange, but without a getinfo reply. Hence
  // Info is null and the counts are 0, while Names already comes from the players document, with
  // "^2Ann" shown as "Ann".
  FiveMRaw raw;
  ASSERT_TRUE(readInfoDocument(kInfoJson, raw).ok());
  raw.Players = readPlayersDocument(kPlayersJson).value();
  raw.Dynamic = readDynamicDocument(kDynamicJson).value();
  EXPECT_EQ(encodeJson({"", fivemAnswer(std::move(raw))}).value(),
            R"({"Protocol":"","Name":"","Players":{"Current":0,"Max":0,"Names":["Ann","Ben"]},"Raw":{"Info":null,)" +
                kInfoDocumentRaw + "," + kPlayersRaw + "," + kDynamicRaw + "}}");
}

TEST(FiveMDocuments, DocumentsOfAnotherShapeAreRefusedOrLeaveTheirFieldsAlone) {
  FiveMRaw raw;
  EXPECT_EQ(readInfoDocument("[]", raw).error().text(), "not an object");
  EXPECT_EQ(readInfoDocument("{", raw).error().text().rfind("invalid JSON: ", 0), 0u);
  // A hundred nested arrays are well-formed JSON, so this refusal is about depth. It comes from
  // the parser, before the check that would say "not an object".
  EXPECT_EQ(readInfoDocument(std::string(100, '[') + std::string(100, ']'), raw).error().text().rfind("invalid JSON: ", 0),
            0u);
  // The document is an object, so it is accepted, but each of its four fields has the wrong type.
  // Such a field is passed over without an error and the record keeps its defaults.
  ASSERT_TRUE(readInfoDocument(R"({"server":1,"version":"2","vars":[],"resources":{}})", raw).ok());
  EXPECT_NE(encodeJson({"", fivemAnswer(raw)}).value().find(kNoInfoDocument), std::string::npos);
  EXPECT_EQ(readPlayersDocument("{}").error().text(), "not an array");
  // An element that is no player still takes its place in the list, so the 1 yields an empty entry
  // and the size is 2. In the second element only the id has the right type; a ping of 1.5 is not
  // rounded but left at 0.
  const auto odd = readPlayersDocument(R"([1,{"name":["x"],"id":-2,"ping":1.5,"identifiers":"x"}])").value();
  ASSERT_EQ(odd.size(), 2u);
  EXPECT_EQ(std::make_tuple(odd[0].ID, odd[0].Name, odd[0].Ping, odd[0].Identifiers.has_value()),
            std::make_tuple(int64_t{0}, std::string(), int64_t{0}, false));
  EXPECT_EQ(std::make_tuple(odd[1].ID, odd[1].Name, odd[1].Ping, odd[1].Identifiers.has_value()),
            std::make_tuple(int64_t{-2}, std::string(), int64_t{0}, false));
  EXPECT_EQ(readDynamicDocument("\"x\"").error().text(), "not an object");
  // Invalid UTF-8 is kept for the report to escape.
  EXPECT_EQ(readDynamicDocument("{\"k\":\"\xFF\"}").value()[0].Value, "\xFF");
}

TEST(FiveMDocuments, TheRequestIsOneHttp11Get) {
  // No Connection header is sent: HTTP/1.1 keeps a connection open by default, and the exchange
  // relies on that to ask for several documents on one stream.
  const Bytes request = fivemHttpRequest("/players.json", "127.0.0.1:30120");
  EXPECT_EQ(std::string(request.begin(), request.end()),
            "GET /players.json HTTP/1.1\r\nHost: 127.0.0.1:30120\r\nUser-Agent: statprobe\r\n"
            "Accept: application/json\r\n\r\n");
}

// --- HTTP responses over a paired stream ---------------------------------

std::string http(std::string_view status, std::string_view headers, std::string_view body) {
  // Each header passed in must bring its own CRLF. The one added here is the blank line that ends
  // the headers, so an empty header string still gives a valid response.
  return "HTTP/1.1 " + std::string(status) + "\r\n" + std::string(headers) + "\r\n" + std::string(body);
}
// The length is taken from the body, so the response is complete without the connection being
// closed. Cases that need a wrong or absent length call http directly.
std::string json200(std::string_view body) {
  return http("200 OK", "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n", body);
}

// Reads one response from a scripted peer and puts it in a line such as "200 kept [1]": the
// status, whether the connection can serve another request, and the body. The default limit of 64
// bytes is small enough for the table below to hit it exactly.
std::string responseOver(std::vector<Step> script, std::size_t limit = 64) {
  PairedPeer peer(Transport::Tcp, std::move(script));
  BlockingConnection& stream = peer.connect(200ms);
  auto response = stream.run(receiveHttpResponse(stream.helper(), limit));
  if (!response.ok()) return "error: " + response.error().text();
  return std::to_string(response.value().status) + (response.value().keepAlive ? " kept " : " closed ") +
         response.value().body;
}

TEST(FiveMHttp, ResponsesInEveryFramingAndTheirLimits) {
  const struct {
    const char* title;
    // What the server does, step by step. In the chunked case past the limit, the first chunk of
    // hex 40, or 64 bytes, just fills it and the one byte of the next goes over. The announced 65
    // bytes are refused without any of them being sent.
    std::vector<Step> script;
    // "closed" also stands where no header asks for it: without a length the body ends only with
    // the stream, and bytes left over after a body make the connection unfit for another request.
    std::string expected;
  } cases[] = {
      {"content length", {send(bytes(json200("[1]")))}, "200 kept [1]"},
      {"in pieces", {send(bytes("HTTP/1.1 200 OK\r\nContent-Le")), pause(5ms), send(bytes("ngth: 2\r\n\r\n[")),
                     pause(5ms), send(bytes("]"))}, "200 kept []"},
      {"chunked", {send(bytes(http("200 OK", "Transfer-Encoding: chunked\r\n", "2\r\n[1\r\n1\r\n]\r\n0\r\n\r\n")))},
       "200 kept [1]"},
      {"closed by the server", {send(bytes(http("200 OK", "Connection: close\r\nContent-Length: 2\r\n", "{}")))},
       "200 closed {}"},
      {"to the end of the stream", {send(bytes(http("200 OK", "", "{}"))), closeConnection()}, "200 closed {}"},
      {"not found", {send(bytes(http("404 Not Found", "Content-Length: 0\r\n", "")))}, "404 kept "},
      {"more after it", {send(bytes(json200("[]") + "HTTP/1.1 200"))}, "200 closed []"},
      {"at the limit", {send(bytes(json200(std::string(64, ' '))))}, "200 kept " + std::string(64, ' ')},
      {"past the limit, said", {send(bytes(http("200 OK", "Content-Length: 65\r\n", "")))},
       "error: HTTP response body larger than 64 bytes"},
      {"past the limit, chunked",
       {send(bytes(http("200 OK", "Transfer-Encoding: chunked\r\n", "40\r\n" + std::string(64, ' ') + "\r\n1\r\n ")))},
       "error: HTTP response body larger than 64 bytes"},
      {"endless headers", {send(bytes("HTTP/1.1 200 OK\r\n" + std::string(20000, 'x')))},
       "error: HTTP response headers larger than 16384 bytes"},
      {"no HTTP", {send(bytes("SSH-2.0-OpenSSH_9.2\r\n\r\n"))}, "error: invalid HTTP response: bad version"},
      {"ended before", {closeConnection()}, "error: the server ended the connection before the HTTP response"},
      {"ended inside the body", {send(bytes(http("200 OK", "Content-Length: 9\r\n", "[1,"))), closeConnection()},
       "error: invalid HTTP response: partial message"},
      {"silent", {}, withPort("error: read tcp 127.0.0.1:PORT: i/o timeout", PairedPeer::kPort)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(responseOver(c.script), c.expected);
  }
}

TEST(FiveMHttp, AResponseTricklingPastItsLimitTimesOut) {
  // Each byte within the time limit of the one before, the whole not
  // within one time limit of the request.
  std::vector<Step> trickle;
  // With 42 bytes of body the whole response has 113 bytes. At 20 ms each it takes over two
  // seconds, while responseOver allows 200 ms. The body stays under the 64 byte limit, so only
  // time can end the read.
  std::string body(42, ' ');
  body.front() = '[';
  body.back() = ']';
  for (const char byte : json200(body)) {
    trickle.push_back(send(Bytes{static_cast<uint8_t>(byte)}));
    trickle.push_back(pause(20ms));
  }
  EXPECT_EQ(responseOver(trickle), withPort("error: read tcp 127.0.0.1:PORT: i/o timeout", PairedPeer::kPort));
}

// --- the whole exchange: datagrams and a stream on loopback ---------------

// The exchange with a UDP peer and a TCP peer of their own ports.
std::string exchange(std::vector<Step> datagrams, std::vector<Step> stream, Duration timeout = 250ms) {
  // The peers are declared before the connection and so destroyed after it: the client side is
  // gone before the servers it talks to.
  ScriptedPeer udp(Transport::Udp, std::move(datagrams));
  ScriptedPeer tcp(Transport::Tcp, std::move(stream));
  BlockingConnection helper;
  if (auto opened = helper.Initialize("udp", "127.0.0.1", udp.port(), timeout); !opened.ok()) {
    return "error: " + opened.error().text();
  }
  const uint16_t port = tcp.port();
  // The second argument stands in for the exchange's own way of opening the stream. By itself it
  // would dial the datagrams' port, but here the TCP peer listens on another one.
  auto answer = helper.run(registered<FiveM>().Exchange(helper.helper(), [port, timeout](Connection& opened) {
    return opened.Initialize("tcp", "127.0.0.1", port, timeout, nullptr);
  }));
  return withPort(reported(answerOf(std::move(answer))), port);
}

// The reply to the getinfo it answers: its own challenge in place of "abc".
std::function<Bytes(const Bytes&)> answering(std::string pairs = kInfoPairs) {
  // The pairs are captured by value because the returned function runs later, when the script
  // reaches its step and the parameter is gone.
  return [pairs](const Bytes& request) {
    // Four FF bytes and "getinfo " make 12 bytes, so the challenge is what follows. The min keeps
    // the start within a shorter request, which then gives an empty challenge.
    const std::string challenge(request.begin() + static_cast<long>(std::min<std::size_t>(request.size(), 12)),
                                request.end());
    std::string reply = pairs;
    // "\challenge\" is 11 characters long, so this replaces just the 3 of "abc". The pairs passed
    // in must therefore contain "\challenge\abc".
    reply.replace(reply.find("\\challenge\\abc") + 11, 3, challenge);
    return bytes("\xFF\xFF\xFF\xFFinfoResponse\n" + reply);
  };
}

// Ends just before Names, the one part of the answer's head that depends on the players document,
// so that tests can add either the names or null.
const std::string kAnswerHead = R"({"Protocol":"","Name":"Red RP test","Players":{"Current":2,"Max":48,)";

TEST(FiveMExchange, TheDatagramAnswersAndEachDocumentAddsItsPartOnOneConnection) {
  // The stream's script takes one connection and answers three requests on it in the order info,
  // players, dynamic. A client that dialled anew or asked in another order would get a different
  // record.
  EXPECT_EQ(exchange({receive(), respond(answering())},
                     {receive(), send(bytes(json200(kInfoJson))), receive(), send(bytes(json200(kPlayersJson))),
                      receive(), send(bytes(json200(kDynamicJson)))}),
            kAnswerHead + R"("Names":["Ann","Ben"]},"Raw":{)" + kInfoRaw + "," + kInfoDocumentRaw + "," + kPlayersRaw +
                "," + kDynamicRaw + "}}");
}

TEST(FiveMExchange, DocumentsThatDoNotAnswerLeaveTheirPartsEmpty) {
  const std::string noDocuments = kAnswerHead + R"("Names":null},"Raw":{)" + kInfoRaw + "," + kNoInfoDocument +
                                  R"(,"Players":null,"Dynamic":null}})";
  // No HTTP server at all, one that never answers, one that is no HTTP.
  EXPECT_EQ(exchange({receive(), respond(answering())}, {closeConnection()}), noDocuments);
  // The peer takes the request and stays silent. The wait ends with the timeout and costs the
  // documents, not the answer the datagram already gave.
  EXPECT_EQ(exchange({receive(), respond(answering())}, {receive()}), noDocuments);
  EXPECT_EQ(exchange({receive(), respond(answering())}, {receive(), send(bytes("garbage\r\n\r\n"))}), noDocuments);
  // A refused document, a too large one and an unreadable one leave only
  // theirs empty: the others are asked on a connection dialled again where
  // the server's was spent. (The scripted server takes one connection, so
  // the one dialled after the oversized players document is refused.)
  EXPECT_EQ(exchange({receive(), respond(answering())},
                     {receive(), send(bytes(http("404 Not Found", "Content-Length: 0\r\n", ""))), receive(),
                      send(bytes(json200("[{\"name\":\"" + std::string(kPlayersDocumentLimit, 'x') + "\"}]")))}),
            noDocuments);
  // The first body is cut-off JSON inside a complete HTTP response. The connection is still in
  // step after it, so the other two documents arrive on it and only the info part stays empty.
  EXPECT_EQ(exchange({receive(), respond(answering())},
                     {receive(), send(bytes(json200("{\"server\":"))), receive(), send(bytes(json200(kPlayersJson))),
                      receive(), send(bytes(json200(kDynamicJson)))}),
            kAnswerHead + R"("Names":["Ann","Ben"]},"Raw":{)" + kInfoRaw + "," + kNoInfoDocument + "," + kPlayersRaw +
                "," + kDynamicRaw + "}}");
}

TEST(FiveMExchange, WithoutItsDatagramThereIsNoAnswer) {
  // The stream's peer has a good document ready, but without a getinfo reply the whole exchange
  // fails with the error of the datagram read.
  EXPECT_EQ(exchange({receive()}, {receive(), send(bytes(json200(kInfoJson)))}).rfind("error: read udp 127.0.0.1:", 0),
            0u);
  // kInfoReply answers the challenge "abc", while the exchange sent one of its own with 12
  // characters, so the reply counts as somebody else's.
  EXPECT_EQ(exchange({receive(), send(kInfoReply)}, {}), "error: received info response for another challenge");
  // An empty datagram is a message of its own in UDP, not the end of a stream, and is judged like
  // other content.
  EXPECT_EQ(exchange({receive(), send({})}, {}), "error: received something else than an info response");
}

TEST(FiveMExchange, ItsOwnDialFindsTheStreamOnTheDatagramsPort) {
  // Execute, as the engine runs it: the HTTP connection dialled beside the
  // datagrams' connected socket, to the demo server's one port.
  DemoServer demo("fivem");
  const auto answer = execute(registered<FiveM>(), demo.port());
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  const auto& raw = std::get<FiveMRaw>(answer.value().Raw);
  EXPECT_EQ(answer.value().Name, "A statprobe demo server");
  EXPECT_EQ(raw.Server, "FXServer-master SERVER v1.0.0.7290 linux");
  // Both are optional and the next check dereferences Players, so the test has to stop here if
  // either document did not arrive.
  ASSERT_TRUE(raw.Players && raw.Dynamic);
  EXPECT_EQ(raw.Players->size(), 3u);
}

TEST(FiveMExchange, AConnectionWithoutANetworkAddressHasNoStreamBeside) {
  int pair[2];
  // A Unix socket pair works as a datagram connection but has no IP address. The address and port
  // given to Adopt are just text for the error message and do not make up for it.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
  BlockingConnection datagrams;
  datagrams.Adopt(pair[0], false, "127.0.0.1", 30120, 100ms);
  BlockingConnection stream;
  const auto dialled = datagrams.run(datagrams.helper().DialStreamBeside(stream.helper()));
  ::close(pair[1]);
  ASSERT_FALSE(dialled.ok());
  EXPECT_EQ(dialled.error().text(), "dial tcp 127.0.0.1:30120: no address to dial");
}

// --- hostile servers ------------------------------------------------------

TEST(FiveMHostile, GarbageTruncationsAndFloodsOfDatagramsEnd) {
  // A reply cut before its challenge's end is not ours; one cut after it
  // is, with the pairs it still has.
  const std::string text(kInfoReply.begin(), kInfoReply.end());
  // Eleven characters of "\challenge\" and three of "abc". A reply cut one byte earlier ends in
  // "ab", which is another challenge; from here on the challenge is whole, and later pairs may be
  // cut anywhere.
  const std::size_t challengeEnd = text.find("\\challenge\\abc") + 14;
  for (std::size_t size = 0; size < kInfoReply.size(); ++size) {
    const std::string answer = parsed(Bytes(kInfoReply.begin(), kInfoReply.begin() + static_cast<long>(size)), "abc");
    EXPECT_EQ(answer.rfind(size < challengeEnd ? "error: " : "{", 0), 0u) << size << " " << answer;
  }
  std::vector<Step> flood{receive()};
  // Each of these is well formed but answers the challenge "x". The exchange has to end with the
  // error instead of reading on through all 2000.
  for (int i = 0; i < 2000; ++i) flood.push_back(send(bytes("\xFF\xFF\xFF\xFFinfoResponse\n\\challenge\\x")));
  EXPECT_EQ(exchange(flood, {}), "error: received info response for another challenge");
  // A fixed seed gives the same junk in each run, so a failure can be repeated. The sizes go from
  // 0 to 1007 bytes in steps of 53.
  uint32_t seed = 7;
  for (int i = 0; i < 20; ++i) {
    Bytes junk(static_cast<std::size_t>(i * 53));
    // Unsigned arithmetic wraps, as the generator needs. The shift takes the byte from the upper
    // half, since the lowest bits of such a generator repeat after a few steps.
    for (auto& byte : junk) byte = static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 16);
    EXPECT_EQ(exchange({receive(), send(junk)}, {}).rfind("error: ", 0), 0u);
    // Junk over HTTP after a true datagram still leaves the answer.
    EXPECT_EQ(exchange({receive(), respond(answering())}, {receive(), send(junk), closeConnection()}).rfind(kAnswerHead, 0),
              0u);
  }
}

TEST(FiveMHostile, AnHttpServerThatTricklesOrFloodsCannotHoldTheAttempt) {
  std::vector<Step> trickle{receive()};
  // A hundred bytes 10 ms apart last about a second against a timeout of 100 ms. Each single wait
  // is short, so the limit has to cover the whole response.
  for (int i = 0; i < 100; ++i) {
    trickle.push_back(send(bytes("x")));
    trickle.push_back(pause(10ms));
  }
  EXPECT_EQ(exchange({receive(), respond(answering())}, trickle, 100ms).rfind(kAnswerHead, 0), 0u);
  // A body of megabytes announced as such is refused at its header.
  std::vector<Step> flood{receive(), send(bytes(http("200 OK", "Content-Length: 100000000\r\n", "")))};
  for (int i = 0; i < 100; ++i) flood.push_back(send(Bytes(65536, '[')));
  EXPECT_EQ(exchange({receive(), respond(answering())}, flood).rfind(kAnswerHead, 0), 0u);
}

}  // namespace
}  // namespace statprobe::internal
