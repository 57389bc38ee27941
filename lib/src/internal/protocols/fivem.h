// SPDX-License-Identifier: MIT
// FiveM and RedM (Cfx.re) servers: getinfo over UDP, a Quake 3 style
// out-of-band query answered with an info string, and three JSON documents
// over HTTP on the same port (TCP): /info.json, /players.json and
// /dynamic.json.
//
// How the two combine: the getinfo reply is the answer. It gives the host
// name and the counts at once; without it the attempt fails. Then, over one
// HTTP connection (kept alive, dialled again when the server closes it),
// the documents are asked for one after the other, each answered whole
// within one time limit of its request and all of them within the
// attempt's bound, and each adds its part of the record when it answers
// with status 200 and a document that can be read. A document that does not
// leaves its part empty; a connection that fails or times out leaves the
// documents after it unasked. Only a failure of this machine (no
// descriptor, no memory) fails the attempt there, as it says nothing of the
// server.
//
// Requests are built and replies and documents taken apart by the
// functions below, which do no I/O; the exchange sends and receives
// between them.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/packet.h"
#include "internal/protocol.h"

namespace statprobe::internal {

// --- getinfo over UDP ----------------------------------------------------

// FF FF FF FF, "getinfo " and the challenge.
Packet fivemGetInfo(std::string_view challenge);

// A challenge of 12 lowercase letters and digits, made from seed: any
// text will do, as the reply echoes it.
std::string fivemChallenge(uint64_t seed);

// The text as players read it: each colour code, a caret and the digit
// after it, removed.
std::string withoutDigitColourCodes(std::string_view text);

// An info string reply holds at most this many pairs (a real one about ten):
// a datagram of tiny pairs is refused rather than held.
inline constexpr std::size_t kMostInfoPairs = 256;

// The pairs of an info string, "\key\value\key\value…", in order: a key
// without its value has an empty one. Error: "received info response with
// more than 256 pairs".
Result<std::vector<FiveM_Pair>> parseInfoString(std::string_view text);

// The getinfo reply: FF FF FF FF "infoResponse" and a line feed, then the
// info string (one line feed at its end dropped), whose last "challenge"
// must be the one asked with. Info keeps the other pairs in order. Errors:
// "received something else than an info response", "received info response
// for another challenge", parseInfoString's.
Result<FiveMRaw> parseFiveMInfo(std::span<const uint8_t> reply, std::string_view challenge);

// --- the documents over HTTP --------------------------------------------

// The most each document's body may hold; a larger one is refused, not read.
inline constexpr std::size_t kInfoDocumentLimit = 128 * 1024;  // the icon, 96×96 PNG in base64, is most of it
inline constexpr std::size_t kPlayersDocumentLimit = 256 * 1024;
inline constexpr std::size_t kDynamicDocumentLimit = 64 * 1024;
// And the most a response's status line and headers may hold.
inline constexpr std::size_t kHttpHeaderLimit = 16 * 1024;

// GET path over HTTP/1.1, for host ("HOST:PORT"), asking for JSON.
std::vector<uint8_t> fivemHttpRequest(std::string_view path, std::string_view host);

struct HttpResponse {
  unsigned status = 0;
  std::string body;
  // The connection may carry the next request: the server keeps it alive
  // and sent nothing after the response.
  bool keepAlive = false;
};

// Receives one HTTP response whole by one time limit from now, its body at
// most bodyLimit bytes. Errors: "HTTP response body larger than N bytes",
// "HTTP response headers larger than N bytes", "invalid HTTP response: …",
// "the server ended the connection before the HTTP response", and the
// connection's.
awaitable<Result<HttpResponse>> receiveHttpResponse(Connection& stream, std::size_t bodyLimit);

// /info.json into raw: "server" (a text) as Server, "version" (an integer)
// as Version, "vars" (an object) as Vars in its order, "resources" (an
// array of texts) as Resources. A member that is missing or of another
// kind leaves its field alone. Error: "invalid JSON: …", or "not an object".
Result<void> readInfoDocument(std::string_view body, FiveMRaw& raw);

// /players.json: an array of objects with "id", "name", "ping" and
// "identifiers"; a member missing or of another kind is 0, empty or null.
// Errors: "invalid JSON: …", "not an array".
Result<std::vector<FiveM_Player>> readPlayersDocument(std::string_view body);

// /dynamic.json: its members in order. Errors: "invalid JSON: …", "not an
// object".
Result<std::vector<FiveM_Pair>> readDynamicDocument(std::string_view body);

// The engine's answer: the host name without colour codes as the server's
// name, "clients" and "sv_maxclients" of the info string as the counts
// (0 when absent or no number), and the players' names without colour
// codes when the players document listed any.
Response fivemAnswer(FiveMRaw raw);

// Every getinfo reply begins with the out-of-band header; on a shared
// socket those are this exchange's datagrams, and the challenge inside
// tells its own.
inline constexpr ReplyHead kFiveMReplyHeads[] = {{0xFF, 0xFF, 0xFF, 0xFF}};

class FiveM final : public Protocol {
 public:
  static constexpr ReplyMatch kReplies = {.Heads = kFiveMReplyHeads};

  using Protocol::Protocol;
  // The exchange, its HTTP connection dialled beside connection's, to the same
  // server and port.
  awaitable<Result<Answer>> Execute(Connection& connection, const ExecuteOptions& options) const override;

  // How the HTTP connection is opened: Execute dials it beside the
  // datagrams' connection; tests and the fuzz target lend a socket pair.
  using StreamDial = std::function<awaitable<Result<void>>(Connection& stream)>;
  awaitable<Result<Answer>> Exchange(Connection& datagrams, StreamDial dial) const;
};

}  // namespace statprobe::internal
