// MidiScheduleTest.cpp
// When a message moves on JACK, over a fake clock: output one cycle after arrival at the matching
// frame, input handed on at its cycle's start plus its offset.
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <vector>

#include "platform/MidiSchedule.h"

// ---------------------------------------------------------------------------------------------
// declarations
// ---------------------------------------------------------------------------------------------

namespace {

// A message as the cable thread sends it: its name in the test, its stamp, the frame time at which
// it reaches the port's ring (later than its stamp when the sender was held up), its size.
struct Sent {
  char name;
  uint32_t stamp;
  uint32_t queued;
  uint32_t size = 3;
};

// Where a message was written: the cycle (by its start frame) and the offset in it.
struct Written {
  char name;
  uint32_t cycle;
  uint32_t offset;
  uint32_t size;
};
bool operator==(const Written& a, const Written& b) {
  return a.name == b.name && a.cycle == b.cycle && a.offset == b.offset && a.size == b.size;
}
void PrintTo(const Written& w, std::ostream* os) {
  *os << w.name << "@" << w.cycle << "+" << w.offset << "(" << w.size << " bytes)";
}

// The process callback over a fake clock: each cycle (by its start frame) runs as the cycle starts
// and sees the messages queued before that; a port buffer holds `room` bytes a cycle.
std::vector<Written> Play(const std::vector<Sent>& sent, const std::vector<uint32_t>& cycles,
                          uint32_t frames, uint32_t room);

}  // namespace

// ---------------------------------------------------------------------------------------------
// implementation
// ---------------------------------------------------------------------------------------------

namespace {

std::vector<Written> Play(const std::vector<Sent>& sent, const std::vector<uint32_t>& cycles,
                          uint32_t frames, uint32_t room) {
  MidiPlaySchedule schedule;
  std::deque<Sent> ring;
  size_t next = 0;
  std::vector<Written> written;
  for (uint32_t start : cycles) {
    while (next < sent.size() && static_cast<int32_t>(sent[next].queued - start) < 0) ring.push_back(sent[next++]);
    schedule.BeginCycle(start, frames);
    uint32_t left = room;
    while (!ring.empty()) {
      const uint32_t offset = schedule.Place(ring.front().stamp);
      if (offset == MidiPlaySchedule::kNotThisCycle) break;
      EXPECT_LT(offset, frames);
      if (ring.front().size > left) {
        schedule.Blocked();
        EXPECT_EQ(schedule.Place(ring.front().stamp), MidiPlaySchedule::kNotThisCycle);
        break;
      }
      left -= ring.front().size;
      written.push_back({ring.front().name, start, offset, ring.front().size});
      schedule.Played(offset);
      ring.pop_front();
    }
  }
  return written;
}

struct PlayCase {
  const char* what;
  std::vector<Sent> sent;
  std::vector<uint32_t> cycles;   // start frames of the cycles that run
  uint32_t room;
  std::vector<Written> expect;
};

// Cycles of 256 frames from frame 1000.
const uint32_t kFrames = 256;
constexpr uint32_t C(int k) { return 1000 + 256 * static_cast<uint32_t>(k); }
const std::vector<uint32_t> kSixCycles = {C(0), C(1), C(2), C(3), C(4), C(5)};

TEST(MidiPlaySchedule, PlaysEachMessageOneCycleAfterItsArrivalAtTheMatchingFrame) {
  const uint32_t kWrap = 0xFFFFFF80u;   // two cycles before the frame counter wraps
  const PlayCase kCases[] = {
    {"a note keeps its place in the cycle, one cycle later", {{'a', C(0) + 10, C(0) + 10}}, kSixCycles, 1024,
     {{'a', C(1), 10, 3}}},
    {"notes across a cycle keep their spacing", {{'a', C(0) + 0, C(0) + 0}, {'b', C(0) + 100, C(0) + 100},
     {'c', C(0) + 255, C(0) + 255}, {'d', C(1) + 7, C(1) + 7}}, kSixCycles, 1024,
     {{'a', C(1), 0, 3}, {'b', C(1), 100, 3}, {'c', C(1), 255, 3}, {'d', C(2), 7, 3}}},
    {"a message that arrives at a cycle's last frame plays at the last frame of the next",
     {{'a', C(1) - 1, C(1) - 1}}, kSixCycles, 1024, {{'a', C(1), 255, 3}}},
    {"two messages on one frame play on one frame, in order", {{'a', C(0) + 40, C(0) + 40}, {'b', C(0) + 40, C(0) + 40}},
     kSixCycles, 1024, {{'a', C(1), 40, 3}, {'b', C(1), 40, 3}}},
    {"a message held up on its way plays late at the first frame, then the rest on time",
     {{'a', C(0) + 200, C(2) + 10}, {'b', C(2) + 20, C(2) + 20}}, kSixCycles, 1024,
     {{'a', C(3), 0, 3}, {'b', C(3), 20, 3}}},
    {"late messages all play at the first frame, in order",
     {{'a', C(0) + 50, C(2) + 1}, {'b', C(0) + 20, C(2) + 2}, {'c', C(1) + 200, C(2) + 3}}, kSixCycles, 1024,
     {{'a', C(3), 0, 3}, {'b', C(3), 0, 3}, {'c', C(3), 0, 3}}},
    {"a missed cycle plays its messages at the next cycle's first frame, in order",
     {{'a', C(0) + 30, C(0) + 30}, {'b', C(0) + 90, C(0) + 90}, {'c', C(1) + 5, C(1) + 5}}, {C(0), C(2), C(3)},
     1024, {{'a', C(2), 0, 3}, {'b', C(2), 0, 3}, {'c', C(2), 5, 3}}},
    {"a stamp earlier than the one before plays no earlier than it: nothing reordered",
     {{'a', C(0) + 120, C(0) + 120}, {'b', C(0) + 60, C(0) + 121}}, kSixCycles, 1024,
     {{'a', C(1), 120, 3}, {'b', C(1), 120, 3}}},
    {"a message stamped a little ahead holds back the ones after it: nothing reordered",
     {{'a', C(1) + 5, C(1) - 10}, {'b', C(0) + 100, C(1) - 5}}, kSixCycles, 1024,
     {{'a', C(2), 5, 3}, {'b', C(2), 5, 3}}},
    {"system-exclusive plays as one event at its frame, between the notes around it",
     {{'a', C(0) + 10, C(0) + 10}, {'x', C(0) + 11, C(0) + 11, 300}, {'b', C(0) + 12, C(0) + 12}}, kSixCycles,
     1024, {{'a', C(1), 10, 3}, {'x', C(1), 11, 300}, {'b', C(1), 12, 3}}},
    {"system-exclusive that does not fit waits whole for the next cycle, and the notes after it too",
     {{'a', C(0) + 10, C(0) + 10}, {'x', C(0) + 11, C(0) + 11, 300}, {'b', C(1) + 12, C(1) + 12, 2}}, kSixCycles,
     302, {{'a', C(1), 10, 3}, {'x', C(2), 0, 300}, {'b', C(2), 12, 2}}},
    {"the frame counter wrapping changes nothing",
     {{'a', kWrap + 10, kWrap + 10}, {'b', kWrap + 250, kWrap + 250}, {'c', kWrap + 256 + 100, kWrap + 256 + 100}},
     {kWrap, kWrap + 256, kWrap + 512, kWrap + 768}, 1024,
     {{'a', kWrap + 256, 10, 3}, {'b', kWrap + 256, 250, 3}, {'c', kWrap + 512, 100, 3}}},
    {"a stamp from no clock of these cycles plays at once instead of holding the port",
     {{'a', C(0) + 5000, C(0) + 1}, {'b', C(0) + 2, C(0) + 2}}, kSixCycles, 1024,
     {{'a', C(1), 0, 3}, {'b', C(1), 2, 3}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Play(c.sent, c.cycles, kFrames, c.room), c.expect);
  }
}

TEST(MidiPlaySchedule, PlaysNothingBeforeItsFirstCycleOrInACycleOfNoFrames) {
  MidiPlaySchedule schedule;
  EXPECT_EQ(schedule.Place(0), MidiPlaySchedule::kNotThisCycle);
  schedule.BeginCycle(1000, 0);
  EXPECT_EQ(schedule.Place(900), MidiPlaySchedule::kNotThisCycle);
  schedule.BeginCycle(1256, 256);
  EXPECT_EQ(schedule.Place(900), 0u);
}

struct StampCase {
  const char* what;
  uint64_t start, next;
  uint32_t frames, offset;
  uint64_t due;
};

TEST(StampInput, SpreadsTheCycleFramesEvenlyOverItsTime) {
  const StampCase kCases[] = {
    {"the first frame is the cycle's start", 1000000, 1005333, 256, 0, 1000000},
    {"the middle frame is half the cycle later", 1000000, 1005333, 256, 128, 1002667},
    {"the last frame is one frame before the next cycle", 1000000, 1005333, 256, 255, 1005312},
    {"1024 frames at 48 kHz", 5000000, 5021333, 1024, 512, 5010667},
    {"the cycle as measured, not as nominal: a slow clock stretches it", 1000000, 1005400, 256, 128, 1002700},
    {"an offset past the cycle is its last frame", 1000000, 1005333, 256, 4000, 1005312},
    {"a next cycle not after this one is a cycle of no length", 1000000, 999000, 256, 200, 1000000},
    {"a cycle of no frames hands on at its start", 1000000, 1005333, 0, 0, 1000000},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(StampInput(c.start, c.next, c.frames, c.offset).dueUsecs, c.due);
  }
}

TEST(ArrivalStamp, AMessageIsStampedWithWhenItReachedTheProgram) {
  struct Case {
    const char* what;
    uint64_t now, arrival, stamp;
  } kCases[] = {
    {"no arrival known: now", 5000000, 0, 5000000},
    {"arrived 3 ms ago", 5000000, 4997000, 4997000},
    {"ahead of now (another clock): now", 5000000, 5000100, 5000000},
    {"more than a second back: a second back", 9000000, 1000, 8000000},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ArrivalStamp(c.now, c.arrival), c.stamp);
  }
}

TEST(StampFrame, PutsAStampOnTheCyclesFrameClockFromTheTimeTheCycleBegan) {
  struct Case {
    const char* what;
    uint64_t stamp, cycleUsecs;
    uint32_t cycleStart, frames, rate;
    uint32_t frame;
  } kCases[] = {
    {"as the cycle began: its first frame", 2000000, 2000000, 1280, 256, 48000, 1280},
    {"1 ms before: 48 frames before", 1999000, 2000000, 1280, 256, 48000, 1232},
    {"rounded to the nearest frame", 1999990, 2000000, 1280, 256, 48000, 1280},
    {"after the cycle began (sent during the call)", 2000500, 2000000, 1280, 256, 48000, 1304},
    {"at another rate", 1990000, 2000000, 100000, 1024, 44100, 99559},
    {"far back: three cycles back", 1000, 9000000, 100000, 256, 48000, 100000 - 3 * 256},
    {"far ahead: three cycles ahead", 9000000, 1000, 100000, 256, 48000, 100000 + 3 * 256},
    {"back across the frame counter's wrap", 1999000, 2000000, 10, 256, 48000, 0xFFFFFFFFu - 37},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(StampFrame(c.stamp, c.cycleUsecs, c.cycleStart, c.frames, c.rate), c.frame);
  }
}

// A reader woken late stamps what it read at the time it arrived: the schedule plays it one cycle
// after that, at its own frame, not one cycle after the wake.
TEST(StampFrame, AReadWokenLateStillPlaysOneCycleAfterArrival) {
  // The cycle 1280..1535 began at 2,000,000 us. A message arrived 1 ms before that (at frame 1232
  // of the cycle before) and was read 3 ms later: one cycle after its arrival is frame 1488.
  const uint64_t stamp = ArrivalStamp(2000000 + 2000, 1999000);
  MidiPlaySchedule schedule;
  schedule.BeginCycle(1280, 256);
  EXPECT_EQ(schedule.Place(StampFrame(stamp, 2000000, 1280, 256, 48000)), 1488u - 1280);
  // One that arrived 7 ms before the cycle began: its time has passed, at the cycle's first frame.
  EXPECT_EQ(schedule.Place(StampFrame(ArrivalStamp(2001000, 1993000), 2000000, 1280, 256, 48000)), 0u);
}

// The delivery thread over a fake clock: it wakes at `wake`, and hands on the events of its ring in
// order, each at its due time or at once when that has passed. Returns the hand-on times.
std::vector<uint64_t> HandOn(const std::vector<MidiInStamp>& ring, uint64_t wake) {
  std::vector<uint64_t> times;
  uint64_t now = wake;
  for (const MidiInStamp& stamp : ring) {
    now += WaitBeforeHandOn(stamp, now);
    times.push_back(now);
  }
  return times;
}

struct HandOnCase {
  const char* what;
  std::vector<uint32_t> offsets;   // of one 256-frame cycle from 1 000 000 us to 1 005 333 us
  uint64_t wake;                   // when the delivery thread first looks
  std::vector<uint64_t> expect;
};

TEST(WaitBeforeHandOn, HandsEachEventOnAtItsCycleStartPlusItsOffset) {
  const HandOnCase kCases[] = {
    {"a thread in time hands each on at its own time", {0, 64, 200}, 1000000, {1000000, 1001333, 1004166}},
    {"a thread woken late hands on what is due at once, the rest at its time", {0, 64, 200}, 1002000,
     {1002000, 1002000, 1004166}},
    {"a thread woken after the cycle hands all on at once, in order", {10, 20, 30}, 1009000,
     {1009000, 1009000, 1009000}},
    {"events of one frame go together", {100, 100}, 1000000, {1002083, 1002083}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    std::vector<MidiInStamp> ring;
    for (uint32_t offset : c.offsets) ring.push_back(StampInput(1000000, 1005333, 256, offset));
    EXPECT_EQ(HandOn(ring, c.wake), c.expect);
  }
}

TEST(WaitBeforeHandOn, NeverHoldsAnEventLongerThanTwoOfItsCycles) {
  const MidiInStamp stamp = StampInput(1000000, 1005333, 256, 255);
  EXPECT_EQ(WaitBeforeHandOn(stamp, 1000000), 5312u);
  EXPECT_EQ(WaitBeforeHandOn(stamp, 1005312), 0u);
  // A clock read a little before the cycle's start as JACK smooths it: still waits its time.
  EXPECT_EQ(WaitBeforeHandOn(stamp, 999700), 5612u);
  EXPECT_EQ(WaitBeforeHandOn(stamp, 1005312 - 2 * 5333), 2 * 5333u);
  EXPECT_EQ(WaitBeforeHandOn(stamp, 1005312 - 2 * 5333 - 1), 0u);
  // A reading from before the cycle began is from another clock: handed on now, not in hours.
  EXPECT_EQ(WaitBeforeHandOn(stamp, 10), 0u);
}

}  // namespace
