// SPDX-License-Identifier: MIT
#include "internal/packet.h"

#include <gtest/gtest.h>

#include "support/hex.h"

namespace statprobe::internal {
namespace {

using testing::hex;
using testing::sameBytes;

// Pins down how a byte buffer is read at a cursor and written at its end, with hex text as input.
// A fixed-width read that doesn't fit yields zero, leaves the cursor in place and raises an
// invalid flag. Later reads and even Clear leave that flag up, so a caller can read a run of
// fields and check once afterwards. Writes append without moving the cursor, so what was written
// can be read back from the start.
Packet packetOf(std::string_view fixture) { return Packet(hex(fixture)); }

TEST(PacketReads, ShortReadYieldsZeroConsumesNothingAndStaysInvalid) {
  Packet packet = packetOf("2A");
  EXPECT_EQ(packet.ReadU16be(), 0);
  EXPECT_TRUE(packet.IsInvalid());
  EXPECT_EQ(packet.Position(), 0);
  EXPECT_EQ(packet.ReadU8(), 0x2A);  // a read that fits still works
  EXPECT_EQ(packet.Position(), 1);
  EXPECT_TRUE(packet.ReachedEnd());
  EXPECT_TRUE(packet.IsInvalid());
}

TEST(PacketReads, FourByteReadWithThreeLeftTakesNone) {
  Packet packet = packetOf("01 02 03");
  EXPECT_EQ(packet.ReadU32be(), 0u);
  EXPECT_EQ(packet.Position(), 0);
  EXPECT_FLOAT_EQ(packet.ReadF32le(), 0.0f);
  EXPECT_EQ(packet.ReadU64le(), 0u);
  EXPECT_TRUE(packet.IsInvalid());
}

TEST(PacketReads, FixedWidthValuesInBothOrders) {
  Packet big = packetOf("63 DD  FF FF FF FE  FF  01 02 03 04 05 06 07 08  3F 80 00 00");
  EXPECT_EQ(big.ReadU16be(), 25565);
  EXPECT_EQ(big.ReadI32be(), -2);
  EXPECT_EQ(big.ReadI8(), -1);
  EXPECT_EQ(big.ReadU64be(), 0x0102030405060708u);
  EXPECT_FLOAT_EQ(big.ReadF32be(), 1.0f);
  EXPECT_FALSE(big.IsInvalid());

  // The same values with their bytes reversed; FE FF FF FF is read unsigned here, so the bits of
  // -2 come out as 4294967294.
  Packet little = packetOf("DD 63  FE FF FF FF  08 07 06 05 04 03 02 01  00 00 80 3F");
  EXPECT_EQ(little.ReadU16le(), 25565);
  EXPECT_EQ(little.ReadU32le(), 0xFFFFFFFEu);
  EXPECT_EQ(little.ReadU64le(), 0x0102030405060708u);
  EXPECT_FLOAT_EQ(little.ReadF32le(), 1.0f);
  EXPECT_FALSE(little.IsInvalid());
}

struct VarintCase {
  const char* bytes;
  int64_t value;
  int64_t position;
  bool invalid;
};
// gtest finds this by argument-dependent lookup and shows a failed case as its hex text instead of
// dumping the struct's bytes.
void PrintTo(const VarintCase& c, std::ostream* os) { *os << c.bytes; }

class PacketVarint : public ::testing::TestWithParam<VarintCase> {};

TEST_P(PacketVarint, Reads) {
  Packet packet = packetOf(GetParam().bytes);
  EXPECT_EQ(packet.ReadVarint(), GetParam().value);
  EXPECT_EQ(packet.Position(), GetParam().position);
  EXPECT_EQ(packet.IsInvalid(), GetParam().invalid);
}

// A byte adds seven bits, the lowest group first, and its top bit says that more follow: AC 02 is
// 0x2C + (2 << 7) = 44 + 256 = 300. Six bytes give at most 42 bits, hence (1 << 42) - 1. Input
// that ends too early keeps what was gathered, 127 for FF, and sets the flag.
INSTANTIATE_TEST_SUITE_P(Cases, PacketVarint,
                         ::testing::Values(VarintCase{"00", 0, 1, false}, VarintCase{"7F", 127, 1, false},
                                           VarintCase{"AC 02", 300, 2, false},
                                           VarintCase{"DD C7 01", 25565, 3, false},
                                           // not sign-extended from 32 bits
                                           VarintCase{"FF FF FF FF 0F", 4294967295, 5, false},
                                           // the sixth byte ends it, the seventh is left
                                           VarintCase{"80 80 80 80 80 80 01", 0, 6, false},
                                           VarintCase{"FF FF FF FF FF 7F", (int64_t{1} << 42) - 1, 6, false},
                                           VarintCase{"FF", 127, 1, true}, VarintCase{"", 0, 0, true}));

TEST(PacketReads, StringsStopAtZeroOrAtTheEnd) {
  Packet packet = packetOf("61 62 63 00 64 65 66 00");
  EXPECT_EQ(packet.ReadString(), "abc");
  EXPECT_EQ(packet.Position(), 4);
  EXPECT_EQ(packet.ReadString(), "def");
  EXPECT_EQ(packet.Position(), 8);
  // Nothing is left, not even a terminator, so this empty string is a failed read; the lone 00
  // further down is a valid one.
  EXPECT_EQ(packet.ReadString(), "");
  EXPECT_TRUE(packet.IsInvalid());

  Packet unterminated = packetOf("61 62 63");
  EXPECT_EQ(unterminated.ReadString(), "abc");
  EXPECT_FALSE(unterminated.IsInvalid());
  EXPECT_EQ(unterminated.Position(), 4);  // one past the end
  EXPECT_EQ(unterminated.ReadU8(), 0);
  EXPECT_TRUE(unterminated.IsInvalid());

  Packet empty = packetOf("00");
  EXPECT_EQ(empty.ReadString(), "");
  EXPECT_FALSE(empty.IsInvalid());
  EXPECT_EQ(empty.Position(), 1);
}

TEST(PacketReads, RestAndForward) {
  Packet packet = packetOf("01 02 03 04 05");
  packet.Forward(2);
  // 2 - 4 would be -2; the cursor stops at 0.
  packet.Forward(-4);
  EXPECT_EQ(packet.Position(), 0);
  packet.Forward(3);
  EXPECT_TRUE(sameBytes(hex("04 05"), packet.ReadRest()));
  EXPECT_TRUE(packet.ReachedEnd());
  EXPECT_FALSE(packet.IsInvalid());
  EXPECT_TRUE(packet.ReadRest().empty());
  EXPECT_TRUE(packet.IsInvalid());

  Packet far = packetOf("01 02 03 04 05");
  // The cursor isn't held at the length: it stands at 10 in a buffer of 5 bytes, and a read from
  // there has to fail rather than touch memory past the end.
  far.Forward(10);
  EXPECT_EQ(far.Position(), 10);
  EXPECT_EQ(far.ReadU8(), 0);
  EXPECT_TRUE(far.IsInvalid());
  EXPECT_TRUE(sameBytes(hex("01 02 03 04 05"), far.GetBuffer()));  // reads never change the buffer
}

TEST(PacketReads, ExpectedBytesAreReadWhateverTheySay) {
  Packet packet = packetOf("FE FD 09 01 02");
  EXPECT_TRUE(packet.Expect(hex("FE FD")));
  EXPECT_EQ(packet.Position(), 2);
  EXPECT_FALSE(packet.Expect(hex("0A")));  // other bytes: read all the same, still valid
  EXPECT_EQ(packet.Position(), 3);
  EXPECT_FALSE(packet.IsInvalid());
  EXPECT_FALSE(packet.Expect(hex("01 02 03")));  // too few: nothing read, invalid
  EXPECT_EQ(packet.Position(), 3);
  EXPECT_TRUE(packet.IsInvalid());
  // The result tells just whether the bytes match. The flag from the short attempt stays up, so
  // true here doesn't mean that the packet is valid.
  EXPECT_TRUE(packet.Expect(hex("01 02")));
  EXPECT_TRUE(packet.ReachedEnd());
}

TEST(PacketState, ClearKeepsTheInvalidFlag) {
  // One byte, of which the next line asks four: that raises the flag Clear must keep.
  Packet packet = packetOf("01");
  (void)packet.ReadU32le();
  packet.Clear();
  EXPECT_EQ(packet.Length(), 0);
  EXPECT_EQ(packet.Position(), 0);
  EXPECT_TRUE(packet.IsInvalid());
  packet.WriteU16le(25565);
  EXPECT_TRUE(sameBytes(hex("DD 63"), packet.GetBuffer()));
}

TEST(PacketWrites, AppendInOrder) {
  Packet big;
  big.WriteU16be(25565);
  big.WriteI32be(-1);
  big.WriteU8(7);
  // The string goes out as its bytes alone, without terminator or length: FE follows 63 directly
  // in the expected bytes.
  big.WriteString("abc");
  big.WriteRaw(hex("FE FD"));
  for (const int64_t value : {0, 127, 128, 300, 25565}) big.WriteVarint(value);
  EXPECT_TRUE(sameBytes(hex("63 DD FF FF FF FF 07 61 62 63 FE FD 00 7F 80 01 AC 02 DD C7 01"), big.GetBuffer()));

  Packet little;
  little.WriteU16le(25565);
  little.WriteI32le(0x01020304);
  EXPECT_TRUE(sameBytes(hex("DD 63 04 03 02 01"), little.GetBuffer()));
}

TEST(PacketWrites, SixtyFourBitsInBothOrders) {
  Packet packet;
  packet.WriteU64be(0x0102030405060708u);
  packet.WriteU64le(0x0102030405060708u);
  EXPECT_TRUE(sameBytes(hex("01 02 03 04 05 06 07 08  08 07 06 05 04 03 02 01"), packet.GetBuffer()));
  // The two halves mirror each other, so the reads agree whichever argument the compiler evaluates
  // first. With the little-endian read first, both would give 0x0807060504030201.
  EXPECT_EQ(packet.ReadU64be(), packet.ReadU64le());
}

}  // namespace
}  // namespace statprobe::internal
