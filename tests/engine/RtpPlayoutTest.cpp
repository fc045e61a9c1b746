// RtpPlayoutTest.cpp
// When the receiving side of a network MIDI cable releases each message, over a fake clock.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/RtpPlayout.h"

namespace {

struct Packet {
  RtpTime arrival;
  uint32_t timestamp;
  std::vector<RtpMidiMessage> messages;
};

struct Released {
  RtpTime at;
  RtpMidiBytes bytes;
  bool operator==(const Released& o) const { return at == o.at && bytes == o.bytes; }
};

void PrintTo(const Released& r, std::ostream* os) {
  *os << "{" << r.at << ":";
  for (uint8_t b : r.bytes) *os << " " << std::hex << int(b) << std::dec;
  *os << "}";
}

RtpMidiBytes On(uint8_t note) { return {0x90, note, 100}; }

// Runs the clock one unit at a time from the first arrival: each packet goes in at its arrival,
// and whatever is due comes out at that tick.
std::vector<Released> Play(const std::vector<Packet>& packets) {
  RtpPlayout playout;
  std::vector<Released> out;
  size_t next = 0;
  const RtpTime start = packets.front().arrival;
  const RtpTime end = packets.back().arrival + 2 * RtpPlayout::kMaxHold;
  std::vector<RtpMidiBytes> due;
  for (RtpTime now = start; now <= end; ++now) {
    while (next < packets.size() && packets[next].arrival == now) {
      playout.Add(now, packets[next].timestamp, packets[next].messages);
      ++next;
    }
    if (playout.NextDue() && *playout.NextDue() > now) {
      // Nothing comes out before the time it names.
      due.clear();
      playout.TakeDue(now, due);
      EXPECT_TRUE(due.empty()) << "at " << now;
      continue;
    }
    due.clear();
    playout.TakeDue(now, due);
    for (RtpMidiBytes& b : due) out.push_back({now, std::move(b)});
  }
  EXPECT_EQ(playout.Held(), 0u);
  return out;
}

struct Case {
  const char* name;
  std::vector<Packet> packets;
  std::vector<Released> expected;
};

TEST(RtpPlayout, ReleasesEachMessageAtItsTime) {
  constexpr int64_t d = RtpPlayout::kDelay;
  const RtpMidiBytes sysex{0xF0, 0x7D, 0x01, 0x02, 0xF7};
  const std::vector<Case> cases = {
      {"notes joined in one packet keep their spacing",
       {{1000, 5000, {{5000, On(60)}, {5010, On(62)}, {5050, On(64)}}}},
       {{1000 + d, On(60)}, {1010 + d, On(62)}, {1050 + d, On(64)}}},
      {"a first command with its own delta time counts from the timestamp",
       {{1000, 5000, {{5020, On(60)}}}},
       {{1020 + d, On(60)}}},
      {"a packet late on the way waits less: the spacing between packets stays as sent",
       {{1000, 5000, {{5000, On(60)}}}, {1120, 5100, {{5100, On(62)}}}, {1218, 5200, {{5200, On(64)}}}},
       {{1000 + d, On(60)}, {1100 + d, On(62)}, {1200 + d, On(64)}}},
      {"a quicker packet lowers the mapping from then on",
       {{1000, 5000, {{5000, On(60)}}}, {1095, 5100, {{5100, On(62)}}}, {1195, 5200, {{5200, On(64)}}}},
       {{1000 + d, On(60)}, {1095 + d, On(62)}, {1195 + d, On(64)}}},
      {"one later than the delay goes at once, the next is on time again",
       {{1000, 5000, {{5000, On(60)}}}, {1200, 5100, {{5100, On(62)}}}, {1300, 5300, {{5300, On(64)}}}},
       {{1000 + d, On(60)}, {1200, On(62)}, {1300 + d, On(64)}}},
      {"one past the jump maps afresh from its own arrival",
       {{1000, 5000, {{5000, On(60)}}}, {1700, 5100, {{5100, On(62)}, {5110, On(64)}}},
        {1800, 5200, {{5200, On(65)}}}},
       {{1000 + d, On(60)}, {1700 + d, On(62)}, {1710 + d, On(64)}, {1800 + d, On(65)}}},
      {"after a gap the mapping starts afresh, even a little later",
       {{1000, 5000, {{5000, On(60)}}}, {1000 + RtpPlayout::kGap + 1, 5000 + RtpPlayout::kGap - 100, {{5000 + RtpPlayout::kGap - 100, On(62)}}}},
       {{1000 + d, On(60)}, {1000 + RtpPlayout::kGap + 1 + d, On(62)}}},
      {"a packet stamped earlier than the one before never overtakes it",
       {{1000, 5000, {{5000, On(60)}, {5040, On(62)}}}, {1005, 4990, {{4990, On(64)}}}},
       {{1000 + d, On(60)}, {1040 + d, On(62)}, {1040 + d, On(64)}}},
      {"sysex whole, and in its place between notes",
       {{1000, 5000, {{5000, On(60)}, {5010, sysex}, {5020, On(62)}}}},
       {{1000 + d, On(60)}, {1010 + d, sysex}, {1020 + d, On(62)}}},
      {"a far delta time is held no longer than the limit",
       {{1000, 5000, {{5000 + 100000, On(60)}}}},
       {{1000 + RtpPlayout::kMaxHold, On(60)}}},
      {"timestamps keep their spacing across the 32-bit wrap",
       {{1000, 0xFFFFFFF0u, {{0xFFFFFFF0u, On(60)}}}, {1032, 0x00000010u, {{0x00000014u, On(62)}}}},
       {{1000 + d, On(60)}, {1036 + d, On(62)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Play(c.packets), c.expected);
  }
}

// Messages put back from a recovery journal carry the packet's timestamp; the messages of a
// packet with none may be an empty list: neither disturbs what is held.
TEST(RtpPlayout, EmptyPacketsAndClearing) {
  RtpPlayout playout;
  playout.Add(1000, 5000, {{5000, On(60)}, {5100, On(62)}});
  playout.Add(1010, 5010, {});
  std::vector<RtpMidiBytes> out;
  playout.TakeDue(1000 + RtpPlayout::kDelay, out);
  EXPECT_EQ(out, std::vector<RtpMidiBytes>{On(60)});
  ASSERT_TRUE(playout.NextDue().has_value());
  EXPECT_EQ(*playout.NextDue(), RtpTime(1100 + RtpPlayout::kDelay));
  playout.Clear();
  EXPECT_FALSE(playout.NextDue().has_value());
  // A new session maps afresh: a packet far from the old mapping is not late.
  playout.Add(2000, 90000, {{90000, On(64)}});
  EXPECT_EQ(*playout.NextDue(), RtpTime(2000 + RtpPlayout::kDelay));
}

}  // namespace
