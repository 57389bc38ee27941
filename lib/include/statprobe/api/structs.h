// SPDX-License-Identifier: MIT
// The records that cross the detection engine's boundary: what to ask
// (Request), the unified answer (Response, PlayersResponse) and the raw
// answers of each protocol, carried in Response::Raw.
//
// Field names and declaration order are the member names and order of the
// JSON report. A list that may be absent is an optional vector: absent is
// written null, present and empty is written [].
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "statprobe/api/fields.h"

namespace statprobe {

using Duration = std::chrono::nanoseconds;

// The time limit of a dial, lookup, send or receive when a caller gives none.
inline constexpr Duration kDefaultTimeout = std::chrono::seconds(5);

struct Request {
  std::string Game;  // carried, never read by detection
  std::string IP;    // an IP literal or a host name, used unchanged
  uint16_t Port = 0;  // 0: every protocol uses its own default port
  std::optional<Duration> Timeout;  // per dial, send and receive; absent: kDefaultTimeout
};

struct PlayersResponse {
  int64_t Current = 0;
  int64_t Max = 0;
  std::optional<std::vector<std::string>> Names;

  static constexpr auto fields() {
    return std::tuple{STATPROBE_FIELD(PlayersResponse, Current),
                      STATPROBE_FIELD(PlayersResponse, Max),
                      STATPROBE_FIELD(PlayersResponse, Names)};
  }
};

// Each Minecraft answer's message of the day as players read it: plain
// text, without formatting codes. See MessageOfTheDay in statprobe.h.
struct MinecraftTCPRaw;
struct MinecraftUDPRaw;
struct MinecraftBedrockRaw;
struct MinecraftLegacyRaw;
// The description, its chat components flattened: text (or else the
// translate key), then extra, in order.
std::string MessageOfTheDay(const MinecraftTCPRaw& raw);
// The hostname.
std::string MessageOfTheDay(const MinecraftUDPRaw& raw);
// The first line of the MOTD; the second, the level name, is LevelName.
std::string MessageOfTheDay(const MinecraftBedrockRaw& raw);
// The motd.
std::string MessageOfTheDay(const MinecraftLegacyRaw& raw);

// The decoded status text of the Minecraft status exchange over TCP.
struct MinecraftTCPRaw {
  struct VersionInfo {
    std::string Name;
    int64_t Protocol = 0;

    static constexpr auto fields() {
      return std::tuple{STATPROBE_FIELD(VersionInfo, Name), STATPROBE_FIELD(VersionInfo, Protocol)};
    }
  };
  struct SamplePlayer {
    std::string Name;
    std::string ID;

    static constexpr auto fields() {
      return std::tuple{STATPROBE_FIELD(SamplePlayer, Name), STATPROBE_FIELD(SamplePlayer, ID)};
    }
  };
  struct PlayersInfo {
    int64_t Max = 0;
    int64_t Online = 0;
    std::optional<std::vector<SamplePlayer>> Sample;

    static constexpr auto fields() {
      return std::tuple{STATPROBE_FIELD(PlayersInfo, Max), STATPROBE_FIELD(PlayersInfo, Online),
                        STATPROBE_FIELD(PlayersInfo, Sample)};
    }
  };
  struct DescriptionInfo {
    std::string Text;

    static constexpr auto fields() { return std::tuple{STATPROBE_FIELD(DescriptionInfo, Text)}; }
  };

  VersionInfo Version;
  PlayersInfo Players;
  DescriptionInfo Description;
  std::string Favicon;

  // No member of the report: the description as players read it, its chat
  // components flattened and its formatting codes removed, for
  // MessageOfTheDay; absent when the status had no description.
  std::optional<std::string> plainDescription;

  static constexpr auto fields() {
    return std::tuple{STATPROBE_FIELD(MinecraftTCPRaw, Version), STATPROBE_FIELD(MinecraftTCPRaw, Players),
                      STATPROBE_FIELD(MinecraftTCPRaw, Description),
                      STATPROBE_FIELD(MinecraftTCPRaw, Favicon)};
  }
};

// The parsed full stat reply of the Minecraft query over UDP.
struct MinecraftUDPRaw {
  std::string Hostname;
  std::string GameType;
  std::string GameID;
  std::string Version;
  std::string Plugins;
  std::string Map;
  uint16_t NumPlayers = 0;
  uint16_t MaxPlayers = 0;
  uint16_t HostPort = 0;
  std::string HostIP;
  std::optional<std::vector<std::string>> Players;

  static constexpr auto fields() {
    return std::tuple{STATPROBE_FIELD(MinecraftUDPRaw, Hostname),   STATPROBE_FIELD(MinecraftUDPRaw, GameType),
                      STATPROBE_FIELD(MinecraftUDPRaw, GameID),     STATPROBE_FIELD(MinecraftUDPRaw, Version),
                      STATPROBE_FIELD(MinecraftUDPRaw, Plugins),    STATPROBE_FIELD(MinecraftUDPRaw, Map),
                      STATPROBE_FIELD(MinecraftUDPRaw, NumPlayers), STATPROBE_FIELD(MinecraftUDPRaw, MaxPlayers),
                      STATPROBE_FIELD(MinecraftUDPRaw, HostPort),   STATPROBE_FIELD(MinecraftUDPRaw, HostIP),
                      STATPROBE_FIELD(MinecraftUDPRaw, Players)};
  }
};

// The answer of a Java edition server to the legacy server list ping (the
// ping of the game before 1.7), read from its kick message. The pre-1.4
// form carries only the MOTD and the counts: Protocol is 0 and Version
// empty.
struct MinecraftLegacyRaw {
  int64_t Protocol = 0;  // the protocol number the server names
  std::string Version;   // the version name the server names
  std::string MOTD;      // as sent, formatting codes included
  int64_t NumPlayers = 0;
  int64_t MaxPlayers = 0;

  static constexpr auto fields() {
    return std::tuple{STATPROBE_FIELD(MinecraftLegacyRaw, Protocol), STATPROBE_FIELD(MinecraftLegacyRaw, Version),
                      STATPROBE_FIELD(MinecraftLegacyRaw, MOTD), STATPROBE_FIELD(MinecraftLegacyRaw, NumPlayers),
                      STATPROBE_FIELD(MinecraftLegacyRaw, MaxPlayers)};
  }
};

// The advertisement of a Bedrock edition server, from its unconnected pong:
// the fields of its text in their order, typed (a field the server left
// out is empty or 0, as is a number field that holds no decimal number),
// then the fields after the twelfth and the pong's server GUID.
struct MinecraftBedrockRaw {
  std::string Edition;   // MCPE, or MCEE for Education
  std::string MOTD;      // the first line of the message of the day, as sent
  int64_t Protocol = 0;  // the network protocol number
  std::string Version;   // the game version, such as 1.21.50
  int64_t NumPlayers = 0;
  int64_t MaxPlayers = 0;
  std::string ServerID;   // the server's unique id, a number as the server wrote it
  std::string LevelName;  // the second line of the message of the day
  std::string GameMode;   // Survival, Creative, Adventure, ...
  int64_t GameModeID = 0;
  uint16_t PortV4 = 0;
  uint16_t PortV6 = 0;
  std::optional<std::vector<std::string>> Extra;  // fields after the twelfth; null when none
  uint64_t GUID = 0;  // the server GUID of the pong itself

  static constexpr auto fields() {
    return std::tuple{STATPROBE_FIELD(MinecraftBedrockRaw, Edition),    STATPROBE_FIELD(MinecraftBedrockRaw, MOTD),
                      STATPROBE_FIELD(MinecraftBedrockRaw, Protocol),   STATPROBE_FIELD(MinecraftBedrockRaw, Version),
                      STATPROBE_FIELD(MinecraftBedrockRaw, NumPlayers), STATPROBE_FIELD(MinecraftBedrockRaw, MaxPlayers),
                      STATPROBE_FIELD(MinecraftBedrockRaw, ServerID),   STATPROBE_FIELD(MinecraftBedrockRaw, LevelName),
                      STATPROBE_FIELD(MinecraftBedrockRaw, GameMode),   STATPROBE_FIELD(MinecraftBedrockRaw, GameModeID),
                      STATPROBE_FIELD(MinecraftBedrockRaw, PortV4),     STATPROBE_FIELD(MinecraftBedrockRaw, PortV6),
                      STATPROBE_FIELD(MinecraftBedrockRaw, Extra),      STATPROBE_FIELD(MinecraftBedrockRaw, GUID)};
  }
};

// One rule (a server variable) of an A2S_RULES reply.
struct SourceQuery_A2SRule {
  std::string Name;
  std::string Value;

  static constexpr auto fields() {
    return std::tuple{STATPROBE_FIELD(SourceQuery_A2SRule, Name), STATPROBE_FIELD(SourceQuery_A2SRule, Value)};
  }
};

// The server's rules, in the server's order; null when it did not answer
// the rules request.
using SourceQuery_A2SRules = std::optional<std::vector<SourceQuery_A2SRule>>;

// The fields of a Source information reply announced by its extra data flags.
struct SourceQuery_ExtraData {
  uint16_t Port = 0;
  uint64_t SteamID = 0;
  uint16_t SourceTVPort = 0;
  std::string SourceTVName;
  std::string Keywords;
  uint64_t GameID = 0;

  static constexpr auto fields() {
    return std::tuple{STATPROBE_FIELD(SourceQuery_ExtraData, Port),
                      STATPROBE_FIELD(SourceQuery_ExtraData, SteamID),
                      STATPROBE_FIELD(SourceQuery_ExtraData, SourceTVPort),
                      STATPROBE_FIELD(SourceQuery_ExtraData, SourceTVName),
                      STATPROBE_FIELD(SourceQuery_ExtraData, Keywords),
                      STATPROBE_FIELD(SourceQuery_ExtraData, GameID)};
  }
};

// The parsed Source information reply. Byte fields hold the byte as sent.
struct SourceQuery_A2SInfo {
  uint8_t Protocol = 0;
  std::string Name;
  std::string Map;
  std::string Folder;
  std::string Game;
  uint16_t ID = 0;
  uint8_t Players = 0;
  uint8_t MaxPlayers = 0;
  uint8_t Bots = 0;
  uint8_t ServerType = 0;
  uint8_t Environment = 0;
  uint8_t Visibility = 0;
  uint8_t VAC = 0;
  std::string Version;
  uint8_t EDF = 0;
  SourceQuery_ExtraData ExtraData;
  // Only when the run asked for them (ManyOptions::Rules): the report then
  // ends with Rules; absent, the member is left out. The record is this one
  // whether or not the rules were asked for.
  std::optional<SourceQuery_A2SRules> Rules;

  static constexpr auto fields() {
    return std::tuple{STATPROBE_FIELD(SourceQuery_A2SInfo, Protocol),
                      STATPROBE_FIELD(SourceQuery_A2SInfo, Name),
                      STATPROBE_FIELD(SourceQuery_A2SInfo, Map),
                      STATPROBE_FIELD(SourceQuery_A2SInfo, Folder),
                      STATPROBE_FIELD(SourceQuery_A2SInfo, Game),
                      STATPROBE_FIELD(SourceQuery_A2SInfo, ID),
                      STATPROBE_FIELD(SourceQuery_A2SInfo, Players),
                      STATPROBE_FIELD(SourceQuery_A2SInfo, MaxPlayers),
                      STATPROBE_FIELD(SourceQuery_A2SInfo, Bots),
                      STATPROBE_FIELD(SourceQuery_A2SInfo, ServerType),
                      STATPROBE_FIELD(SourceQuery_A2SInfo, Environment),
                      STATPROBE_FIELD(SourceQuery_A2SInfo, Visibility),
                      STATPROBE_FIELD(SourceQuery_A2SInfo, VAC),
                      STATPROBE_FIELD(SourceQuery_A2SInfo, Version),
                      STATPROBE_FIELD(SourceQuery_A2SInfo, EDF),
                      STATPROBE_FIELD(SourceQuery_A2SInfo, ExtraData),
                      STATPROBE_OMISSIBLE_FIELD(SourceQuery_A2SInfo, Rules)};
  }
};

// The mod fields of a GoldSrc obsolete information reply whose mod flag is 1.
struct GoldSrc_ModInfo {
  std::string Link;
  std::string DownloadLink;
  int32_t Version = 0;
  int32_t Size = 0;  // in bytes
  uint8_t Type = 0;  // 0: single and multiplayer, 1: multiplayer only
  uint8_t DLL = 0;   // 0: the game's own, 1: its own DLL

  static constexpr auto fields() {
    return std::tuple{STATPROBE_FIELD(GoldSrc_ModInfo, Link),    STATPROBE_FIELD(GoldSrc_ModInfo, DownloadLink),
                      STATPROBE_FIELD(GoldSrc_ModInfo, Version), STATPROBE_FIELD(GoldSrc_ModInfo, Size),
                      STATPROBE_FIELD(GoldSrc_ModInfo, Type),    STATPROBE_FIELD(GoldSrc_ModInfo, DLL)};
  }
};

// The obsolete information reply of a GoldSrc (Half-Life) server, type 'm'.
// A GoldSrc server that sends the standard reply instead is answered with
// SourceQuery_A2SInfo. Byte fields hold the byte as sent.
struct GoldSrc_A2SInfo {
  std::string Address;  // ip:port, as the server names itself
  std::string Name;
  std::string Map;
  std::string Folder;
  std::string Game;
  uint8_t Players = 0;
  uint8_t MaxPlayers = 0;
  uint8_t Protocol = 0;
  uint8_t ServerType = 0;
  uint8_t Environment = 0;
  uint8_t Visibility = 0;
  uint8_t Mod = 0;          // 1: ModInfo was sent
  GoldSrc_ModInfo ModInfo;  // all zero or empty unless Mod is 1
  uint8_t VAC = 0;
  uint8_t Bots = 0;
  // As SourceQuery_A2SInfo's: present only when the run asked for them.
  std::optional<SourceQuery_A2SRules> Rules;

  static constexpr auto fields() {
    return std::tuple{STATPROBE_FIELD(GoldSrc_A2SInfo, Address),    STATPROBE_FIELD(GoldSrc_A2SInfo, Name),
                      STATPROBE_FIELD(GoldSrc_A2SInfo, Map),        STATPROBE_FIELD(GoldSrc_A2SInfo, Folder),
                      STATPROBE_FIELD(GoldSrc_A2SInfo, Game),       STATPROBE_FIELD(GoldSrc_A2SInfo, Players),
                      STATPROBE_FIELD(GoldSrc_A2SInfo, MaxPlayers), STATPROBE_FIELD(GoldSrc_A2SInfo, Protocol),
                      STATPROBE_FIELD(GoldSrc_A2SInfo, ServerType), STATPROBE_FIELD(GoldSrc_A2SInfo, Environment),
                      STATPROBE_FIELD(GoldSrc_A2SInfo, Visibility), STATPROBE_FIELD(GoldSrc_A2SInfo, Mod),
                      STATPROBE_FIELD(GoldSrc_A2SInfo, ModInfo),    STATPROBE_FIELD(GoldSrc_A2SInfo, VAC),
                      STATPROBE_FIELD(GoldSrc_A2SInfo, Bots),
                      STATPROBE_OMISSIBLE_FIELD(GoldSrc_A2SInfo, Rules)};
  }
};

// One \key\value pair of a Quake 3 family server's info string.
struct Quake3_InfoPair {
  std::string Key;
  std::string Value;

  static constexpr auto fields() {
    return std::tuple{STATPROBE_FIELD(Quake3_InfoPair, Key), STATPROBE_FIELD(Quake3_InfoPair, Value)};
  }
};

// One player line of a Quake 3 family status reply; bots are players too.
struct Quake3_Player {
  int64_t Score = 0;
  int64_t Ping = 0;   // in milliseconds; 999 for a player still connecting
  std::string Name;   // as sent, colour codes included

  static constexpr auto fields() {
    return std::tuple{STATPROBE_FIELD(Quake3_Player, Score), STATPROBE_FIELD(Quake3_Player, Ping),
                      STATPROBE_FIELD(Quake3_Player, Name)};
  }
};

// The status reply of a Quake 3 family server (getstatus): its info string
// in the server's order, without the challenge it echoed, and its player
// lines. Both are lists in every answer, maybe empty.
struct Quake3Raw {
  std::optional<std::vector<Quake3_InfoPair>> Info;
  std::optional<std::vector<Quake3_Player>> Players;

  static constexpr auto fields() {
    return std::tuple{STATPROBE_FIELD(Quake3Raw, Info), STATPROBE_FIELD(Quake3Raw, Players)};
  }
};

// The reply of a Mumble server to the ping that clients list servers with:
// its version, as text and in its parts, its users, the room for more and
// the bandwidth it allows each client.
struct MumbleRaw {
  std::string Version;  // MAJOR.MINOR.PATCH, such as 1.3.4
  uint16_t Major = 0;
  uint8_t Minor = 0;
  uint8_t Patch = 0;
  uint32_t Users = 0;
  uint32_t MaxUsers = 0;
  uint32_t Bandwidth = 0;  // in bit/s

  static constexpr auto fields() {
    return std::tuple{STATPROBE_FIELD(MumbleRaw, Version),  STATPROBE_FIELD(MumbleRaw, Major),
                      STATPROBE_FIELD(MumbleRaw, Minor),    STATPROBE_FIELD(MumbleRaw, Patch),
                      STATPROBE_FIELD(MumbleRaw, Users),    STATPROBE_FIELD(MumbleRaw, MaxUsers),
                      STATPROBE_FIELD(MumbleRaw, Bandwidth)};
  }
};

// One key and its value, in the server's order: of a FiveM server's info
// string, of its variables, of its dynamic document. A value that the
// server sent as a JSON number, boolean or container is its JSON text.
struct FiveM_Pair {
  std::string Key;
  std::string Value;

  static constexpr auto fields() { return std::tuple{STATPROBE_FIELD(FiveM_Pair, Key), STATPROBE_FIELD(FiveM_Pair, Value)}; }
};

// One player of a FiveM server's players document.
struct FiveM_Player {
  int64_t ID = 0;     // the server's number of the player's connection
  std::string Name;   // as sent, colour codes included
  int64_t Ping = 0;   // in milliseconds
  std::optional<std::vector<std::string>> Identifiers;  // "license:…", "steam:…", …; null when none were sent

  static constexpr auto fields() {
    return std::tuple{STATPROBE_FIELD(FiveM_Player, ID), STATPROBE_FIELD(FiveM_Player, Name),
                      STATPROBE_FIELD(FiveM_Player, Ping), STATPROBE_FIELD(FiveM_Player, Identifiers)};
  }
};

// What a FiveM or RedM (Cfx.re) server says of itself: its getinfo reply
// over UDP, always, and what its HTTP documents on the same port add when
// they answered within the time limits. A part whose document did not
// answer is empty, 0 or null.
struct FiveMRaw {
  // The getinfo reply's info string in the server's order, without the
  // challenge it echoed.
  std::optional<std::vector<FiveM_Pair>> Info;
  // /info.json: the server's version text (such as "FXServer-master SERVER
  // v1.0.0.7290 linux"), its version number, its variables in order and the
  // names of its resources. The icon is left out.
  std::string Server;
  int64_t Version = 0;
  std::optional<std::vector<FiveM_Pair>> Vars;
  std::optional<std::vector<std::string>> Resources;
  // /players.json, in the server's order.
  std::optional<std::vector<FiveM_Player>> Players;
  // /dynamic.json's members in order.
  std::optional<std::vector<FiveM_Pair>> Dynamic;

  static constexpr auto fields() {
    return std::tuple{STATPROBE_FIELD(FiveMRaw, Info),      STATPROBE_FIELD(FiveMRaw, Server),
                      STATPROBE_FIELD(FiveMRaw, Version),   STATPROBE_FIELD(FiveMRaw, Vars),
                      STATPROBE_FIELD(FiveMRaw, Resources), STATPROBE_FIELD(FiveMRaw, Players),
                      STATPROBE_FIELD(FiveMRaw, Dynamic)};
  }
};

// The protocol's own answer, or nothing (written null).
// One alternative per protocol, whatever the options of the run.
using RawRecord = std::variant<std::monostate, MinecraftTCPRaw, MinecraftUDPRaw, SourceQuery_A2SInfo, GoldSrc_A2SInfo,
                               MinecraftBedrockRaw, MinecraftLegacyRaw, Quake3Raw, MumbleRaw, FiveMRaw>;

struct Response {
  std::string Name;
  PlayersResponse Players;
  RawRecord Raw;

  // No member of the report: the game's or server's version text as the
  // protocol's answer names it (minecraft_tcp Version.Name; minecraft_udp,
  // source, minecraft_bedrock, minecraft_legacy and mumble Version, quake3's
  // "version" key, fivem's Server), a view into
  // Raw; none when the answer names none (goldsrc's obsolete reply, the
  // legacy ping before 1.4, an empty text, no Raw).
  std::optional<std::string_view> Version() const;

  static constexpr auto fields() {
    return std::tuple{STATPROBE_FIELD(Response, Name), STATPROBE_FIELD(Response, Players),
                      STATPROBE_FIELD(Response, Raw)};
  }
};

}  // namespace statprobe
