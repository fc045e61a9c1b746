// RtpPayloadTest.cpp
// MIDI in RTP packets: what the writer sends for timed messages, and what the reader plays from packets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/RtpPayload.h"
#include "RtpBytes.h"

// ---------------------------------------------------------------------------------------------
// declarations
// ---------------------------------------------------------------------------------------------

namespace {

// Goes both into the writer under test and into the headers that Rtp builds, so that written and
// expected packets can be compared byte for byte, header included.
constexpr uint32_t kSsrc = 0x11223344;

// An RTP MIDI packet of ours: the header for `sequence` and `timestamp`, then `section` (the
// command section header and what follows it, as readable bytes).
RtpTestBytes Rtp(uint16_t sequence, uint32_t timestamp, const std::string& section);
// The time is absolute, in the same units as an RTP timestamp. Tables give absolute times here,
// and delta times show up only in the packet bytes.
RtpMidiMessage At(uint32_t time, const std::string& bytes) { return {time, Hex(bytes)}; }
std::vector<std::string> HexAll(const std::vector<RtpMidiBytes>& packets);
// The caller owns the reader, so it can ask for the counts after the packets have gone in.
std::vector<RtpMidiMessage> ReadAll(const std::vector<RtpTestBytes>& packets, RtpPayloadReader& reader);

}  // namespace

// Stays outside the unnamed namespace: GoogleTest finds a printer by argument-dependent lookup,
// which would not look in there. Without it a failed comparison would not show times and hex.
void PrintTo(const RtpMidiMessage& m, std::ostream* os) { *os << "{" << m.time << ": " << ToHex(m.bytes) << "}"; }

// ---------------------------------------------------------------------------------------------
// implementation
// ---------------------------------------------------------------------------------------------

namespace {

// Builds the fixed 12-byte RTP header by hand, not with the engine's code, so that the writer and
// the reader are each checked against independent bytes. 0x80 is version 2 with no padding, and
// 0xE1 is the marker bit over payload type 0x61.
RtpTestBytes Rtp(uint16_t sequence, uint32_t timestamp, const std::string& section) {
  // The marker bit set: the command section is not empty.
  RtpTestBytes b = {0x80, 0xE1, uint8_t(sequence >> 8), uint8_t(sequence)};
  // Both words go out high byte first, timestamp before SSRC: a timestamp of 1000 becomes 00 00 03
  // E8.
  for (uint32_t v : {timestamp, kSsrc})
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(uint8_t(v >> shift));
  // The section is taken as written, its length byte included. Nothing is computed or checked, so
  // a case can state a length that does not match its commands.
  const RtpTestBytes rest = Hex(section);
  b.insert(b.end(), rest.begin(), rest.end());
  return b;
}

// One string for each packet, so a comparison also catches a command that landed in the wrong
// packet, and a failure prints readable hex.
std::vector<std::string> HexAll(const std::vector<RtpMidiBytes>& packets) {
  std::vector<std::string> out;
  for (const RtpMidiBytes& p : packets) out.push_back(ToHex(p));
  return out;
}

// What Feed returns is ignored, because some cases hand in packets that must be turned away; the
// counts show those. One reader takes all packets in order, since segments and sequence gaps reach
// across packets.
std::vector<RtpMidiMessage> ReadAll(const std::vector<RtpTestBytes>& packets, RtpPayloadReader& reader) {
  std::vector<RtpMidiMessage> out;
  for (const RtpTestBytes& p : packets) reader.Feed(p.data(), p.size(), out);
  return out;
}

}  // namespace

TEST(RtpPayloadWriter, PacksTimedMessagesIntoCommandSections) {
  struct Case {
    const char* what;
    std::vector<RtpMidiMessage> messages;
    // The limit is on the command list alone, without its one or two length bytes. With 16, two
    // joined notes take 7 bytes; a delta time and a 10-byte message would make 18, so that message
    // opens the next packet.
    size_t maxCommands;
    std::vector<RtpTestBytes> packets;
  };
  const size_t kWide = RtpPayloadWriter::kMaxCommands;
  // A list of up to 15 bytes has its length in one byte; beyond that the length takes two bytes,
  // the first with its top bit set. Five notes and four zero deltas are 19 bytes, hence 80 13. A
  // distance of 200 is written in groups of seven bits: 1 * 128 + 72, hence 81 48.
  const Case kCases[] = {
      {"a note on alone has no delta time and a one-byte header", {At(1000, "90 3C 40")}, kWide,
       {Rtp(7, 1000, "03 | 90 3C 40")}},
      {"messages at one time carry a zero delta", {At(1000, "90 3C 40"), At(1000, "90 40 40")}, kWide,
       {Rtp(7, 1000, "07 | 90 3C 40 | 00 | 90 40 40")}},
      {"a later message carries its distance as a delta time",
       {At(1000, "90 3C 40"), At(1200, "80 3C 40"), At(1201, "C0 05")}, kWide,
       {Rtp(7, 1000, "0B | 90 3C 40 | 81 48 | 80 3C 40 | 01 | C0 05")}},
      {"a time earlier than the one before counts as the same", {At(1000, "90 3C 40"), At(900, "80 3C 40")}, kWide,
       {Rtp(7, 1000, "07 | 90 3C 40 | 00 | 80 3C 40")}},
      {"every message brings its status: no running status",
       {At(0, "90 3C 40"), At(0, "90 3E 40"), At(0, "90 40 40"), At(0, "90 41 40"), At(0, "90 43 40")}, kWide,
       {Rtp(7, 0, "80 13 | 90 3C 40 00 90 3E 40 00 90 40 40 00 90 41 40 00 90 43 40")}},
      {"what is not one whole message is left out",
       {At(0, "90 3C"), At(0, "3C 40 00"), At(0, "F0 01 02"), At(0, "F4"), At(0, "90 3C 80"), At(0, "B0 07 64")}, kWide,
       {Rtp(7, 0, "03 | B0 07 64")}},
      {"system exclusive, real-time and system common messages travel whole",
       {At(0, "F0 7E 7F 06 01 F7"), At(0, "F8"), At(0, "F2 01 02")}, kWide,
       {Rtp(7, 0, "0C | F0 7E 7F 06 01 F7 | 00 F8 | 00 F2 01 02")}},
      {"a message that does not fit the room left opens the next packet",
       {At(0, "90 3C 40"), At(0, "90 3E 40"), At(5, "F0 01 02 03 04 05 06 07 08 F7")}, 16,
       {Rtp(7, 0, "07 | 90 3C 40 00 90 3E 40"), Rtp(8, 5, "0A | F0 01 02 03 04 05 06 07 08 F7")}},
      {"a system exclusive message longer than a packet goes in segments",
       {At(1000, "F0 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14 15 16 17 18 19 1A 1B 1C 1D 1E F7"),
        At(1000, "90 3C 40")},
       16,
       {Rtp(7, 1000, "80 10 | F0 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E F0"),
        Rtp(8, 1000, "80 10 | F7 0F 10 11 12 13 14 15 16 17 18 19 1A 1B 1C F0"),
        Rtp(9, 1000, "08 | F7 1D 1E F7 | 00 90 3C 40")}},
      {"nothing to send is no packet", {}, kWide, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // A new writer for each case, so the numbering starts at 7 again and nothing carries over.
    RtpPayloadWriter writer(kSsrc, 7, c.maxCommands);
    std::vector<RtpMidiBytes> expect(c.packets.begin(), c.packets.end());
    // No journal is passed, so the expected packets end with their command list.
    EXPECT_EQ(HexAll(writer.Write(c.messages, nullptr)), HexAll(expect));
    // The number moves on by one for each packet, not for each message: three segments packets
    // leave it at 10, and an empty message list leaves it at 7.
    EXPECT_EQ(writer.nextSequence(), 7 + c.packets.size());
  }
}

TEST(RtpPayloadReader, PlaysWhatEachCommandSectionCarries) {
  struct Case {
    const char* what;
    std::vector<RtpTestBytes> packets;
    std::vector<RtpMidiMessage> expect;
    // Counts whole packets turned away. A message abandoned inside an accepted packet, such as a
    // cancelled system exclusive, leaves it at 0.
    uint64_t dropped = 0;
    // Counts the sequence numbers skipped: 1 followed by 4 is a loss of 2, while 0xFFFF followed
    // by 0 is none.
    uint64_t lost = 0;
  };
  // Delta times add up: 0A after 1000 gives 1010, then 81 48, which is 200, gives 1210. In the
  // header byte 24, the bit 20 is Z and the 4 is the length. A real-time byte inside a system
  // exclusive message comes out first, since the message around it is complete only at its F7.
  const Case kCases[] = {
      {"a note on alone", {Rtp(1, 1000, "03 90 3C 40")}, {At(1000, "90 3C 40")}},
      {"running status carries the status to the next command", {Rtp(1, 1000, "06 90 3C 40 00 3E 40")},
       {At(1000, "90 3C 40"), At(1000, "90 3E 40")}},
      {"delta times add up from the timestamp", {Rtp(1, 1000, "0C 90 3C 40 0A 80 3C 40 81 48 90 3C 40")},
       {At(1000, "90 3C 40"), At(1010, "80 3C 40"), At(1210, "90 3C 40")}},
      {"with Z the first command has a delta time too", {Rtp(1, 1000, "24 05 90 3C 40")}, {At(1005, "90 3C 40")}},
      {"a two-byte length may be used for a short list", {Rtp(1, 1000, "80 03 90 3C 40")}, {At(1000, "90 3C 40")}},
      {"a real-time byte leaves running status alone", {Rtp(1, 0, "08 90 3C 40 00 F8 00 3E 40")},
       {At(0, "90 3C 40"), At(0, "F8"), At(0, "90 3E 40")}},
      {"system common ends running status, so what runs on it is not played",
       {Rtp(1, 0, "0A 90 3C 40 00 F2 01 02 00 3E 40")}, {At(0, "90 3C 40"), At(0, "F2 01 02")}},
      {"a status byte where data is due ends the packet there", {Rtp(1, 0, "07 90 3C 40 00 90 3C 90")},
       {At(0, "90 3C 40")}},
      {"a data byte with no status to run on is not played", {Rtp(1, 0, "03 3C 40 00")}, {}},
      {"a delta time that never ends is not read past the list", {Rtp(1, 0, "05 90 3C 40 81 81")},
       {At(0, "90 3C 40")}},
      {"a whole system exclusive message, with a real-time byte inside played on its own",
       {Rtp(1, 0, "05 F0 7E F8 01 F7")}, {At(0, "F8"), At(0, "F0 7E 01 F7")}},
      {"segments over three packets make one message at its last part",
       {Rtp(1, 1000, "04 F0 01 02 F0"), Rtp(2, 1010, "04 F7 03 04 F0"), Rtp(3, 1020, "03 F7 05 F7")},
       {At(1020, "F0 01 02 03 04 05 F7")}},
      {"segments may share a packet", {Rtp(1, 0, "07 F0 01 F0 00 F7 02 F7")}, {At(0, "F0 01 02 F7")}},
      {"a cancelled message is dropped, and its later parts with it",
       {Rtp(1, 0, "03 F0 01 F0"), Rtp(2, 0, "03 F7 02 F4"), Rtp(3, 0, "07 F7 03 F7 00 90 3C 40")},
       {At(0, "90 3C 40")}},
      {"a message cut by a lost packet is dropped", {Rtp(1, 0, "03 F0 01 F0"), Rtp(3, 0, "03 F7 02 F7")}, {}, 0, 1},
      {"a new start drops the message left unfinished", {Rtp(1, 0, "03 F0 01 F0"), Rtp(2, 0, "03 F0 02 F7")},
       {At(0, "F0 02 F7")}},
      {"a part that never ends is not played", {Rtp(1, 0, "03 F0 01 02")}, {}},
      {"another status inside a part ends the packet", {Rtp(1, 0, "07 F0 01 90 3C 40 F7 00")}, {}},
      {"late and duplicate packets are dropped",
       {Rtp(5, 0, "03 90 3C 40"), Rtp(5, 0, "03 90 3D 40"), Rtp(4, 0, "03 90 3E 40")}, {At(0, "90 3C 40")}, 2},
      {"sequence numbers wrap without a loss", {Rtp(0xFFFF, 0, "03 90 3C 40"), Rtp(0, 0, "03 80 3C 40")},
       {At(0, "90 3C 40"), At(0, "80 3C 40")}},
      {"a loss without a journal releases the held notes and pedals",
       {Rtp(1, 1000, "07 90 3C 40 00 B0 40 7F"), Rtp(4, 1100, "03 90 3E 40")},
       {At(1000, "90 3C 40"), At(1000, "B0 40 7F"), At(1100, "80 3C 40"), At(1100, "B0 40 00"), At(1100, "90 3E 40")},
       0, 2},
      {"RTP version 1 is dropped", {{0x40, 0x61, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0x03, 0x90, 0x3C, 0x40}}, {}, 1},
      {"another payload type is dropped", {{0x80, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0x03, 0x90, 0x3C, 0x40}}, {}, 1},
      {"a command list longer than the packet is dropped", {Rtp(1, 0, "04 90 3C 40")}, {}, 1},
      {"a two-byte length cut after its first byte is dropped", {Rtp(1, 0, "80")}, {}, 1},
      {"a header alone is dropped", {Rtp(1, 0, "")}, {}, 1},
      {"padding is taken off the end",
       {{0xA0, 0x61, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0x03, 0x90, 0x3C, 0x40, 0x00, 0x02}}, {At(0, "90 3C 40")}},
      {"padding longer than the packet is dropped", {{0xA0, 0x61, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0x03, 0x90, 0x3C, 0x40, 0xFF}},
       {}, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    RtpPayloadReader reader;
    // Has to come before the two count checks, which look at the reader after it has taken the
    // case's packets.
    EXPECT_EQ(ReadAll(c.packets, reader), c.expect);
    EXPECT_EQ(reader.counts().dropped, c.dropped);
    EXPECT_EQ(reader.counts().lost, c.lost);
  }
}

// Whatever the writer sends, the reader plays back: the same messages at the same times, in any
// packet size, a long system exclusive message in as many segments as it takes.
TEST(RtpPayload, WhatTheWriterSendsTheReaderPlaysBack) {
  RtpMidiBytes longSysex = {0xF0};
  // The remainder keeps each byte below 0x80. A higher value would be a status byte and would
  // break the message off.
  for (int i = 0; i < 5000; ++i) longSysex.push_back(uint8_t(i % 128));
  longSysex.push_back(0xF7);
  // Times never go backwards, because the writer would move an earlier one up to its predecessor.
  // The step from 90000 to 0x7FFFFFF0 is more than the 28 bits a delta time can carry, and the
  // next one crosses the top bit of the timestamp.
  const std::vector<RtpMidiMessage> messages = {
      At(100, "90 3C 40"), At(100, "B0 40 7F"),  {150, longSysex}, At(150, "F8"),
      At(90000, "80 3C 40"), At(0x7FFFFFF0, "C0 05"), At(0x80000010, "F0 01 F7"), At(0x80000010, "E0 00 40"),
  };
  for (size_t maxCommands : {size_t(16), size_t(100), RtpPayloadWriter::kMaxCommands}) {
    SCOPED_TRACE(maxCommands);
    // Numbering starts 16 short of the wrap. At a limit of 16 the 5002-byte message alone takes
    // more than 300 packets, so the sequence passes 0xFFFF on the way.
    RtpPayloadWriter writer(kSsrc, 0xFFF0, maxCommands);
    // Starts at the same sequence number as the writer it is handed to.
    RtpJournalSender journal(0xFFF0);
    const std::vector<RtpMidiBytes> packets = writer.Write(messages, &journal);
    RtpPayloadReader reader;
    std::vector<RtpMidiMessage> played;
    for (const RtpMidiBytes& p : packets) {
      // 12 bytes of RTP header, 2 of list length, the list itself, and 200 of room for what
      // follows it when a journal is in use.
      EXPECT_LE(p.size(), 12 + 2 + maxCommands + 200) << "a packet's command list stays inside its limit";
      EXPECT_TRUE(reader.Feed(p.data(), p.size(), played));
    }
    EXPECT_EQ(played, messages);
    EXPECT_EQ(reader.counts().lost, 0u);
    EXPECT_EQ(reader.counts().packets, packets.size());
    // The cast wraps the sum to 16 bits as the sequence number does: 17 packets from 0xFFF0 would
    // end at 0.
    EXPECT_EQ(reader.highestSequence(), std::optional<uint16_t>(uint16_t(0xFFF0 + packets.size() - 1)));
  }
}
