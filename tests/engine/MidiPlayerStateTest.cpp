// MidiPlayerStateTest.cpp
// What a forwarding end keeps of the player's set-up, and what it sends first to a peer connected again.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "engine/MidiPlayerState.h"

// ---------------------------------------------------------------------------------------------
// declarations
// ---------------------------------------------------------------------------------------------

namespace {

using Bytes = std::vector<unsigned char>;

// A short message from its bytes, status first.
constexpr uint32_t Msg(uint32_t status, uint32_t data1, uint32_t data2 = 0) {
  // The status sits in the low byte, then the data bytes upwards: Msg(0xB0, 7, 100) is 0x6407B0. A
  // two-byte message leaves data2 at 0.
  return status | data1 << 8 | data2 << 16;
}

std::string Hex(const Bytes& bytes);

struct ReplayCase {
  const char* what;
  std::vector<uint32_t> played;   // what the player played, fed to Track
  // Wire bytes, not packed words, so a program change takes two bytes here and a controller three.
  Bytes replay;                   // what goes first to the next peer, in order
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// implementation
// ---------------------------------------------------------------------------------------------

namespace {

// The test compares text instead of vectors so that a failure shows the bytes as they are usually
// written, for example "B0 07 50 ".
std::string Hex(const Bytes& bytes) {
  std::string text;
  // Two digits, the space and the terminating zero; an unsigned char needs no more than two hex
  // digits.
  char word[4];
  for (unsigned char b : bytes) {
    std::snprintf(word, sizeof word, "%02X ", b);
    text += word;
  }
  return text;
}

// The replay has an order of its own, whatever was played first: for each channel the bank select,
// the program, the controllers by number, pitch bend, pressure and then the pedals. A synth
// applies a bank select at the next program change, so a bank sent after the program would leave
// the old sound in place. In the case of the full set-up the pedal is played first and comes out
// last.
const ReplayCase kReplayCases[] = {
    {"nothing played, nothing replayed", {}, {}},
    {"notes are never replayed, held or not",
     {Msg(0x90, 60, 100), Msg(0x91, 62, 100), Msg(0x80, 60, 0), Msg(0xA1, 62, 30)}, {}},
    {"a program change is replayed", {Msg(0xC3, 12)}, {0xC3, 12}},
    {"the last program wins", {Msg(0xC0, 12), Msg(0xC0, 40)}, {0xC0, 40}},
    {"bank select goes before its program, most significant byte first",
     {Msg(0xC0, 5), Msg(0xB0, 32, 2), Msg(0xB0, 0, 1)}, {0xB0, 0, 1, 0xB0, 32, 2, 0xC0, 5}},
    {"a controller that holds a value is replayed at its last value",
     {Msg(0xB0, 7, 100), Msg(0xB0, 7, 80)}, {0xB0, 7, 80}},
    {"controllers go by number",
     {Msg(0xB0, 91, 40), Msg(0xB0, 10, 64), Msg(0xB0, 7, 100), Msg(0xB0, 1, 20)},
     {0xB0, 1, 20, 0xB0, 7, 100, 0xB0, 10, 64, 0xB0, 91, 40}},
    {"a controller at 0 is replayed: the synth may rest elsewhere", {Msg(0xB0, 7, 0)}, {0xB0, 7, 0}},
    {"pitch bend is replayed with both its bytes", {Msg(0xE4, 0x12, 0x50)}, {0xE4, 0x12, 0x50}},
    {"channel pressure is replayed", {Msg(0xD2, 77)}, {0xD2, 77}},
    {"a pedal that is down is replayed", {Msg(0xB0, 64, 127)}, {0xB0, 64, 127}},
    {"a half-pressed pedal is replayed as it is", {Msg(0xB0, 64, 30)}, {0xB0, 64, 30}},
    {"a pedal that went up is not", {Msg(0xB0, 64, 127), Msg(0xB0, 64, 0)}, {}},
    {"sostenuto and soft pedals are replayed too",
     {Msg(0xB0, 67, 127), Msg(0xB0, 66, 127)}, {0xB0, 66, 127, 0xB0, 67, 127}},
    {"one channel's set-up in full: sound, controllers, bend, pressure, then pedals",
     {Msg(0xB0, 64, 127), Msg(0xD0, 5), Msg(0xE0, 0, 0x30), Msg(0xB0, 11, 90), Msg(0xC0, 8), Msg(0xB0, 0, 3)},
     {0xB0, 0, 3, 0xC0, 8, 0xB0, 11, 90, 0xE0, 0, 0x30, 0xD0, 5, 0xB0, 64, 127}},
    {"channels go in order, each whole",
     {Msg(0xC5, 1), Msg(0xB2, 64, 127), Msg(0xC0, 2)}, {0xC0, 2, 0xB2, 64, 127, 0xC5, 1}},
    {"one-shot controllers are not replayed",
     {Msg(0xB0, 120, 0), Msg(0xB0, 122, 0), Msg(0xB0, 123, 0), Msg(0xB0, 124, 0), Msg(0xB0, 126, 1),
      Msg(0xB0, 127, 0)},
     {}},
    {"data entry and the parameter numbers it acts on are not replayed",
     {Msg(0xB0, 101, 0), Msg(0xB0, 100, 0), Msg(0xB0, 6, 12), Msg(0xB0, 38, 0), Msg(0xB0, 96, 0),
      Msg(0xB0, 97, 0), Msg(0xB0, 98, 1), Msg(0xB0, 99, 2)},
     {}},
    {"reset all controllers forgets the channel's controllers, bend, pressure and pedals, not its sound",
     {Msg(0xB0, 0, 1), Msg(0xC0, 4), Msg(0xB0, 7, 90), Msg(0xB0, 64, 127), Msg(0xE0, 0, 0x50), Msg(0xD0, 9),
      Msg(0xB1, 7, 50), Msg(0xB0, 121, 0)},
     {0xB0, 0, 1, 0xC0, 4, 0xB1, 7, 50}},
    {"what comes after a reset is kept again", {Msg(0xB0, 7, 90), Msg(0xB0, 121, 0), Msg(0xB0, 7, 20)}, {0xB0, 7, 20}},
    {"system messages are not kept", {Msg(0xF8, 0), Msg(0xF2, 1, 2), Msg(0xF3, 4)}, {}},
};

// The reset case shows what controller 121 clears: channel 0 loses controller 7, the pedal, the
// bend and the pressure but keeps its bank and program, and controller 7 of channel 1 is
// untouched. A pedal at 0 drops out of the state, while an ordinary controller at 0 stays in it.
TEST(PlayerState, ReplaySetsUpWhatThePlayerSetUpInItsOrderAndNoNotes) {
  for (const ReplayCase& c : kReplayCases) {
    SCOPED_TRACE(c.what);
    // A new state for each case, so nothing tracked earlier can show up in the replay.
    MidiPlayerState state;
    for (uint32_t m : c.played) state.Track(m);
    // Empty has to mean that there is nothing to replay, not that nothing was played: after notes
    // only, or a pedal pressed and let go, it is true.
    EXPECT_EQ(state.Empty(), c.replay.empty());
    EXPECT_EQ(Hex(state.ReplayBytes()), Hex(c.replay));
    EXPECT_EQ(Hex(state.ReplayBytes()), Hex(c.replay)) << "the state is kept for the next connection";
  }
}

TEST(PlayerState, ReplayCountsWholeMessages) {
  MidiPlayerState state;
  for (uint32_t m : {Msg(0xC0, 1), Msg(0xB0, 7, 90), Msg(0xE0, 0, 0x50), Msg(0xB0, 64, 127)}) state.Track(m);
  std::vector<uint32_t> played;
  // The count is of messages, not bytes: these four would take 2 + 3 + 3 + 3 = 11 bytes on the
  // wire.
  EXPECT_EQ(state.Replay([&](uint32_t m) { played.push_back(m); }), 4u);
  // The callback gets packed words in the form Track takes. They were tracked in replay order
  // already, so the list comes back unchanged.
  EXPECT_EQ(played, (std::vector<uint32_t>{Msg(0xC0, 1), Msg(0xB0, 7, 90), Msg(0xE0, 0, 0x50), Msg(0xB0, 64, 127)}));
}

}  // namespace
