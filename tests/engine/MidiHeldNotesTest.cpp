// MidiHeldNotesTest.cpp
// What a stream of messages leaves held at a synth, and what a cable sends to let go of it.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "engine/MidiHeldNotes.h"

// ---------------------------------------------------------------------------------------------
// declarations
// ---------------------------------------------------------------------------------------------

namespace {

using Messages = std::vector<uint32_t>;

// A short message from its bytes, status first.
constexpr uint32_t Msg(uint32_t status, uint32_t data1, uint32_t data2 = 0) {
  // The status byte sits lowest, so Msg(0x93, 60, 100) is 0x643C93. Nothing is masked: a data byte
  // above 255 would spill into the bits of the byte above it, so the tables keep to values that
  // fit.
  return status | data1 << 8 | data2 << 16;
}

// What Release plays, in order, and the counts it returns.
struct Released {
  Messages played;
  size_t notes = 0;
  size_t pedals = 0;
};
// Takes the table by non-const reference because releasing empties it. Anything a test wants to
// know about what is held must be asked before this call.
Released ReleaseOf(MidiHeldNotes& held);

// Turns messages into text so that two lists compare in one check, order included, and a failure
// prints both in readable form.
std::string Hex(const Messages& messages);

// One row of the release table: a stream fed to a fresh table, and the exact messages that must
// come out. An empty release also states that the table must report itself empty after the stream.
struct HeldCase {
  const char* what;
  Messages played;    // fed to Track
  Messages release;   // what Release must play, in order
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// implementation
// ---------------------------------------------------------------------------------------------

namespace {

Released ReleaseOf(MidiHeldNotes& held) {
  Released r;
  // The lambda fills r while Release runs, and the counts come back separately as the return
  // value. Keeping the two apart lets a test check that the counts agree with what was really
  // played.
  const MidiHeldNotes::Count count = held.Release([&](uint32_t m) { r.played.push_back(m); });
  r.notes = count.notes;
  r.pedals = count.pedals;
  return r;
}

std::string Hex(const Messages& messages) {
  std::string text;
  // Six digits, a space and the terminator take 8 bytes, and even a full 32-bit value with its
  // eight digits would need only 10.
  char word[16];
  for (uint32_t m : messages) {
    // The bytes read in reverse of their order on the wire, second data byte first: Msg(0x80, 60,
    // 0x40) prints as 403C80. Padding to six digits keeps the status byte in the same columns when
    // the data bytes are 0.
    std::snprintf(word, sizeof word, "%06X ", static_cast<unsigned>(m));
    text += word;
  }
  return text;
}

// The order inside each release list is part of the expectation: channels ascend, and within a
// channel the notes come by key and then the pedals. That is why, in the all notes off row, the
// pedal of channel 0 precedes the note of channel 1. Releases of notes are note-offs with velocity
// 0x40, whatever velocity the key was struck with.
const HeldCase kHeldCases[] = {
    {"nothing played holds nothing", {}, {}},
    {"a note-on is released with a note-off on its channel and key",
     {Msg(0x93, 60, 100)}, {Msg(0x83, 60, 0x40)}},
    {"a note-off lets go of its note", {Msg(0x90, 60, 100), Msg(0x80, 60, 0)}, {}},
    {"a note-on with velocity 0 is a note-off", {Msg(0x90, 60, 100), Msg(0x90, 60, 0)}, {}},
    {"a note-off for a key never struck holds nothing", {Msg(0x80, 61, 0)}, {}},
    {"a key struck twice is released twice",
     {Msg(0x90, 60, 100), Msg(0x90, 60, 90)}, {Msg(0x80, 60, 0x40), Msg(0x80, 60, 0x40)}},
    {"a key struck twice and let go once is still held once",
     {Msg(0x90, 60, 100), Msg(0x90, 60, 90), Msg(0x80, 60, 0)}, {Msg(0x80, 60, 0x40)}},
    {"channels are kept apart",
     {Msg(0x90, 60, 100), Msg(0x91, 60, 100), Msg(0x81, 60, 0)}, {Msg(0x80, 60, 0x40)}},
    {"notes are released by channel, then key",
     {Msg(0x92, 70, 1), Msg(0x90, 64, 1), Msg(0x90, 60, 1)},
     {Msg(0x80, 60, 0x40), Msg(0x80, 64, 0x40), Msg(0x82, 70, 0x40)}},
    {"the sustain pedal is released with value 0", {Msg(0xB0, 64, 127)}, {Msg(0xB0, 64, 0)}},
    {"the sostenuto pedal is released with value 0", {Msg(0xB5, 66, 127)}, {Msg(0xB5, 66, 0)}},
    {"the soft pedal is released with value 0", {Msg(0xB0, 67, 127)}, {Msg(0xB0, 67, 0)}},
    {"a half-pressed pedal still holds", {Msg(0xB0, 64, 20)}, {Msg(0xB0, 64, 0)}},
    {"a pedal let go holds nothing", {Msg(0xB0, 64, 127), Msg(0xB0, 64, 0)}, {}},
    {"a pedal pressed twice is released once",
     {Msg(0xB0, 64, 127), Msg(0xB0, 64, 100)}, {Msg(0xB0, 64, 0)}},
    {"a channel's notes go before its pedals",
     {Msg(0xB0, 64, 127), Msg(0x90, 60, 100)}, {Msg(0x80, 60, 0x40), Msg(0xB0, 64, 0)}},
    {"other controllers hold nothing", {Msg(0xB0, 7, 100), Msg(0xB0, 65, 127)}, {}},
    {"program change, pressure and pitch bend hold nothing",
     {Msg(0xC0, 5), Msg(0xD0, 40), Msg(0xA0, 60, 40), Msg(0xE0, 0, 64)}, {}},
    {"all notes off lets go of the channel's notes, not its pedals or other channels",
     {Msg(0x90, 60, 1), Msg(0x91, 62, 1), Msg(0xB0, 64, 127), Msg(0xB0, 123, 0)},
     {Msg(0xB0, 64, 0), Msg(0x81, 62, 0x40)}},
    {"all sound off lets go of the channel's notes", {Msg(0x90, 60, 1), Msg(0xB0, 120, 0)}, {}},
    {"reset all controllers lets go of the channel's pedals",
     {Msg(0x90, 60, 1), Msg(0xB0, 64, 127), Msg(0xB0, 121, 0)}, {Msg(0x80, 60, 0x40)}},
    {"system messages hold nothing", {Msg(0xF8, 0), Msg(0xF2, 1, 2)}, {}},
};

TEST(HeldNotes, ReleaseLetsGoOfExactlyWhatIsHeld) {
  for (const HeldCase& c : kHeldCases) {
    SCOPED_TRACE(c.what);
    MidiHeldNotes held;
    for (uint32_t m : c.played) held.Track(m);
    // Has to come before ReleaseOf, which leaves the table empty in every case.
    EXPECT_EQ(held.Empty(), c.release.empty());
    const Released r = ReleaseOf(held);
    EXPECT_EQ(Hex(r.played), Hex(c.release));
    // Each strike counts as a note of its own, so a key struck twice adds 2 here and two messages
    // to the list.
    EXPECT_EQ(r.notes + r.pedals, c.release.size());
    EXPECT_TRUE(held.Empty());
    EXPECT_TRUE(ReleaseOf(held).played.empty()) << "a second release plays nothing";
  }
}

TEST(HeldNotes, CountsNotesAndPedalsApart) {
  MidiHeldNotes held;
  // Three notes over two channels and two pedals over two channels. The totals differ, so swapped
  // counts would fail, and so would counts taken from one channel only.
  for (uint32_t m : {Msg(0x90, 60, 1), Msg(0x90, 64, 1), Msg(0x99, 36, 1), Msg(0xB0, 64, 127),
                     Msg(0xB3, 67, 127)})
    held.Track(m);
  const Released r = ReleaseOf(held);
  EXPECT_EQ(r.notes, 3u);
  EXPECT_EQ(r.pedals, 2u);
}

TEST(HeldNotes, AStuckKeyDoesNotWrapRound) {
  MidiHeldNotes held;
  for (int i = 0; i < 1000; ++i) held.Track(Msg(0x90, 60, 100));
  // The count for one key stops at 255. A byte that wrapped would end at 1000 - 3 * 256 = 232, and
  // one struck 256 times would look as if it were not held at all.
  EXPECT_EQ(ReleaseOf(held).notes, 255u);
}

// The forwarding end with a full queue: a release of something that went out moves into the owed
// table; anything else is dropped.
struct TakeCase {
  const char* what;
  Messages sent;       // went out: fed to Track of what the peer holds
  uint32_t overflow;   // met a full queue
  // What TakeRelease returns: true when the message let go of something in the sent table, false
  // when it can be dropped.
  bool taken;
  Messages owed;       // the owed table's Release
  Messages stillHeld;  // the sent table's Release afterwards
};

// What is owed is the held state, not the message that overflowed. A note-off with velocity 10 and
// a note-on with velocity 0 both come out as a note-off with velocity 0x40, and one all notes off
// becomes a separate note-off for each note held on its channel.
const TakeCase kTakeCases[] = {
    {"the note-off of a note that went out is owed",
     {Msg(0x90, 60, 100)}, Msg(0x80, 60, 10), true, {Msg(0x80, 60, 0x40)}, {}},
    {"a zero-velocity note-on of a note that went out is owed",
     {Msg(0x90, 60, 100)}, Msg(0x90, 60, 0), true, {Msg(0x80, 60, 0x40)}, {}},
    {"the note-off of a note that never went out is dropped",
     {Msg(0x90, 60, 100)}, Msg(0x80, 61, 0), false, {}, {Msg(0x80, 60, 0x40)}},
    {"a note-on is dropped", {}, Msg(0x90, 60, 100), false, {}, {}},
    {"a pedal-off of a pedal that went out is owed",
     {Msg(0xB0, 64, 127)}, Msg(0xB0, 64, 0), true, {Msg(0xB0, 64, 0)}, {}},
    {"a pedal press is dropped", {}, Msg(0xB0, 64, 127), false, {}, {}},
    {"a pedal-off of a pedal never pressed is dropped", {}, Msg(0xB0, 64, 0), false, {}, {}},
    {"another controller is dropped", {Msg(0xB0, 64, 127)}, Msg(0xB0, 7, 0), false, {},
     {Msg(0xB0, 64, 0)}},
    {"all notes off owes the channel's notes",
     {Msg(0x90, 60, 1), Msg(0x90, 62, 1), Msg(0x91, 60, 1)}, Msg(0xB0, 123, 0), true,
     {Msg(0x80, 60, 0x40), Msg(0x80, 62, 0x40)}, {Msg(0x81, 60, 0x40)}},
    {"all notes off on a channel with nothing held is dropped", {}, Msg(0xB0, 123, 0), false, {}, {}},
    {"reset all controllers owes the channel's pedals",
     {Msg(0xB0, 64, 127), Msg(0xB0, 66, 127)}, Msg(0xB0, 121, 0), true,
     {Msg(0xB0, 64, 0), Msg(0xB0, 66, 0)}, {}},
};

TEST(HeldNotes, AFullQueueKeepsOnlyReleasesOfWhatWentOut) {
  for (const TakeCase& c : kTakeCases) {
    SCOPED_TRACE(c.what);
    MidiHeldNotes sent;
    MidiHeldNotes owed;
    for (uint32_t m : c.sent) sent.Track(m);
    // This call changes both tables, so it must run before either is read through ReleaseOf.
    EXPECT_EQ(sent.TakeRelease(c.overflow, owed), c.taken);
    EXPECT_EQ(Hex(ReleaseOf(owed).played), Hex(c.owed));
    EXPECT_EQ(Hex(ReleaseOf(sent).played), Hex(c.stillHeld));
  }
}

TEST(HeldNotes, AKeyStruckTwiceOwesTwoReleasesAfterTwoNoteOffs) {
  MidiHeldNotes sent;
  MidiHeldNotes owed;
  sent.Track(Msg(0x90, 60, 100));
  sent.Track(Msg(0x90, 60, 100));
  // Each note-off moves one strike across: the sent count for key 60 goes from 2 to 1 to 0 while
  // the owed count rises to 2. The third finds nothing left to move.
  EXPECT_TRUE(sent.TakeRelease(Msg(0x80, 60, 0), owed));
  EXPECT_TRUE(sent.TakeRelease(Msg(0x80, 60, 0), owed));
  EXPECT_FALSE(sent.TakeRelease(Msg(0x80, 60, 0), owed)) << "a third note-off releases nothing held";
  EXPECT_EQ(ReleaseOf(owed).notes, 2u);
  EXPECT_TRUE(sent.Empty());
}

// The receiving end's restore, beside the release: the controls a stream left off rest go back.
struct MovedCase {
  const char* what;
  Messages played;    // fed to Track
  Messages restore;   // what Restore must play, in order
};

// A bend's first data byte is its low seven bits, so centre is 0x40 * 128 = 8192 and Msg(0xE0, 1,
// 0x40) is 8193, the smallest step away. Restores go channel by channel, bend before modulation,
// regardless of the order of play. The sustain pedal appears here only to show that this table
// leaves it alone; MidiHeldNotes covers it.
const MovedCase kMovedCases[] = {
    {"nothing played moves nothing", {}, {}},
    {"a bend off centre is centred", {Msg(0xE2, 0, 0x50)}, {Msg(0xE2, 0, 0x40)}},
    {"a bend one step off centre is centred", {Msg(0xE0, 1, 0x40)}, {Msg(0xE0, 0, 0x40)}},
    {"a bend back at centre needs nothing", {Msg(0xE0, 0, 0x50), Msg(0xE0, 0, 0x40)}, {}},
    {"the modulation wheel is put back to 0", {Msg(0xB3, 1, 90)}, {Msg(0xB3, 1, 0)}},
    {"a modulation wheel back at 0 needs nothing", {Msg(0xB3, 1, 90), Msg(0xB3, 1, 0)}, {}},
    {"bend goes before modulation, channel by channel",
     {Msg(0xB1, 1, 5), Msg(0xE1, 0, 0x10), Msg(0xB0, 1, 5)},
     {Msg(0xB0, 1, 0), Msg(0xE1, 0, 0x40), Msg(0xB1, 1, 0)}},
    {"reset all controllers puts both back on its channel only",
     {Msg(0xE0, 0, 0x50), Msg(0xB0, 1, 5), Msg(0xE1, 0, 0x50), Msg(0xB0, 121, 0)}, {Msg(0xE1, 0, 0x40)}},
    {"other controllers, pressure and programs are left alone",
     {Msg(0xB0, 7, 10), Msg(0xB0, 33, 10), Msg(0xD0, 40), Msg(0xC0, 3), Msg(0xB0, 64, 127)}, {}},
    {"notes move nothing", {Msg(0x90, 60, 100)}, {}},
};

TEST(MovedControls, RestorePutsBackExactlyWhatTheStreamMoved) {
  for (const MovedCase& c : kMovedCases) {
    SCOPED_TRACE(c.what);
    MidiMovedControls moved;
    for (uint32_t m : c.played) moved.Track(m);
    EXPECT_EQ(moved.Empty(), c.restore.empty());
    Messages played;
    // Restore returns how many messages it played. The text comparison that follows then checks
    // which ones they were and their order.
    EXPECT_EQ(moved.Restore([&](uint32_t m) { played.push_back(m); }), c.restore.size());
    EXPECT_EQ(Hex(played), Hex(c.restore));
    EXPECT_TRUE(moved.Empty());
    // The list still holds the first restore's messages, which would otherwise be taken for output
    // of the second.
    played.clear();
    moved.Restore([&](uint32_t m) { played.push_back(m); });
    EXPECT_TRUE(played.empty()) << "a second restore plays nothing";
  }
}

}  // namespace
