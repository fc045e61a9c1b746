// RtpJournalTest.cpp
// The recovery journal: what the sender writes, what the receiver puts back, and notes that never hang through a lossy path.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/RtpJournal.h"
#include "engine/RtpPayload.h"
#include "RtpBytes.h"

// ---------------------------------------------------------------------------------------------
// declarations
// ---------------------------------------------------------------------------------------------

namespace {

// One message that went out in packet `sequence`.
struct Sent {
  // Wider than the 16 bits a packet carries, so a case can go past the wrap: 0x10000 is the packet
  // after 0xFFFF.
  uint32_t sequence;
  const char* message;
};

std::vector<std::string> HexAll(const std::vector<RtpMidiBytes>& messages);

}  // namespace

// ---------------------------------------------------------------------------------------------
// implementation
// ---------------------------------------------------------------------------------------------

namespace {

// Turns messages into text so that a failed comparison prints readable bytes.
std::vector<std::string> HexAll(const std::vector<RtpMidiBytes>& messages) {
  std::vector<std::string> out;
  for (const RtpMidiBytes& m : messages) out.push_back(ToHex(m));
  return out;
}

}  // namespace

// Each case records messages in a new sender, applies the acknowledgements, and compares the
// encoded journal byte for byte.
TEST(RtpJournalSender, WritesChaptersPCAndNForWhatThePeerHasNotAcknowledged) {
  struct Trim {
    // The peer's 16-bit number, which has to be read relative to newest: with newest at 0x10000,
    // an acknowledged 0xFFFF means the packet just before it.
    uint16_t acknowledged;
    uint32_t newest;
  };
  struct Case {
    const char* what;
    std::vector<Sent> sent;
    std::vector<Trim> trims;
    const char* journal;
  };
  // The bars only set the parts apart. In the held-note case the channel part's length, 07, counts
  // its own three header bytes, two of chapter N's header and two for the note log. E4 is velocity
  // 64 with the top bit set. In the released case 77 says that the offbits run from byte 7 to byte
  // 7; key 60 is 7 * 8 + 4, so its bit is 80 shifted right by 4, which is 08. Channel 10 shows as
  // 48, which is 9 shifted left by 3.
  const Case kCases[] = {
      {"nothing sent is an empty journal: its header alone", {}, {}, "00 00 00"},
      {"a held note goes in the note log", {{0, "90 3C 64"}}, {}, "20 00 00 | 00 07 08 | 01 F1 | 3C E4"},
      {"a released note goes in the offbits", {{0, "90 3C 64"}, {1, "80 3C 40"}}, {},
       "20 00 00 | 00 06 08 | 00 77 | 08"},
      {"a note-on with velocity 0 is a release", {{0, "90 3C 64"}, {1, "90 3C 00"}}, {},
       "20 00 00 | 00 06 08 | 00 77 | 08"},
      {"program and controllers of channel 10", {{0, "C9 05"}, {0, "B9 07 64"}, {0, "B9 40 7F"}}, {},
       "20 00 00 | 48 0B C0 | 05 00 00 | 01 07 64 40 7F"},
      {"the last value of a controller is kept", {{0, "B0 07 10"}, {1, "B0 07 64"}}, {},
       "20 00 00 | 00 06 40 | 00 07 64"},
      {"all notes off journals the notes it ended", {{0, "90 3C 64"}, {1, "90 40 64"}, {2, "B0 7B 00"}}, {},
       "20 00 00 | 00 07 08 | 00 78 | 08 80"},
      {"two channels: the header counts them less one", {{0, "90 3C 64"}, {0, "91 3C 64"}}, {},
       "21 00 00 | 00 07 08 01 F1 3C E4 | 08 07 08 01 F1 3C E4"},
      {"the pitch wheel goes in chapter W, first data byte first", {{0, "E0 10 40"}, {1, "E0 00 40"}}, {},
       "20 00 00 | 00 05 10 | 00 40"},
      {"aftertouch is not journalled", {{0, "D0 10"}, {0, "A0 3C 10"}}, {}, "00 00 00"},
      {"feedback trims what the peer has received", {{0, "B0 07 64"}, {1, "B0 0A 40"}}, {{0, 1}},
       "20 00 01 | 00 06 40 | 00 0A 40"},
      {"an acknowledgement of a packet not yet sent is ignored", {{0, "B0 07 64"}}, {{5, 0}},
       "20 00 00 | 00 06 40 | 00 07 64"},
      {"an older acknowledgement does not bring the trimmed back", {{0, "B0 07 64"}, {1, "B0 0A 40"}}, {{1, 1}, {0, 1}},
       "00 00 02"},
      {"acknowledgements are understood across the 16-bit wrap", {{0xFFFF, "B0 07 64"}, {0x10000, "B0 0A 40"}},
       {{0xFFFF, 0x10000}}, "20 00 00 | 00 06 40 | 00 0A 40"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // The starting number becomes the journal's checkpoint until something is trimmed, so the wrap
    // case has to start at 0xFFFF. With nothing sent there is no front() to read, and 0 is used.
    RtpJournalSender journal(c.sent.empty() ? 0 : c.sent.front().sequence);
    for (const Sent& s : c.sent) {
      const RtpTestBytes m = Hex(s.message);
      journal.Record(s.sequence, m.data(), m.size());
    }
    // Applied in the listed order after all the messages are recorded. The case with an older
    // acknowledgement depends on that: 1 empties the journal and moves the checkpoint to 2, and
    // the 0 that follows must change nothing.
    for (const Trim& t : c.trims) journal.Trim(t.acknowledged, t.newest);
    RtpTestBytes bytes;
    journal.Encode(bytes);
    // The expected text goes through Hex and back, so its spaces and bars do not count.
    EXPECT_EQ(ToHex(bytes), ToHex(Hex(c.journal)));
  }
}

TEST(RtpJournalReceiver, PutsBackWhatTheLostPacketsCarriedOnce) {
  using Recovery = RtpJournalReceiver::Recovery;
  struct Case {
    const char* what;
    std::vector<const char*> played;   // before the loss
    // Compared with the checkpoint in the journal's header. A checkpoint of 5 with a first loss of
    // 3 leaves packets 3 and 4 undescribed, hence NotCovered; FFFE with a first loss of 0001
    // covers it, as FFFE comes three packets earlier across the wrap.
    uint16_t firstLost;
    const char* journal;
    Recovery result;
    // In playing order: a bank select has to come before its program change to have an effect on
    // it.
    std::vector<const char*> putBack;
  };
  // The malformed cases expect silence even where part of the journal is sound. In the one cut
  // short, the pedal release on the first channel is complete and the pedal is down, yet nothing
  // may be played, so the whole journal has to be checked before any of it is acted on.
  const Case kCases[] = {
      {"a lost note-off of a held key is played", {"90 3C 64"}, 1, "20 00 00 | 00 06 08 | 00 77 | 08",
       Recovery::Recovered, {"80 3C 40"}},
      {"a note-off for a key not held plays nothing", {}, 1, "20 00 00 | 00 06 08 | 00 77 | 08", Recovery::Recovered,
       {}},
      {"a lost pedal release is played", {"B0 40 7F"}, 1, "20 00 00 | 00 06 40 | 00 40 00", Recovery::Recovered,
       {"B0 40 00"}},
      {"a controller at the value already known plays nothing", {"B0 07 64"}, 1, "20 00 00 | 00 06 40 | 00 07 64",
       Recovery::Recovered, {}},
      {"a lost program change is played after its bank select", {"C0 01"}, 1,
       "20 00 00 | 00 09 C0 | 05 00 00 | 00 00 01", Recovery::Recovered, {"B0 00 01", "C0 05"}},
      {"a lost return of the pitch wheel is played", {"E0 00 60"}, 1, "20 00 00 | 00 05 10 | 00 40",
       Recovery::Recovered, {"E0 00 40"}},
      {"a pitch wheel already where the journal says plays nothing", {"E0 00 40"}, 1, "20 00 00 | 00 05 10 | 00 40",
       Recovery::Recovered, {}},
      {"lost note-ons are not played late", {}, 1, "20 00 00 | 00 07 08 | 01 F1 | 3C E4", Recovery::Recovered, {}},
      {"channel 16's journal plays on channel 16", {"9F 3C 64"}, 1, "20 00 00 | 78 06 08 | 00 77 | 08",
       Recovery::Recovered, {"8F 3C 40"}},
      {"a system journal is stepped over", {"90 3C 64"}, 1, "60 00 00 | 00 04 AA BB | 00 06 08 | 00 77 | 08",
       Recovery::Recovered, {"80 3C 40"}},
      {"chapter M is stepped over to reach chapters W and N", {"90 3C 64", "E0 00 40"}, 1,
       "20 00 00 | 00 0B 38 | 00 03 7F | 00 40 | 00 77 | 08", Recovery::Recovered, {"80 3C 40"}},
      {"chapters after N are left alone", {"90 3C 64"}, 1, "20 00 00 | 00 08 0C | 00 77 | 08 | 01 02",
       Recovery::Recovered, {"80 3C 40"}},
      {"controller toggle and count forms are not values", {"B0 40 7F"}, 1, "20 00 00 | 00 06 40 | 00 40 81",
       Recovery::Recovered, {}},
      {"a journal that starts after the first lost packet does not cover it", {"90 3C 64"}, 3,
       "20 00 05 | 00 06 08 | 00 77 | 08", Recovery::NotCovered, {}},
      {"coverage is understood across the 16-bit wrap", {"90 3C 64"}, 0x0001, "20 FF FE | 00 06 08 | 00 77 | 08",
       Recovery::Recovered, {"80 3C 40"}},
      {"a journal cut short plays nothing at all", {"90 3C 64", "B0 40 7F"}, 1,
       "21 00 00 | 00 06 40 | 00 40 00 | 00 06 08 | 00 77", Recovery::Malformed, {}},
      {"a channel journal longer than the journal plays nothing", {"90 3C 64"}, 1, "20 00 00 | 00 20 08 | 00 77 | 08",
       Recovery::Malformed, {}},
      {"a channel journal shorter than its header plays nothing", {"90 3C 64"}, 1, "20 00 00 | 00 02 08",
       Recovery::Malformed, {}},
      {"a header cut short plays nothing", {"90 3C 64"}, 1, "20 00", Recovery::Malformed, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    RtpJournalReceiver receiver;
    // Track tells the receiver what was already played, without which it could not know that a key
    // is held or a controller is at its value. That state decides what a journal puts back.
    for (const char* p : c.played) {
      const RtpTestBytes m = Hex(p);
      receiver.Track(m.data(), m.size());
    }
    const RtpTestBytes journal = Hex(c.journal);
    std::vector<RtpMidiBytes> out;
    EXPECT_EQ(receiver.Recover(journal.data(), journal.size(), c.firstLost, out), c.result);
    std::vector<RtpMidiBytes> expect;
    for (const char* p : c.putBack) expect.push_back(Hex(p));
    EXPECT_EQ(HexAll(out), HexAll(expect));
    // Once played, the same journal puts back nothing more.
    out.clear();
    // Recover has to update the tracked state by itself: after it puts back 80 3C 40, key 60 is no
    // longer held, and the same offbit finds nothing to release. The result is not checked here,
    // as this step is about the output alone.
    receiver.Recover(journal.data(), journal.size(), c.firstLost, out);
    EXPECT_EQ(HexAll(out), std::vector<std::string>{});
  }
}

// Through a path that drops chosen packets, the synth still hears every release, once: the
// writer with its journal on one side, trimmed by the feedback of what arrived, the reader on the
// other.
TEST(RtpJournal, EveryReleaseArrivesOnceWhateverPacketsAreLost) {
  // One message per packet, numbered from 1.
  const std::vector<const char*> script = {
      "90 3C 64",   // 1: key 60 down
      "B0 40 7F",   // 2: sustain down
      "C0 05",      // 3: program 5
      "80 3C 40",   // 4: key 60 up
      "B0 40 00",   // 5: sustain up
      "C0 07",      // 6: program 7
      "90 3E 64",   // 7: key 62 down
      "80 3E 40",   // 8: key 62 up
      "B0 07 50",   // 9: volume, so that a loss of 8 is followed by a packet
      "E0 00 60",   // 10: bend up
      "E0 00 40",   // 11: back to the middle
      "B0 07 60",   // 12: volume, so that a loss of 11 is followed by a packet
  };
  struct Case {
    const char* what;
    // Numbers from the script's comments. Packet 12 is not dropped in any case, because a loss
    // shows only when a later packet arrives.
    std::set<int> dropped;
    bool journal;
    // recovered counts packets, not messages played: losing the note-on in 7 counts as 1 although
    // that note is not played late.
    uint64_t recovered, released;
  };
  // With 4 dropped, the last feedback was for 3, so the journal in packet 5 still holds the
  // release of key 60, and the reader plays it from there. In the case without a journal, packet 6
  // shows the gap while key 60 and the sustain pedal are both down, which gives the two releases.
  const Case kCases[] = {
      {"nothing lost", {}, true, 0, 0},
      {"the packet with the note-off", {4}, true, 1, 0},
      {"the packet with the pedal release", {5}, true, 1, 0},
      {"note-off, pedal release and program change together", {4, 5, 6}, true, 3, 0},
      {"a note-on: its note-off then finds nothing held", {7}, true, 1, 0},
      {"a note-off and, later, another", {4, 8}, true, 2, 0},
      {"the packet that brought the pitch wheel back", {11}, true, 1, 0},
      {"without a journal, a loss releases what is held", {4, 5}, false, 0, 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    RtpPayloadWriter writer(0x11223344, 1);
    RtpJournalSender journal(1);
    RtpPayloadReader reader;
    std::vector<RtpMidiMessage> played;
    for (size_t i = 0; i < script.size(); ++i) {
      const int number = static_cast<int>(i) + 1;
      // A dropped packet is written too: that uses up its sequence number, which makes the gap,
      // and records its message in the journal for the packets that follow.
      const std::vector<RtpMidiBytes> packets =
          writer.Write({{uint32_t(number * 100), Hex(script[i])}}, c.journal ? &journal : nullptr);
      ASSERT_EQ(packets.size(), 1u);
      // Skips the feedback as well as the delivery. If the journal were trimmed for a packet that
      // never arrived, it would forget the very message the reader needs.
      if (c.dropped.count(number)) continue;
      ASSERT_TRUE(reader.Feed(packets[0].data(), packets[0].size(), played));
      // The receiver's feedback: trim up to what arrived.
      journal.Trim(*reader.highestSequence(), writer.nextSequence() - 1);
    }
    // Counts by exact bytes, so a missing message reads as 0 and a repeated one as 2. Releases put
    // back by the reader carry velocity 40, and the script's own note-offs use the same, so both
    // count under one key.
    std::map<std::string, int> heard;
    for (const RtpMidiMessage& m : played) ++heard[ToHex(m.bytes)];
    EXPECT_EQ(heard["80 3C 40"], 1) << "key 60 released once";
    EXPECT_EQ(heard["B0 40 00"], 1) << "sustain released once";
    // If the note-on in 7 was lost, key 62 was never down for the listener, so nothing is asked
    // about its release.
    if (!c.dropped.count(7)) {
      EXPECT_EQ(heard["80 3E 40"], 1) << "key 62 released once";
    }
    // With 4, 5 and 6 dropped, the program in 6 comes from the journal in 7; with 11 dropped, the
    // wheel's return comes from the journal in 12. In both cases it must be heard once, as if the
    // packet had arrived.
    if (c.journal) {
      EXPECT_EQ(heard["C0 07"], 1) << "the last program, once";
      EXPECT_EQ(heard["E0 00 40"], 1) << "the wheel back in the middle, once";
    }
    // A packet counts as lost even when the journal makes up for it, so this equals the number
    // dropped in every case.
    EXPECT_EQ(reader.counts().lost, c.dropped.size());
    EXPECT_EQ(reader.counts().recovered, c.recovered);
    EXPECT_EQ(reader.counts().released, c.released);
  }
}
