// MidiClockMeterTest.cpp
// The tempo of a MIDI clock and how steady it is, over exact times.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/MidiClockMeter.h"

// ---------------------------------------------------------------------------------------------
// declarations
// ---------------------------------------------------------------------------------------------

namespace {

using Times = std::vector<uint64_t>;

// A clock at `bpm` (24 clocks a quarter note) from `fromUsecs` for `seconds`, each time exact to
// the microsecond.
Times Steady(double bpm, uint64_t fromUsecs, double seconds);
// The times given, then the more times given.
Times Then(Times times, const Times& more);
// The times given, the one at `index` moved by `byUsecs`.
Times Moved(Times times, size_t index, int64_t byUsecs);

}  // namespace

// ---------------------------------------------------------------------------------------------
// implementation
// ---------------------------------------------------------------------------------------------

namespace {

Times Steady(double bpm, uint64_t fromUsecs, double seconds) {
  const double interval = 60e6 / (bpm * 24);   // 120 BPM: 20833.33 us
  Times times;
  for (int k = 0; k * interval < seconds * 1e6; ++k)
    times.push_back(fromUsecs + static_cast<uint64_t>(std::llround(k * interval)));
  return times;
}

Times Then(Times times, const Times& more) {
  times.insert(times.end(), more.begin(), more.end());
  return times;
}

Times Moved(Times times, size_t index, int64_t byUsecs) {
  times[index] = static_cast<uint64_t>(static_cast<int64_t>(times[index]) + byUsecs);
  return times;
}

// Every other clock of a steady 120 BPM clock late by `lateUsecs`.
Times Wavering(uint64_t lateUsecs) {
  Times times = Steady(120, 10000000, 2);
  for (size_t k = 1; k < times.size(); k += 2) times[k] += lateUsecs;
  return times;
}

struct MeterCase {
  const char* what;
  Times clocks;
  uint64_t now;          // when it is read; 0: at the last clock
  std::string expect;    // the figures' text
};

TEST(MidiClockMeter, ReadsTheTempoOverTheLastSecondAndTheSpreadOfItsIntervals) {
  const Times at120 = Steady(120, 10000000, 2);
  const MeterCase kCases[] = {
    {"120 BPM to the microsecond is steady", at120, 0, "Clock 120.0 BPM, steady within 0.0 ms"},
    {"clocks alternately 0.15 ms late make intervals 0.3 ms apart", Wavering(150), 0,
     "Clock 120.0 BPM, steady within 0.3 ms"},
    {"one clock 5 ms late stretches one interval and shrinks the next, not the tempo",
     Moved(at120, at120.size() - 10, 5000), 0, "Clock 120.0 BPM, steady within 10.0 ms"},
    {"a clock 5 ms late more than a second ago is forgotten", Moved(at120, 3, 5000), 0,
     "Clock 120.0 BPM, steady within 0.0 ms"},
    {"90 BPM", Steady(90, 0, 2), 0, "Clock 90.0 BPM, steady within 0.0 ms"},
    {"a tempo with a fraction", Steady(127.5, 0, 2), 0, "Clock 127.5 BPM, steady within 0.0 ms"},
    {"300 BPM", Steady(300, 0, 2), 0, "Clock 300.0 BPM, steady within 0.0 ms"},
    {"a clock faster than the meter holds a second of is read over its last clocks",
     Steady(2500, 0, 2), 0, "Clock 2500.0 BPM, steady within 0.0 ms"},
    {"a change of tempo shows within a second", Then(Steady(100, 0, 3), Steady(140, 3000000, 1.5)), 0,
     "Clock 140.0 BPM, steady within 0.0 ms"},
    {"a clock that stopped over a second ago shows nothing", at120, at120.back() + 1000001, ""},
    {"a clock that stopped half a second ago still shows its tempo", at120, at120.back() + 500000,
     "Clock 120.0 BPM, steady within 0.0 ms"},
    {"one clock is no tempo", {5000000}, 0, ""},
    {"no clock is no tempo", {}, 5000000, ""},
    {"clocks all at one instant are no tempo", {5000000, 5000000, 5000000}, 0, ""},
    {"a time before the last one is ignored", Then(Steady(120, 10000000, 1), {10000000}), 0,
     "Clock 120.0 BPM, steady within 0.0 ms"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    MidiClockMeter meter;
    for (uint64_t t : c.clocks) meter.Add(t);
    const uint64_t now = c.now ? c.now : c.clocks.back();
    EXPECT_EQ(MidiClockText(meter.Read(now)).utf8_string(), c.expect);
  }
}

TEST(MidiClockMeter, GivesTheTempoItselfAsWellAsItsText) {
  MidiClockMeter meter;
  for (uint64_t t : Wavering(150)) meter.Add(t);
  const MidiClockReading reading = meter.Read(12000000);
  ASSERT_TRUE(reading.running);
  EXPECT_NEAR(reading.bpm, 120.0, 0.05);   // the window may begin or end on a late clock
  EXPECT_NEAR(reading.spreadMs, 0.3, 0.002);
}

TEST(MidiClockMeter, ForgetsEveryClockOnReset) {
  MidiClockMeter meter;
  for (uint64_t t : Steady(90, 0, 2)) meter.Add(t);
  meter.Reset();
  EXPECT_FALSE(meter.Read(2000000).running);
  // And starts afresh: an earlier clock than the forgotten ones is taken.
  for (uint64_t t : Steady(120, 0, 1)) meter.Add(t);
  EXPECT_EQ(MidiClockText(meter.Read(1000000)).utf8_string(), "Clock 120.0 BPM, steady within 0.0 ms");
}

}  // namespace
