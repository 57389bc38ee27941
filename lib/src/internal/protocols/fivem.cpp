// SPDX-License-Identifier: MIT
#include "internal/protocols/fivem.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <cstring>
#include <limits>

#include "internal/number.h"
#include "internal/text.h"

namespace statprobe::internal {
namespace {

namespace http = boost::beast::http;
namespace json = boost::json;

// Asks a game server for its status in two stages and merges the results into one record. A
// datagram carrying a random-looking challenge comes first, and its reply must echo that
// challenge; a failure here fails the attempt. Then up to three JSON documents are fetched in
// order over an HTTP stream that is reused while the server allows it. Each document fills its own
// part of the record, and one that is absent or unreadable usually leaves that part unset. The
// record is finally turned into the common response.
constexpr std::string_view kOutOfBand = "\xFF\xFF\xFF\xFF";
// The last escape ends before the i because that is no hex digit; a word starting with a to f
// would be swallowed into it and need a split literal.
constexpr std::string_view kInfoResponse = "\xFF\xFF\xFF\xFFinfoResponse\n";
// Bounds one read from the stream, not the response, which may take many reads.
constexpr std::size_t kReadLimit = 16384;
// Deeper documents are no server's: refused rather than walked.
constexpr std::size_t kMostDepth = 64;

// Scrambles 64 bits by steps that can each be undone (an addition, xors with a right shift,
// products with odd constants), so two different inputs never give the same output. Overflow
// wraps, as unsigned arithmetic defines.
uint64_t mixed(uint64_t value) {
  value += 0x9E3779B97F4A7C15u;
  value = (value ^ (value >> 30)) * 0xBF58476D1CE4E5B9u;
  value = (value ^ (value >> 27)) * 0x94D049BB133111EBu;
  return value ^ (value >> 31);
}

// A view without a copy: the bytes must outlive it.
std::string_view textOf(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The value of the last pair with key, or nothing.
const std::string* lastValue(const std::vector<FiveM_Pair>& pairs, std::string_view key) {
  const std::string* found = nullptr;
  for (const FiveM_Pair& pair : pairs) {
    // The search goes on after a match, so with a repeated key the later value wins. The pointer
    // refers into pairs and holds only while they stay unchanged.
    if (pair.Key == key) found = &pair.Value;
  }
  return found;
}

// Passing an error code makes malformed JSON come back as an error instead of an exception.
Result<json::value> parsedDocument(std::string_view body) {
  json::parse_options options;
  options.max_depth = kMostDepth;
  // Otherwise a single player name with a broken byte sequence would make the whole document
  // unreadable.
  options.allow_invalid_utf8 = true;
  boost::system::error_code error;
  json::value value = json::parse(body, error, {}, options);
  if (error) return Error("invalid JSON: " + lowercaseFirst(error.message()));
  return value;
}

// A value as the record keeps it: a string as it is, anything else as its JSON text.
std::string valueText(const json::value& value) {
  // Strings lose their quotes, so the JSON string "30" and the number 30 both become the text 30.
  if (const auto* text = value.if_string()) return std::string(*text);
  return json::serialize(value);
}

std::vector<FiveM_Pair> pairsOf(const json::object& object) {
  std::vector<FiveM_Pair> pairs;
  pairs.reserve(object.size());
  for (const auto& member : object) pairs.push_back({std::string(member.key()), valueText(member.value())});
  return pairs;
}

// A missing member, passed as null, and a value of another type both count as 0. That includes
// numbers the parser holds as floating point, such as 12.5.
int64_t integerOr0(const json::value* value) {
  if (value == nullptr) return 0;
  if (const auto* whole = value->if_int64()) return *whole;
  if (const auto* large = value->if_uint64()) {
    // Values above the signed maximum are held there, as the cast would otherwise turn them
    // negative.
    return *large > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                               : static_cast<int64_t>(*large);
  }
  return 0;
}

std::string textOr(const json::value* value) {
  if (value == nullptr) return {};
  if (const auto* text = value->if_string()) return std::string(*text);
  return {};
}

}  // namespace

Packet fivemGetInfo(std::string_view challenge) {
  Packet request;
  request.WriteRaw(bytesOf(kOutOfBand));
  request.WriteRaw(bytesOf("getinfo "));
  request.WriteRaw(bytesOf(challenge));
  return request;
}

// Draws twelve characters as base-36 digits of the mixed seed, lowest first: bits of 37 would give
// 37 % 36 = 1, a b, and then 37 / 36 = 1, another b. The alphabet has no backslash, so the
// challenge cannot be split when it comes back inside an info string.
std::string fivemChallenge(uint64_t seed) {
  constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string challenge;
  uint64_t bits = mixed(seed);
  for (int i = 0; i < 12; ++i) {
    // The second half is drawn from a new mix of what six divisions have left of the first.
    if (i == 6) bits = mixed(bits);
    challenge += kAlphabet[bits % kAlphabet.size()];
    bits /= kAlphabet.size();
  }
  return challenge;
}

std::string withoutDigitColourCodes(std::string_view text) {
  std::string plain;
  plain.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only a caret followed by a digit goes, so "^1Red^7 ^x^" becomes "Red ^x^"; the length test
    // keeps a caret at the very end from reading past it.
    if (text[i] == '^' && i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '9') {
      ++i;
      continue;
    }
    plain += text[i];
  }
  return plain;
}

// Splits text such as \a\1\b\2 into the pairs a=1 and b=2, keeping order and repeated keys. The
// leading backslash is optional, and a last key without a value gets an empty one.
Result<std::vector<FiveM_Pair>> parseInfoString(std::string_view text) {
  std::vector<FiveM_Pair> pairs;
  if (!text.empty() && text.front() == '\\') text.remove_prefix(1);
  while (!text.empty()) {
    // Checked only while text remains, so exactly kMostInfoPairs pairs are still accepted.
    if (pairs.size() == kMostInfoPairs) {
      return Error("received info response with more than " + std::to_string(kMostInfoPairs) + " pairs");
    }
    const auto keyEnd = text.find('\\');
    FiveM_Pair pair{std::string(text.substr(0, keyEnd)), {}};
    // The npos test is essential: npos + 1 wraps to 0, and substr(0) would hand back the whole
    // text, which would then never shrink.
    text = keyEnd == std::string_view::npos ? std::string_view() : text.substr(keyEnd + 1);
    const auto valueEnd = text.find('\\');
    pair.Value = std::string(text.substr(0, valueEnd));
    text = valueEnd == std::string_view::npos ? std::string_view() : text.substr(valueEnd + 1);
    pairs.push_back(std::move(pair));
  }
  return pairs;
}

Result<FiveMRaw> parseFiveMInfo(std::span<const uint8_t> reply, std::string_view challenge) {
  std::string_view text = textOf(reply);
  if (!text.starts_with(kInfoResponse)) return Error("received something else than an info response");
  text.remove_prefix(kInfoResponse.size());
  // A final newline would otherwise become part of the last value, and a challenge standing last
  // would no longer match.
  if (text.ends_with('\n')) text.remove_suffix(1);
  auto pairs = parseInfoString(text);
  if (!pairs.ok()) return pairs.error();
  const std::string* echoed = lastValue(pairs.value(), "challenge");
  if (echoed == nullptr || *echoed != challenge) return Error("received info response for another challenge");
  FiveMRaw raw;
  // Info is set even when the challenge was the only pair, which tells an empty info string from
  // none.
  auto& info = raw.Info.emplace();
  for (FiveM_Pair& pair : pairs.value()) {
    // The challenge is this side's own value coming back, so it is left out of the record.
    if (pair.Key != "challenge") info.push_back(std::move(pair));
  }
  return raw;
}

std::vector<uint8_t> fivemHttpRequest(std::string_view path, std::string_view host) {
  // The 11 selects HTTP/1.1, where a connection persists by default; the exchange relies on this
  // to ask for several documents on one stream.
  http::request<http::empty_body> request{http::verb::get, path, 11};
  request.set(http::field::host, host);
  request.set(http::field::user_agent, "statprobe");
  request.set(http::field::accept, "application/json");
  http::request_serializer<http::empty_body> serializer(request);
  std::vector<uint8_t> bytes;
  boost::system::error_code error;
  while (!serializer.is_done() && !error) {
    serializer.next(error, [&](boost::system::error_code&, const auto& buffers) {
      for (const auto buffer : boost::beast::buffers_range_ref(buffers)) {
        const auto* data = static_cast<const uint8_t*>(buffer.data());
        bytes.insert(bytes.end(), data, data + buffer.size());
      }
      // Tells the serializer how much was copied; without it, next would offer the same bytes
      // again and the loop would not end.
      serializer.consume(boost::beast::buffer_bytes(buffers));
    });
  }
  return bytes;
}

awaitable<Result<HttpResponse>> receiveHttpResponse(Connection& stream, std::size_t bodyLimit) {
  // Taken once for the whole response, so a server sending a few bytes at a time does not gain
  // more time with each read.
  const auto deadline = stream.NextDeadline();
  http::response_parser<http::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(kHttpHeaderLimit));
  parser.body_limit(bodyLimit);
  // Lets one put go on from the headers into the body instead of stopping between them.
  parser.eager(true);
  // What has come and the parser has not taken yet: the headers must be
  // whole in one buffer, the body is taken as it comes.
  std::vector<uint8_t> pending;
  const auto failed = [&](const boost::system::error_code& error) {
    if (error == http::error::body_limit) {
      return Error("HTTP response body larger than " + std::to_string(bodyLimit) + " bytes");
    }
    if (error == http::error::header_limit) {
      return Error("HTTP response headers larger than " + std::to_string(kHttpHeaderLimit) + " bytes");
    }
    return Error("invalid HTTP response: " + lowercaseFirst(error.message()));
  };
  while (!parser.is_done()) {
    auto piece = co_await stream.ReceiveSome(deadline, kReadLimit);
    if (!piece.ok()) co_return piece.error();
    boost::system::error_code error;
    const auto& bytes = piece.value().GetBuffer();
    if (bytes.empty()) {  // the end of the stream
      if (!parser.is_header_done()) co_return Error("the server ended the connection before the HTTP response");
      // A body without a declared length is complete when the stream ends, whereas one shorter
      // than its declared length becomes an error here.
      parser.put_eof(error);
      if (error) co_return failed(error);
      break;
    }
    pending.insert(pending.end(), bytes.begin(), bytes.end());
    std::size_t taken = 0;
    while (taken < pending.size() && !parser.is_done()) {
      const std::size_t used = parser.put(boost::asio::buffer(pending.data() + taken, pending.size() - taken), error);
      // Added before the error is examined, because a put that ends in need_more may still have
      // consumed bytes.
      taken += used;
      // Not a failure: the unfinished part stays in pending and is offered again together with the
      // next piece.
      if (error == http::error::need_more) break;
      if (error) co_return failed(error);
      // Without progress the same bytes would be offered forever.
      if (used == 0) break;
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(taken));
  }
  HttpResponse response;
  response.status = parser.get().result_int();
  // The stream can serve another request only if the server agrees, nothing follows this response,
  // and the body's end was not marked by closing. Leftover bytes would be taken for the start of
  // the next response.
  response.keepAlive = parser.get().keep_alive() && pending.empty() && !parser.need_eof();
  response.body = std::move(parser.get().body());
  co_return response;
}

// Fails only when the body is no JSON object, and raw is untouched until that is settled. A member
// that is missing or of an unexpected type leaves its field unset without affecting the others.
Result<void> readInfoDocument(std::string_view body, FiveMRaw& raw) {
  auto document = parsedDocument(body);
  if (!document.ok()) return document.error();
  const json::object* object = document.value().if_object();
  if (object == nullptr) return Error("not an object");
  if (const auto* server = object->if_contains("server"); server != nullptr && server->is_string()) {
    raw.Server = std::string(server->get_string());
  }
  if (const auto* version = object->if_contains("version"); version != nullptr && version->is_number()) {
    raw.Version = integerOr0(version);
  }
  if (const auto* vars = object->if_contains("vars"); vars != nullptr && vars->is_object()) {
    raw.Vars = pairsOf(vars->get_object());
  }
  if (const auto* resources = object->if_contains("resources"); resources != nullptr && resources->is_array()) {
    // An empty array thus gives an empty list, distinct from no list at all; entries that are not
    // strings are skipped.
    auto& names = raw.Resources.emplace();
    for (const json::value& resource : resources->get_array()) {
      if (resource.is_string()) names.emplace_back(resource.get_string());
    }
  }
  return {};
}

Result<std::vector<FiveM_Player>> readPlayersDocument(std::string_view body) {
  auto document = parsedDocument(body);
  if (!document.ok()) return document.error();
  const json::array* entries = document.value().if_array();
  if (entries == nullptr) return Error("not an array");
  std::vector<FiveM_Player> players;
  players.reserve(entries->size());
  for (const json::value& entry : *entries) {
    FiveM_Player player;
    // An entry that is no object still adds a player with default fields, so the list stays as
    // long as the array.
    if (const json::object* object = entry.if_object()) {
      player.ID = integerOr0(object->if_contains("id"));
      player.Name = textOr(object->if_contains("name"));
      player.Ping = integerOr0(object->if_contains("ping"));
      if (const auto* identifiers = object->if_contains("identifiers"); identifiers != nullptr && identifiers->is_array()) {
        // Set before the entries are read, so a player with an empty identifier array differs from
        // one without the member.
        auto& list = player.Identifiers.emplace();
        for (const json::value& identifier : identifiers->get_array()) {
          if (identifier.is_string()) list.emplace_back(identifier.get_string());
        }
      }
    }
    players.push_back(std::move(player));
  }
  return players;
}

Result<std::vector<FiveM_Pair>> readDynamicDocument(std::string_view body) {
  auto document = parsedDocument(body);
  if (!document.ok()) return document.error();
  const json::object* object = document.value().if_object();
  if (object == nullptr) return Error("not an object");
  // Members are kept whatever their names; a nested object or array is stored as its JSON text.
  return pairsOf(*object);
}

// Takes the server name and both counts from the info string and the player names from the players
// document, so the number of names need not equal the current count. Colour codes are stripped
// only in the common fields; the raw record keeps them.
Response fivemAnswer(FiveMRaw raw) {
  Response response;
  constexpr int64_t kLeast = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMost = std::numeric_limits<int64_t>::max();
  if (raw.Info) {
    if (const std::string* host = lastValue(*raw.Info, "hostname")) response.Name = withoutDigitColourCodes(*host);
    if (const std::string* clients = lastValue(*raw.Info, "clients")) {
      // The bounds are the full 64-bit range, so -1 stays -1, while text that is no number gives
      // 0.
      response.Players.Current = numberOrZero(*clients, kLeast, kMost);
    }
    if (const std::string* most = lastValue(*raw.Info, "sv_maxclients")) {
      response.Players.Max = numberOrZero(*most, kLeast, kMost);
    }
  }
  // An empty player list leaves the names unset rather than present and empty.
  if (raw.Players && !raw.Players->empty()) {
    auto& names = response.Players.Names.emplace();
    names.reserve(raw.Players->size());
    for (const FiveM_Player& player : *raw.Players) names.push_back(withoutDigitColourCodes(player.Name));
  }
  // Comes last because the lookups above point into raw.
  response.Raw = std::move(raw);
  return response;
}

namespace {

// The documents, in the order they are asked for.
struct Document {
  std::string_view path;
  std::size_t limit;
  // Returns nothing, since a document that cannot be read merely leaves its part of raw unset. As
  // a plain function pointer it accepts only lambdas without captures.
  void (*read)(std::string_view body, FiveMRaw& raw);
};

constexpr Document kDocuments[] = {
    {"/info.json", kInfoDocumentLimit, [](std::string_view body, FiveMRaw& raw) { (void)readInfoDocument(body, raw); }},
    {"/players.json", kPlayersDocumentLimit,
     [](std::string_view body, FiveMRaw& raw) {
       // Assigned only on success, so an unreadable document does not pass for an empty player
       // list.
       if (auto players = readPlayersDocument(body); players.ok()) raw.Players = std::move(players).value();
     }},
    {"/dynamic.json", kDynamicDocumentLimit,
     [](std::string_view body, FiveMRaw& raw) {
       if (auto dynamic = readDynamicDocument(body); dynamic.ok()) raw.Dynamic = std::move(dynamic).value();
     }},
};

// Whether a failure of the HTTP connection leaves it unable to carry more:
// the server's silence or the connection's end, rather than a response that
// could not be read.
bool connectionFailed(const Error& error) { return error.kind() != ErrorKind::Other; }

// One request over the stream and its response.
awaitable<Result<HttpResponse>> askFor(Connection& stream, std::vector<uint8_t> request, std::size_t bodyLimit) {
  // The request is a by-value parameter, so the coroutine's frame owns the bytes while Send is
  // suspended.
  if (auto sent = co_await stream.Send(request); !sent.ok()) co_return sent.error();
  co_return co_await receiveHttpResponse(stream, bodyLimit);
}

}  // namespace

awaitable<Result<Answer>> FiveM::Execute(Connection& connection, const ExecuteOptions&) const {
  // Awaiting Exchange here keeps the captured connection reference valid for as long as the dial
  // may be called.
  co_return co_await Exchange(connection, [&connection](Connection& stream) { return connection.DialStreamBeside(stream); });
}

awaitable<Result<Answer>> FiveM::Exchange(Connection& datagrams, StreamDial dial) const {
  // Any challenge will do, as the reply echoes it: one that differs
  // between the attempts in flight tells their replies apart.
  const auto now = static_cast<uint64_t>(Clock::now().time_since_epoch().count());
  // The address separates attempts over different connections that start on the same clock tick.
  const std::string challenge = fivemChallenge(now ^ reinterpret_cast<uintptr_t>(&datagrams));
  if (auto sent = co_await datagrams.Send(fivemGetInfo(challenge).GetBuffer()); !sent.ok()) co_return sent.error();
  auto received = co_await datagrams.Receive();
  if (!received.ok()) co_return received.error();
  auto info = parseFiveMInfo(received.value().GetBuffer(), challenge);
  if (!info.ok()) co_return info.error();
  FiveMRaw raw = std::move(info).value();
  // Frees the datagram's buffer, which this frame would otherwise hold through the HTTP waits;
  // info was copied into strings, so nothing refers to it any more.
  received.value() = Packet();

  const std::string host = datagrams.GetIP() + ":" + std::to_string(datagrams.GetPort());
  Connection stream(co_await boost::asio::this_coro::executor);
  bool open = false;
  for (const Document& document : kDocuments) {
    if (!open) {
      auto dialled = co_await dial(stream);
      if (!dialled.ok()) {
        // An error reporting local() fails the whole attempt; after any other dial failure the
        // remaining documents are skipped and the info reply alone is the answer.
        if (dialled.error().local()) co_return dialled.error();
        break;
      }
      open = true;
    }
    auto response = co_await askFor(stream, fivemHttpRequest(document.path, host), document.limit);
    if (!response.ok()) {
      if (response.error().local()) co_return response.error();
      (void)stream.Close();
      open = false;
      // After a connection failure the later documents are given up too. A response that merely
      // could not be read costs only its own document, and the next one dials a new stream.
      if (connectionFailed(response.error())) break;
      continue;
    }
    if (!response.value().keepAlive) {
      (void)stream.Close();
      open = false;
    }
    // Another status, such as 404, leaves the document's fields unset; its body has already been
    // read, so it does not disturb the next response on a kept stream.
    if (response.value().status == 200) document.read(response.value().body, raw);
  }
  co_return std::make_unique<Response>(fivemAnswer(std::move(raw)));
}

}  // namespace statprobe::internal
