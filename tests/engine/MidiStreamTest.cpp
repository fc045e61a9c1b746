// MidiStreamTest.cpp
// The MIDI byte stream: what the forwarding end writes, and what the receiving end reads back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "tests/support/MidiTestHelpers.h"
#include <vector>

#include "engine/MidiStream.h"

// ---------------------------------------------------------------------------------------------
// declarations
// ---------------------------------------------------------------------------------------------

namespace {

using Bytes = std::vector<unsigned char>;

// How the bytes reach the reader: all in one piece, in the units the forwarding end sent, or one
// byte at a time (the peer's bytes may arrive split anywhere).
enum class Feed { InOneGo, UnitByUnit, ByteByByte };

// How the stream ends: the peer closes it, or the read fails (the connection is gone).
enum class Ending { Close, ReadError };

// The messages the reader hands over for the stream, then the end of the stream when the peer
// closed it (a failed read ends the cable without it).
std::vector<MidiStreamItem> DecodeAll(const std::vector<Bytes>& units, bool sysexEnabled, Ending ending,
                                      Feed feed);

MidiStreamItem Short(uint32_t packed);
MidiStreamItem Sysex(Bytes bytes);
// Without an argument it is the end of a stream that had no system-exclusive bytes to hand over.
MidiStreamItem End(Bytes gathered = {});

// A system-exclusive message of n bytes: 0xF0, data bytes, 0xF7.
// The message as the forwarding end sends it: in chunks of at most 1024 bytes.
std::vector<Bytes> Chunks(const Bytes& message);
// The units given, then the more units given.
std::vector<Bytes> Then(std::vector<Bytes> units, const std::vector<Bytes>& more);

}  // namespace

// Declared outside the unnamed namespace because vector's comparison and gtest's printing find
// these two functions through the namespace of MidiStreamItem itself.
bool operator==(const MidiStreamItem& a, const MidiStreamItem& b);
void PrintTo(const MidiStreamItem& item, std::ostream* os);

// ---------------------------------------------------------------------------------------------
// implementation
// ---------------------------------------------------------------------------------------------

namespace {

// True when `item` ends with `last`: the byte just fed was the message's last one.
bool EndsWith(const MidiStreamItem& item, unsigned char last) {
  // A system-exclusive message may end in another status byte than 0xF7, so the last byte is taken
  // from the item and not assumed.
  if (item.kind == MidiStreamItem::SysexMessage) return !item.bytes.empty() && item.bytes.back() == last;
  // Active sensing and reset never go on the wire, but a reader plays them when they arrive.
  if (item.packed == 0xFE || item.packed == 0xFF) return last == item.packed;
  unsigned char bytes[3];
  // Encoding the item again gives its wire bytes, the last of which is the one wanted: 0x0110F2
  // becomes F2 10 01 and so ends in 01. The true is needed for clock, transport and system common,
  // which otherwise encode to nothing.
  const size_t n = EncodeShortMessage(item.packed, bytes, true);
  return n > 0 && bytes[n - 1] == last;
}

// Runs one stream through a new reader and collects what comes out. Besides the result it checks
// two rules on the way: byte by byte, a message comes out exactly at its last byte, and after
// Finish the reader can be used again as if new.
std::vector<MidiStreamItem> DecodeAll(const std::vector<Bytes>& units, bool sysexEnabled, Ending ending,
                                      Feed feed) {
  MidiStreamReader reader(sysexEnabled);
  std::vector<MidiStreamItem> out;
  Bytes all;
  // The units joined end to end, for the two feeds that ignore where the sender cut them.
  for (const Bytes& unit : units) all.insert(all.end(), unit.begin(), unit.end());
  switch (feed) {
    case Feed::InOneGo:
      reader.Feed(all.data(), all.size(), out);
      break;
    case Feed::UnitByUnit:
      for (const Bytes& unit : units) reader.Feed(unit.data(), unit.size(), out);
      break;
    case Feed::ByteByByte:
      for (unsigned char b : all) {
        // Kept so that the checks below look only at what this one byte brought out.
        const size_t before = out.size();
        reader.Feed(&b, 1, out);
        // A message is handed over at its last byte, not later: one at most per byte, ending in it.
        EXPECT_LE(out.size(), before + 1);
        // A byte may bring out nothing, as the first two of a note do. If something came out, it
        // has to end in this byte; a reader that waited for the following status would fail here.
        if (out.size() > before) {
          EXPECT_TRUE(EndsWith(out.back(), b));
        }
      }
      break;
  }
  // Finish gives the closing item, with any unfinished system-exclusive bytes in it. After a read
  // error it is not called, so unfinished bytes leave no item in the result.
  if (ending == Ending::Close) out.push_back(reader.Finish());
  if (ending == Ending::Close) {
    // After the end the reader starts afresh: nothing of the old stream is left in it.
    std::vector<MidiStreamItem> after;
    // A whole note shows up leftovers: if a status or an open system-exclusive message had
    // survived Finish, these three bytes would be taken for its data or swallowed.
    const Bytes note = {0x90, 0x3C, 0x40};
    reader.Feed(note.data(), note.size(), after);
    EXPECT_EQ(after, std::vector<MidiStreamItem>{Short(0x403C90)});
  }
  return out;
}

// The word has the status in its low byte and the data bytes above it, so the bytes 90 3C 40 are
// written Short(0x403C90).
MidiStreamItem Short(uint32_t packed) {
  MidiStreamItem item;
  item.kind = MidiStreamItem::ShortMessage;
  item.packed = packed;
  return item;
}

MidiStreamItem Sysex(Bytes bytes) {
  // The field packed is left as MidiStreamItem sets it up. Comparison covers that field too, so
  // the reader must not leave a value in it for this kind.
  MidiStreamItem item;
  item.kind = MidiStreamItem::SysexMessage;
  item.bytes = std::move(bytes);
  return item;
}

MidiStreamItem End(Bytes gathered) {
  MidiStreamItem item;
  item.kind = MidiStreamItem::EndOfStream;
  item.bytes = std::move(gathered);
  return item;
}

// A message of 1500 bytes gives chunks of 1024 and 476, one of exactly 1024 gives a single chunk,
// and an empty one gives none.
std::vector<Bytes> Chunks(const Bytes& message) {
  std::vector<Bytes> units;
  for (size_t at = 0; at < message.size(); at += 1024) {
    const size_t end = std::min(message.size(), at + 1024);
    units.emplace_back(message.begin() + at, message.begin() + end);
  }
  return units;
}

// The first list is taken by value, so the chunks passed in stay usable for other cases; calls can
// be nested to put units before and after a long message.
std::vector<Bytes> Then(std::vector<Bytes> units, const std::vector<Bytes>& more) {
  units.insert(units.end(), more.begin(), more.end());
  return units;
}

}  // namespace

bool operator==(const MidiStreamItem& a, const MidiStreamItem& b) {
  // All three fields count, for every kind, so a short message with stray bytes or an end with the
  // wrong remainder is a difference.
  return a.kind == b.kind && a.packed == b.packed && a.bytes == b.bytes;
}

// gtest calls this to show items when a comparison fails.
void PrintTo(const MidiStreamItem& item, std::ostream* os) {
  // Indexed by the kind's value, so the texts must stay in the order of the kinds in
  // MidiStreamItem.
  static const char* const kKinds[] = {"Short", "Sysex", "End"};
  *os << kKinds[item.kind];
  if (item.kind == MidiStreamItem::ShortMessage) {
    char hex[16];
    // Six digits cover the three bytes of a message, highest first: note on 90 3C 40 prints as
    // 0x403C90.
    std::snprintf(hex, sizeof hex, "%06X", static_cast<unsigned>(item.packed));
    *os << "(0x" << hex << ")";
  }
  if (!item.bytes.empty()) {
    *os << "(" << item.bytes.size() << " bytes:";
    // Eight bytes are enough to recognise a message; the size is printed ahead of them, and the
    // dots tell that there are more.
    for (size_t i = 0; i < item.bytes.size() && i < 8; ++i) {
      // A space, two digits and the terminating zero.
      char hex[4];
      std::snprintf(hex, sizeof hex, " %02X", item.bytes[i]);
      *os << hex;
    }
    *os << (item.bytes.size() > 8 ? " ...)" : ")");
  }
}

namespace {

struct StreamCase {
  const char* what;
  bool sysexEnabled;
  // The cuts matter to the unit-by-unit feed only; the other two feeds see the same bytes joined.
  std::vector<Bytes> units;             // as the forwarding end sent them
  Ending ending;                        // how the stream ends after them
  // One list for all three feeds: the way the bytes are split must not change what comes out.
  std::vector<MidiStreamItem> expect;   // what the receiving end hands over
};

// The longest message that is handed over, counted with its first and last byte. One byte more and
// the whole message is skipped.
const size_t kMax = MidiStreamReader::kMaxSysex;

// Real-time bytes come out where they stand and leave the message around them intact: 90 F8 3C F8
// 40 gives two clocks, then the note. Any other status ends an open system-exclusive message and
// is used up as its last byte. In F0 01 F2 10 01 C5 07 the message is therefore F0 01 F2, the
// bytes 10 01 have no status to belong to and are lost, and C5 07 is read as usual.
TEST(MidiStreamReader, DecodesTheStreamAsTheReceivingEndMeetsIt) {
  const Bytes sysex1500 = midi_test::Sysex(1500), sysexMax = midi_test::Sysex(kMax);
  // Both lose their end byte below. What is left of the first is kMax bytes, just within the
  // limit, so the end of the stream carries them; the second has kMax + 1 bytes, is over the
  // limit, and the end carries nothing.
  Bytes maxCut = midi_test::Sysex(kMax + 1), oversizeCut = midi_test::Sysex(kMax + 2);
  maxCut.pop_back();
  oversizeCut.pop_back();
  // Clock in the middle of an oversize message, and again before its end byte: played each time.
  std::vector<Bytes> oversizeWithClock = Chunks(midi_test::Sysex(kMax + 1));
  // Puts a clock in front of the last chunk. Inserting invalidates iterators, so the next line
  // asks for begin() again.
  oversizeWithClock.insert(oversizeWithClock.end() - 1, Bytes{0xF8});
  // Puts another clock right after the first chunk.
  oversizeWithClock.insert(oversizeWithClock.begin() + 1, Bytes{0xF8});
  // The note shows that the reader finds the end of the skipped message and picks up at the next
  // status.
  oversizeWithClock.push_back({0x90, 0x3C, 0x40});

  const StreamCase kCases[] = {
    {"note on travels as three bytes", false, {{0x90, 0x3C, 0x40}}, Ending::Close,
     {Short(0x403C90), End()}},
    {"program change travels as two bytes", true, {{0xC5, 0x07}}, Ending::Close,
     {Short(0x07C5), End()}},
    {"each channel status takes its own count of data bytes", false,
     {{0x80, 0x3C, 0x00}, {0xA1, 0x3C, 0x10}, {0xB2, 0x07, 0x64}, {0xD3, 0x20}, {0xEF, 0x00, 0x40}},
     Ending::Close, {Short(0x003C80), Short(0x103CA1), Short(0x6407B2), Short(0x20D3), Short(0x4000EF), End()}},
    {"data bytes before the first status are lost", false, {{0x3C, 0x40}, {0xC5, 0x07}}, Ending::Close,
     {Short(0x07C5), End()}},
    {"a status byte in a data slot is data", true, {{0x90, 0x3C, 0x80}, {0xC0, 0xF7}}, Ending::Close,
     {Short(0x803C90), Short(0xF7C0), End()}},
    {"running status is not read: the second pair after one status is dropped", false,
     {{0x90, 0x3C, 0x40, 0x3E, 0x40}}, Ending::Close, {Short(0x403C90), End()}},
    {"clock and active sensing between notes are played with system-exclusive off", false,
     {{0x90, 0x3C, 0x40}, {0xF8}, {0xFE}, {0xC5, 0x07}}, Ending::Close,
     {Short(0x403C90), Short(0xF8), Short(0xFE), Short(0x07C5), End()}},
    {"clock with system-exclusive on is played, not taken for the start of a message", true,
     {{0xF8}, {0x90, 0x3C, 0x40}, {0xC5, 0x07}}, Ending::Close,
     {Short(0xF8), Short(0x403C90), Short(0x07C5), End()}},
    {"active sensing between a note's status and its data is played and the note keeps its data", false,
     {{0x90, 0xFE, 0x3C, 0x40}}, Ending::Close, {Short(0xFE), Short(0x403C90), End()}},
    {"a note cut short by active sensing in its data waits for its data", false, {{0x90, 0xFE, 0x40}},
     Ending::Close, {Short(0xFE), End()}},
    {"clock between a note's status and each data byte is played before the note", true,
     {{0x90}, {0xF8}, {0x3C}, {0xF8}, {0x40}}, Ending::Close, {Short(0xF8), Short(0xF8), Short(0x403C90), End()}},
    {"clock in a program change's data slot is played before it", false, {{0xC5, 0xF8, 0x07}}, Ending::Close,
     {Short(0xF8), Short(0x07C5), End()}},
    {"start, continue, stop and reset are each played alone", true, {{0xFA}, {0xFB}, {0xFC}, {0xFF}},
     Ending::Close, {Short(0xFA), Short(0xFB), Short(0xFC), Short(0xFF), End()}},
    {"clock inside system-exclusive is played first and the message stays whole", true,
     {{0xF0, 0x01, 0xF8, 0x02}, {0xFC, 0xF7}, {0x90, 0x3C, 0x40}}, Ending::Close,
     {Short(0xF8), Short(0xFC), Sysex({0xF0, 0x01, 0x02, 0xF7}), Short(0x403C90), End()}},
    {"clock between the chunks of a long system-exclusive message leaves it whole", true,
     Then(Then({Chunks(sysex1500)[0]}, {{0xF8}}), {Chunks(sysex1500)[1]}), Ending::Close,
     {Short(0xF8), Sysex(sysex1500), End()}},
    {"clock inside system-exclusive is played with system-exclusive off, the chunk still dropped", false,
     {{0xF0, 0x01, 0xF8, 0x02, 0xF7}, {0x90, 0x3C, 0x40}}, Ending::Close, {Short(0xF8), Short(0x403C90), End()}},
    {"clock inside an oversize system-exclusive message is played, and the note after it is intact", true,
     oversizeWithClock, Ending::Close, {Short(0xF8), Short(0xF8), Short(0x403C90), End()}},
    {"clock inside an unfinished system-exclusive message is played, and is not among the bytes gathered",
     true, {{0xF0, 0x01, 0xF8, 0x02}}, Ending::Close, {Short(0xF8), End({0xF0, 0x01, 0x02})}},
    {"the undefined real-time bytes are dropped where they stand", true,
     {{0x90, 0xF9, 0x3C, 0xFD, 0x40}, {0xF9}, {0xF0, 0x01, 0xFD, 0x02, 0xF7}}, Ending::Close,
     {Short(0x403C90), Sysex({0xF0, 0x01, 0x02, 0xF7}), End()}},
    {"song position travels whole with system-exclusive off", false, {{0xF2, 0x10, 0x01}, {0xC5, 0x07}},
     Ending::Close, {Short(0x0110F2), Short(0x07C5), End()}},
    {"song position travels whole with system-exclusive on", true, {{0xF2, 0x10, 0x01}, {0xC5, 0x07}},
     Ending::Close, {Short(0x0110F2), Short(0x07C5), End()}},
    {"MTC quarter frame and song select take one data byte each", true, {{0xF1, 0x25}, {0xF3, 0x05}},
     Ending::Close, {Short(0x25F1), Short(0x05F3), End()}},
    {"tune request is whole in its status byte", false, {{0xF6}, {0x90, 0x3C, 0x40}}, Ending::Close,
     {Short(0xF6), Short(0x403C90), End()}},
    {"clock inside song position is played before it", false, {{0xF2, 0xF8, 0x10, 0xF8, 0x01}}, Ending::Close,
     {Short(0xF8), Short(0xF8), Short(0x0110F2), End()}},
    {"a system common status ends system-exclusive as its last byte, as any status does", true,
     {{0xF0, 0x01, 0xF2, 0x10, 0x01}, {0xC5, 0x07}}, Ending::Close, {Sysex({0xF0, 0x01, 0xF2}), Short(0x07C5), End()}},
    {"the end of the stream inside song position drops it", false, {{0xF2, 0x10}}, Ending::Close, {End()}},
    {"system-exclusive of 9 bytes comes out whole", true, {midi_test::Sysex(9)}, Ending::Close,
     {Sysex(midi_test::Sysex(9)), End()}},
    {"system-exclusive of 1024 bytes comes out whole", true, {midi_test::Sysex(1024), {0x90, 0x3C, 0x40}}, Ending::Close,
     {Sysex(midi_test::Sysex(1024)), Short(0x403C90), End()}},
    {"system-exclusive of 1500 bytes in two chunks comes out whole", true,
     Then(Chunks(sysex1500), {{0x90, 0x3C, 0x40}}), Ending::Close,
     {Sysex(sysex1500), Short(0x403C90), End()}},
    {"system-exclusive of the longest size comes out whole", true, Chunks(sysexMax), Ending::Close,
     {Sysex(sysexMax), End()}},
    {"system-exclusive one byte too long is skipped and the note after it is intact", true,
     Then(Chunks(midi_test::Sysex(kMax + 1)), {{0x90, 0x3C, 0x40}}), Ending::Close,
     {Short(0x403C90), End()}},
    {"any status of 0xF0 and up opens system-exclusive as 0xF0", true, {{0xF5, 0x01, 0xF7}}, Ending::Close,
     {Sysex({0xF0, 0x01, 0xF7}), End()}},
    {"a status byte ends system-exclusive as its last byte", true,
     {{0xF0, 0x01, 0x02}, {0x90, 0x3C, 0x40}, {0xC5, 0x07}}, Ending::Close,
     {Sysex({0xF0, 0x01, 0x02, 0x90}), Short(0x07C5), End()}},
    {"system-exclusive off drops the chunks and keeps the notes after them", false,
     Then(Then({{0x90, 0x3C, 0x40}}, Chunks(sysex1500)), {{0xC5, 0x07}, {0x80, 0x3C, 0x00}}), Ending::Close,
     {Short(0x403C90), Short(0x07C5), Short(0x003C80), End()}},
    {"the end of the stream inside a note drops it", false, {{0x90, 0x3C, 0x40}, {0x90, 0x3C}},
     Ending::Close, {Short(0x403C90), End()}},
    {"the end of the stream inside a program change drops it", false, {{0xC5}}, Ending::Close, {End()}},
    {"the end of the stream inside system-exclusive carries the bytes gathered", true,
     {{0xF0, 0x01, 0x02}}, Ending::Close, {End({0xF0, 0x01, 0x02})}},
    {"the end of the stream right after 0xF0 carries 0xF0", true, {{0xF0}}, Ending::Close, {End({0xF0})}},
    {"the end of the stream at the longest size carries the bytes gathered", true, Chunks(maxCut),
     Ending::Close, {End(maxCut)}},
    {"the end of the stream inside an oversize message carries nothing", true, Chunks(oversizeCut),
     Ending::Close, {End()}},
    // A failed read means the connection is gone: the cable ends without the end of the stream,
    // and whatever was unfinished goes unseen.
    {"a failed read after a whole note hands over the note only", false, {{0x90, 0x3C, 0x40}},
     Ending::ReadError, {Short(0x403C90)}},
    {"a failed read inside a note drops it", false, {{0xC5, 0x07}, {0x90, 0x3C}}, Ending::ReadError,
     {Short(0x07C5)}},
    {"a failed read inside system-exclusive drops what was gathered", true,
     {{0x90, 0x3C, 0x40}, {0xF0, 0x01, 0x02}}, Ending::ReadError, {Short(0x403C90)}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // Splitting a stream byte by byte puts a boundary inside every message, and feeding it in one
    // go puts none, so state kept between calls and state kept within a call are both exercised.
    for (Feed feed : {Feed::InOneGo, Feed::UnitByUnit, Feed::ByteByByte}) {
      // Shows the feed as its number: 0 in one go, 1 unit by unit, 2 byte by byte.
      SCOPED_TRACE(static_cast<int>(feed));
      EXPECT_EQ(DecodeAll(c.units, c.sysexEnabled, c.ending, feed), c.expect);
    }
  }
}

struct EncodeCase {
  const char* what;
  // May have bytes set above the message, which must not reach the output.
  uint32_t packed;
  Bytes expect;
};

struct CarryCase {
  const char* what;
  uint32_t packed;
  Bytes carried;   // with clock and transport carried; without, nothing is sent
};

// How many data bytes go out depends on the status in the low byte. 0xFF7F07C5 has status C5, a
// program change with one data byte, so C5 07 is written and the 7F and FF above are ignored. A
// low byte under 0x80 is no status and writes nothing.
TEST(EncodeShortMessage, WritesTheBytesOfEachStatusRange) {
  const EncodeCase kCases[] = {
    {"note off", 0x003C80, {0x80, 0x3C, 0x00}},
    {"note on", 0x403C90, {0x90, 0x3C, 0x40}},
    {"polyphonic key pressure", 0x203CAF, {0xAF, 0x3C, 0x20}},
    {"control change", 0x6407B0, {0xB0, 0x07, 0x64}},
    {"program change", 0x07C5, {0xC5, 0x07}},
    {"channel pressure", 0x30DF, {0xDF, 0x30}},
    {"pitch bend", 0x4000E0, {0xE0, 0x00, 0x40}},
    {"the bytes above the message are ignored", 0xFF403C90, {0x90, 0x3C, 0x40}},
    {"a two-byte message leaves its third byte out", 0xFF7F07C5, {0xC5, 0x07}},
    {"system-exclusive status sends nothing", 0xF0, {}},
    {"song position sends nothing", 0x0110F2, {}},
    {"clock sends nothing", 0xF8, {}},
    {"active sensing sends nothing", 0xFE, {}},
    {"reset sends nothing", 0xFF, {}},
    {"a data byte in the status place sends nothing", 0x403C7F, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // Filled with a value that none of the cases expects, so a byte that is counted in n but was
    // not written shows up as EE.
    unsigned char out[3] = {0xEE, 0xEE, 0xEE};
    // The setting is left out, and its default does not carry clock or song position, as the cases
    // for them show.
    const size_t n = EncodeShortMessage(c.packed, out);
    // Only the first n bytes are compared; with n = 0 this is an empty list, which is what the
    // cases that send nothing expect.
    EXPECT_EQ(Bytes(out, out + n), c.expect);
  }
}

// The messages that are carried stand beside their neighbours that are not: F6 goes out and F4, F5
// and F7 do not, F8 goes out and F9 does not. Active sensing and reset stay behind even when
// carrying is asked for.
TEST(EncodeShortMessage, CarriesClockAndTransportOnlyWhenAsked) {
  const CarryCase kCases[] = {
    {"clock", 0xF8, {0xF8}},
    {"start", 0xFA, {0xFA}},
    {"continue", 0xFB, {0xFB}},
    {"stop", 0xFC, {0xFC}},
    {"MTC quarter frame takes one data byte", 0x25F1, {0xF1, 0x25}},
    {"song position takes two data bytes", 0x0110F2, {0xF2, 0x10, 0x01}},
    {"song select takes one data byte", 0x05F3, {0xF3, 0x05}},
    {"tune request is its status byte alone", 0xF6, {0xF6}},
    {"the bytes above a one-byte message are ignored", 0xFF7F12F8, {0xF8}},
    {"the bytes above a two-byte message are ignored", 0xFF7F25F1, {0xF1, 0x25}},
    {"active sensing stays local", 0xFE, {}},
    {"reset stays local", 0xFF, {}},
    {"system-exclusive status still sends nothing", 0xF0, {}},
    {"an end byte alone sends nothing", 0xF7, {}},
    {"undefined system common sends nothing", 0xF4, {}},
    {"undefined system common 0xF5 sends nothing", 0xF5, {}},
    {"undefined real time sends nothing", 0xF9, {}},
    {"undefined real time 0xFD sends nothing", 0xFD, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    unsigned char out[3] = {0xEE, 0xEE, 0xEE};
    // With the setting off, no message in this table is sent, including those that are carried
    // when it is on.
    EXPECT_EQ(EncodeShortMessage(c.packed, out, false), 0u);
    const size_t n = EncodeShortMessage(c.packed, out, true);
    EXPECT_EQ(Bytes(out, out + n), c.carried);
  }
}

TEST(EncodeShortMessage, TheSettingChangesNothingButTheCarriedMessages) {
  // The statuses for which the setting makes a difference. They are left out of the loop, and
  // every other value of the low byte must give the same result either way.
  const std::vector<unsigned> carried = {0xF1, 0xF2, 0xF3, 0xF6, 0xF8, 0xFA, 0xFB, 0xFC};
  for (uint32_t status = 0; status < 0x100; ++status) {
    if (std::find(carried.begin(), carried.end(), status) != carried.end()) continue;
    SCOPED_TRACE(status);
    unsigned char off[3] = {0xEE, 0xEE, 0xEE}, on[3] = {0xEE, 0xEE, 0xEE};
    // Data bytes 12 and 7F, different from each other and both valid, so that swapped or missing
    // bytes are noticed.
    const uint32_t packed = status | 0x7F1200;
    const size_t n = EncodeShortMessage(packed, off, false);
    // The count is compared before the bytes, because n also sets how much of both buffers the
    // next line reads.
    EXPECT_EQ(EncodeShortMessage(packed, on, true), n);
    EXPECT_EQ(Bytes(on, on + n), Bytes(off, off + n));
  }
}

// Ties the two halves together: whatever the sender writes with the setting on, the reader has to
// give back as one message, whether system-exclusive is on or off.
TEST(EncodeShortMessage, EveryCarriedMessageComesBackFromTheReader) {
  for (uint32_t status : {0xF1u, 0xF2u, 0xF3u, 0xF6u, 0xF8u, 0xFAu, 0xFBu, 0xFCu}) {
    for (bool sysexEnabled : {false, true}) {
      SCOPED_TRACE(status);
      SCOPED_TRACE(sysexEnabled);
      unsigned char out[3];
      const uint32_t packed = status | 0x7F1200;
      const size_t n = EncodeShortMessage(packed, out, true);
      // Keeps as many bytes of the word as were sent, since the reader cannot know the rest. For
      // F8, n is 1, the shift is 16 and the mask 0xFF; for F1, n is 2 and 0x7F12F1 becomes 0x12F1;
      // for F2, n is 3 and the word stays whole.
      const uint32_t sent = packed & (0xFFFFFFu >> (8 * (3 - n)));
      // This feed is the strictest, as it also checks that the message comes out at its last byte.
      EXPECT_EQ(DecodeAll({Bytes(out, out + n)}, sysexEnabled, Ending::Close, Feed::ByteByByte),
                (std::vector<MidiStreamItem>{Short(sent), End()}));
    }
  }
}

TEST(EncodeShortMessage, EveryChannelMessageComesBackFromTheReader) {
  // All 112 channel statuses, 0x80 to 0xEF, that is seven kinds of message on sixteen channels.
  for (uint32_t status = 0x80; status < 0xF0; ++status) {
    SCOPED_TRACE(status);
    unsigned char out[3];
    const uint32_t packed = status | 0x7F1200;
    const size_t n = EncodeShortMessage(packed, out);
    // Program change and channel pressure send two bytes, so the 7F in the third place is lost on
    // the way: 0x7F12C0 comes back as 0x12C0. The others come back whole.
    const uint32_t sent = n == 3 ? packed : packed & 0xFFFF;
    EXPECT_EQ(DecodeAll({Bytes(out, out + n)}, true, Ending::Close, Feed::ByteByByte),
              (std::vector<MidiStreamItem>{Short(sent), End()}));
  }
}

}  // namespace
