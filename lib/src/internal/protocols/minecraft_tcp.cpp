#include "internal/protocols/minecraft_tcp.h"

#include <boost/json/basic_parser_impl.hpp>

#include <cstdio>
#include <optional>

#include "internal/text.h"

namespace statprobe::internal {
namespace {

// The largest packet the protocol can frame: a three-byte length VarInt.
constexpr int64_t kMaxFrame = 2097151;
constexpr std::size_t kReadLimit = 16384;
// Deeper documents fail instead of growing the parser's stack without end.
constexpr std::size_t kMaxDepth = 9999;

std::string describe(const MCPacketItem& item) {
  if (const auto* other = std::get_if<UnhandledItem>(&item)) return other->text;
  return "<empty>";
}

// Receives until the frame its first VarInt announces is whole, the peer ends
// the stream, or the time limit, counted from the first receive, passes. A
// frame longer than the protocol allows is not waited for. Bytes after the
// frame are dropped.
awaitable<Result<Packet>> receiveFrame(NetworkHelper& helper) {
  const auto deadline = helper.getTimeout();
  std::vector<uint8_t> received;
  while (true) {
    auto piece = co_await helper.ReceiveSome(deadline, kReadLimit);
    if (!piece.ok()) co_return piece.error();
    const auto& bytes = piece.value().GetBuffer();
    if (bytes.empty()) break;  // end of stream
    if (received.empty()) {
      received = std::move(piece).value().TakeBuffer();
    } else {
      received.insert(received.end(), bytes.begin(), bytes.end());
    }

    Packet prefix(std::vector<uint8_t>(received.begin(), received.begin() + std::min<std::ptrdiff_t>(6, std::ssize(received))));
    const int64_t length = prefix.ReadVarint();
    if (prefix.IsInvalid()) continue;  // the length itself is still arriving
    if (length > kMaxFrame) break;
    const auto frameEnd = static_cast<std::size_t>(prefix.Position() + length);
    if (received.size() >= frameEnd) {
      received.resize(frameEnd);
      break;
    }
    // The frame's size is known: grow once instead of by doubling.
    received.reserve(frameEnd);
  }
  co_return Packet(std::move(received));
}

// --- decoding the status text ---------------------------------------------

// Boost.JSON refuses two things the decoding rules accept: an unpaired
// surrogate escape (which becomes U+FFFD) and an exponent beyond its int
// range. Both are rewritten in place without changing the text's length, so
// byte offsets in messages stay true and well-formedness is unchanged.
void relaxForParser(std::string& text) {
  const std::size_t size = text.size();
  const auto hexAt = [&](std::size_t at) -> std::optional<unsigned> {
    if (at + 6 > size || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
    unsigned value = 0;
    for (std::size_t i = at + 2; i < at + 6; ++i) {
      const char c = text[i];
      unsigned digit;
      if (c >= '0' && c <= '9') {
        digit = static_cast<unsigned>(c - '0');
      } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
        digit = static_cast<unsigned>((c | 0x20) - 'a' + 10);
      } else {
        return std::nullopt;
      }
      value = value * 16 + digit;
    }
    return value;
  };
  const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  std::size_t i = 0;
  while (i < size) {
    const char c = text[i];
    if (c == '"') {  // a string: only its escapes matter
      for (++i; i < size && text[i] != '"'; ++i) {
        if (text[i] != '\\') continue;
        const auto unit = hexAt(i);
        if (!unit) {
          ++i;  // a two-character escape
          continue;
        }
        const bool high = *unit >= 0xD800 && *unit <= 0xDBFF;
        const bool low = *unit >= 0xDC00 && *unit <= 0xDFFF;
        const auto next = high ? hexAt(i + 6) : std::nullopt;
        if (high && next && *next >= 0xDC00 && *next <= 0xDFFF) {
          i += 11;  // a valid pair
          continue;
        }
        if (high || low) text.replace(i + 2, 4, "FFFD");
        i += 5;
      }
      ++i;
      continue;
    }
    if ((c == 'e' || c == 'E') && i > 0 && isDigit(text[i - 1])) {
      std::size_t digits = i + 1;
      if (digits < size && (text[digits] == '+' || text[digits] == '-')) ++digits;
      std::size_t end = digits;
      while (end < size && isDigit(text[end])) ++end;
      // An exponent this long makes the number a double of no use to any
      // field; its value no longer matters, only that it stays a number.
      if (end - digits > 9) std::fill(text.begin() + static_cast<std::ptrdiff_t>(digits), text.begin() + static_cast<std::ptrdiff_t>(end), '0');
      i = end;
      continue;
    }
    ++i;
  }
}

// Invalid UTF-8 bytes, which the parser lets through, become U+FFFD each.
std::string sanitized(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    // Copy the run of ASCII at once; decode only what follows it.
    std::size_t ascii = 0;
    while (ascii < text.size() && static_cast<unsigned char>(text[ascii]) < 0x80) ++ascii;
    out.append(text.substr(0, ascii));
    text.remove_prefix(ascii);
    if (text.empty()) break;
    const Utf8Rune rune = decodeUtf8(text);
    if (rune.value == kInvalidRune) {
      appendUtf8(out, 0xFFFD);
    } else {
      out.append(text.substr(0, rune.size));
    }
    text.remove_prefix(rune.size);
  }
  return out;
}

// Simple case folding of a member name, as far as it can meet a field name:
// those are ASCII, and only U+017F (long s) and U+212A (Kelvin sign) fold
// onto ASCII letters. Any other non-ASCII character matches no field.
std::optional<std::string> folded(std::string_view name) {
  std::string out;
  while (!name.empty()) {
    const Utf8Rune rune = decodeUtf8(name);
    name.remove_prefix(rune.size);
    if (rune.value < 0x80) {
      const auto c = static_cast<char>(rune.value);
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    } else if (rune.value == 0x017F) {
      out += 's';
    } else if (rune.value == 0x212A) {
      out += 'k';
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// Where the next value goes.
enum class Slot {
  Top,
  Skip,
  Version,
  VersionName,
  VersionProtocol,
  Players,
  PlayersMax,
  PlayersOnline,
  PlayersSample,
  SampleElement,
  SampleName,
  SampleID,
  Description,
  DescriptionText,
  Favicon,
};

// The open containers.
enum class Frame { Root, Version, Players, Description, SampleList, SampleEntry, Skip };

struct SlotInfo {
  const char* path;
  const char* expected;  // "text", "integer", "object" or "array"
};

SlotInfo infoOf(Slot slot) {
  switch (slot) {
    case Slot::Top:
      return {"the status record", "object"};
    case Slot::Version:
      return {"Version", "object"};
    case Slot::VersionName:
      return {"Version.Name", "text"};
    case Slot::VersionProtocol:
      return {"Version.Protocol", "integer"};
    case Slot::Players:
      return {"Players", "object"};
    case Slot::PlayersMax:
      return {"Players.Max", "integer"};
    case Slot::PlayersOnline:
      return {"Players.Online", "integer"};
    case Slot::PlayersSample:
      return {"Players.Sample", "array"};
    case Slot::SampleElement:
      return {"an entry of Players.Sample", "object"};
    case Slot::SampleName:
      return {"Players.Sample.Name", "text"};
    case Slot::SampleID:
      return {"Players.Sample.ID", "text"};
    case Slot::Description:
      return {"Description", "object"};
    case Slot::DescriptionText:
      return {"Description.Text", "text"};
    case Slot::Favicon:
      return {"Favicon", "text"};
    case Slot::Skip:
      break;
  }
  return {"", ""};
}

Slot fieldOf(Frame frame, std::string_view name) {
  struct Entry {
    Frame frame;
    std::string_view name;
    Slot slot;
  };
  static constexpr Entry kFields[] = {
      {Frame::Root, "version", Slot::Version},
      {Frame::Root, "players", Slot::Players},
      {Frame::Root, "description", Slot::Description},
      {Frame::Root, "favicon", Slot::Favicon},
      {Frame::Version, "name", Slot::VersionName},
      {Frame::Version, "protocol", Slot::VersionProtocol},
      {Frame::Players, "max", Slot::PlayersMax},
      {Frame::Players, "online", Slot::PlayersOnline},
      {Frame::Players, "sample", Slot::PlayersSample},
      {Frame::SampleEntry, "name", Slot::SampleName},
      {Frame::SampleEntry, "id", Slot::SampleID},
      {Frame::Description, "text", Slot::DescriptionText},
  };
  for (const Entry& entry : kFields) {
    if (entry.frame == frame && entry.name == name) return entry.slot;
  }
  return Slot::Skip;
}

using boost::json::error_code;
using JsonText = boost::json::string_view;

class StatusHandler {
 public:
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  MinecraftTCPRaw record;
  std::optional<std::string> failure;  // the first value that did not fit

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_comment_part(JsonText, error_code&) { return true; }
  bool on_comment(JsonText, error_code&) { return true; }

  bool on_object_begin(error_code&) {
    const Slot slot = current();
    switch (slot) {
      case Slot::Top:
        return open(Frame::Root);
      case Slot::Version:
        return open(Frame::Version);
      case Slot::Players:
        return open(Frame::Players);
      case Slot::Description:
        return open(Frame::Description);
      case Slot::SampleElement:
        record.Players.Sample->emplace_back();
        return open(Frame::SampleEntry);
      default:
        mismatch(slot, "an object");
        return open(Frame::Skip);
    }
  }
  bool on_object_end(std::size_t, error_code&) { return close(); }

  bool on_array_begin(error_code&) {
    const Slot slot = current();
    if (slot == Slot::PlayersSample) {
      record.Players.Sample.emplace();  // a later array replaces an earlier one
      return open(Frame::SampleList);
    }
    mismatch(slot, "an array");
    return open(Frame::Skip);
  }
  bool on_array_end(std::size_t, error_code&) { return close(); }

  bool on_key_part(JsonText part, std::size_t, error_code&) {
    text_.append(part.data(), part.size());
    return true;
  }
  bool on_key(JsonText part, std::size_t, error_code&) {
    text_.append(part.data(), part.size());
    const auto name = folded(sanitized(text_));
    pending_ = name ? fieldOf(frames_.back(), *name) : Slot::Skip;
    text_.clear();
    return true;
  }

  bool on_string_part(JsonText part, std::size_t, error_code&) {
    if (isText(current())) text_.append(part.data(), part.size());
    return true;
  }
  bool on_string(JsonText part, std::size_t, error_code&) {
    const Slot slot = current();
    if (isText(slot)) {
      text_.append(part.data(), part.size());
      *textField(slot) = sanitized(text_);
      text_.clear();
    } else {
      mismatch(slot, "a string");
    }
    return true;
  }

  bool on_number_part(JsonText part, error_code&) {
    number_.append(part.data(), part.size());
    return true;
  }
  bool on_int64(int64_t value, JsonText part, error_code&) {
    const Slot slot = current();
    if (int64_t* field = integerField(slot)) {
      *field = value;
    } else {
      mismatch(slot, numberText(part));
    }
    number_.clear();
    return true;
  }
  bool on_uint64(uint64_t, JsonText part, error_code&) { return notAnInteger(part, "beyond the signed 64-bit range"); }
  bool on_double(double, JsonText part, error_code&) { return notAnInteger(part, "not an integer"); }

  bool on_bool(bool, error_code&) {
    mismatch(current(), "a boolean");
    return true;
  }
  bool on_null(error_code&) {
    // null leaves a field as it was, apart from the sample list.
    const Slot slot = current();
    if (slot == Slot::PlayersSample) record.Players.Sample.reset();
    if (slot == Slot::SampleElement) record.Players.Sample->emplace_back();
    return true;
  }

 private:
  Slot current() const {
    if (frames_.empty()) return Slot::Top;
    switch (frames_.back()) {
      case Frame::Skip:
        return Slot::Skip;
      case Frame::SampleList:
        return Slot::SampleElement;
      default:
        return pending_;
    }
  }

  bool open(Frame frame) {
    frames_.push_back(frame);
    pending_ = Slot::Skip;
    return true;
  }
  bool close() {
    frames_.pop_back();
    return true;
  }

  static bool isText(Slot slot) {
    return slot == Slot::VersionName || slot == Slot::SampleName || slot == Slot::SampleID ||
           slot == Slot::DescriptionText || slot == Slot::Favicon;
  }
  std::string* textField(Slot slot) {
    switch (slot) {
      case Slot::VersionName:
        return &record.Version.Name;
      case Slot::SampleName:
        return &record.Players.Sample->back().Name;
      case Slot::SampleID:
        return &record.Players.Sample->back().ID;
      case Slot::DescriptionText:
        return &record.Description.Text;
      default:
        return &record.Favicon;
    }
  }
  int64_t* integerField(Slot slot) {
    switch (slot) {
      case Slot::VersionProtocol:
        return &record.Version.Protocol;
      case Slot::PlayersMax:
        return &record.Players.Max;
      case Slot::PlayersOnline:
        return &record.Players.Online;
      default:
        return nullptr;
    }
  }

  std::string numberText(JsonText part) {
    return "the number " + number_ + std::string(part.data(), part.size());
  }
  bool notAnInteger(JsonText part, const char* why) {
    const Slot slot = current();
    if (integerField(slot) != nullptr) {
      fail(numberText(part) + " into " + infoOf(slot).path + ": " + why);
    } else {
      mismatch(slot, numberText(part));
    }
    number_.clear();
    return true;
  }

  void mismatch(Slot slot, const std::string& what) {
    if (slot == Slot::Skip) return;
    const SlotInfo info = infoOf(slot);
    fail(what + " into " + info.path + ": " + info.expected + " expected");
  }
  void fail(const std::string& what) {
    if (!failure) failure = "cannot decode " + what;
  }

  std::vector<Frame> frames_;
  Slot pending_ = Slot::Skip;
  std::string text_;    // the string or member name being read
  std::string number_;  // the number being read, for messages
};

}  // namespace

Packet buildMCPacket(std::span<const MCPacketItem> items) {
  Packet body;
  body.SetOrder(ByteOrder::BigEndian);
  for (const MCPacketItem& item : items) {
    if (const auto* raw = std::get_if<std::vector<uint8_t>>(&item)) {
      body.WriteRaw(*raw);
    } else if (const auto* text = std::get_if<std::string>(&item)) {
      body.WriteVarint(static_cast<int64_t>(text->size()));
      body.WriteString(*text);
    } else if (const auto* number = std::get_if<uint16_t>(&item)) {
      body.WriteUint16(*number);
    } else if (const auto* whole = std::get_if<int64_t>(&item)) {
      body.WriteVarint(*whole);
    } else {
      const std::string notice = "statprobe: unhandled type " + describe(item) + " for Minecraft TCP packet, ignoring...\n";
      std::fwrite(notice.data(), 1, notice.size(), stdout);
      std::fflush(stdout);
    }
  }
  Packet framed;
  framed.SetOrder(ByteOrder::BigEndian);
  framed.WriteVarint(body.Length());
  framed.WriteRaw(body.GetBuffer());
  return framed;
}

Result<MinecraftTCPRaw> decodeStatus(std::string_view text) {
  boost::json::parse_options options;
  options.max_depth = kMaxDepth;
  options.allow_invalid_utf8 = true;
  std::string relaxed(text);
  relaxForParser(relaxed);
  try {
    boost::json::basic_parser<StatusHandler> parser(options);
    error_code ec;
    const std::size_t used = parser.write_some(false, relaxed.data(), relaxed.size(), ec);
    if (ec) return Error("invalid status JSON at byte " + std::to_string(used) + ": " + ec.message());
    if (used != relaxed.size()) {
      return Error("invalid status JSON at byte " + std::to_string(used) + ": data after the top-level value");
    }
    StatusHandler& handler = parser.handler();
    if (handler.failure) return Error(*handler.failure);
    return std::move(handler.record);
  } catch (const std::exception& exception) {
    return Error(std::string("cannot decode the status JSON: ") + exception.what());
  }
}

awaitable<Result<Response>> MinecraftTCP::Execute(NetworkHelper& helper) const {
  const MCPacketItem handshakeItems[] = {std::vector<uint8_t>{0x00, 0x00}, helper.GetIP(), helper.GetPort(), int64_t{1}};
  const Packet handshake = buildMCPacket(handshakeItems);
  if (auto sent = co_await helper.Send(handshake.GetBuffer()); !sent.ok()) co_return sent.error();
  const MCPacketItem statusItems[] = {int64_t{0}};
  const Packet statusRequest = buildMCPacket(statusItems);
  if (auto sent = co_await helper.Send(statusRequest.GetBuffer()); !sent.ok()) co_return sent.error();

  auto received = co_await receiveFrame(helper);
  if (!received.ok()) co_return received.error();
  Packet& reply = received.value();
  (void)reply.ReadVarint();  // the frame length
  if (reply.ReadVarint() != 0) co_return Error("received something else than a status response");
  (void)reply.ReadVarint();  // the text length; the text ends at a zero byte or the frame's end
  const std::string text = reply.ReadString();
  if (reply.IsInvalid()) co_return Error("received packet is invalid");
  reply = Packet();  // the text is all that is needed of the frame

  auto status = decodeStatus(text);
  if (!status.ok()) co_return status.error();
  MinecraftTCPRaw& raw = status.value();

  Response response;
  response.Name = raw.Version.Name;
  response.Players.Current = raw.Players.Online;
  response.Players.Max = raw.Players.Max;
  if (raw.Players.Sample && !raw.Players.Sample->empty()) {
    auto& names = response.Players.Names.emplace();
    for (const auto& player : *raw.Players.Sample) names.push_back(player.Name);
  }
  response.Raw = std::move(raw);
  co_return response;
}

}  // namespace statprobe::internal
