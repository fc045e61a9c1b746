// MidiClockMeter.h
// The tempo of a MIDI clock as it is played, and how steady it is.
#pragma once
#include <cstddef>
#include <cstdint>

#include <wx/string.h>

// What the meter reads at a moment.
struct MidiClockReading {
  bool running = false;       // at least two clocks in the last window
  double bpm = 0;             // quarter notes a minute, from 24 clocks a quarter note
  double spreadMs = 0;        // the longest interval between two clocks less the shortest
};

// Fed the time of each clock message (0xF8) as it is played, it gives the tempo over the last
// second or so and how steady the clock is: the spread of the intervals between its clocks, the
// longest less the shortest. Pure code on fixed-size state: no allocation, no lock, no clock of its
// own (the caller passes the times in, in microseconds of one steady clock), so the process thread
// may feed it as well as the cable thread.
//
// One thread feeds and reads it (the receiving end's cable thread as it plays each clock, or the
// one that writes it to the port); that thread publishes the reading for the page (atomics in the
// cable's figures), as with the other live figures.
class MidiClockMeter {
public:
  // The window the tempo is read over.
  static constexpr uint64_t kWindowUsecs = 1000000;
  // Clocks kept: a whole window up to 640 BPM (24 clocks a quarter note); a faster clock is read
  // over its last kCapacity clocks, a shorter time.
  static constexpr size_t kCapacity = 256;

  // One clock played at `usecs`. A time before the last one is ignored: it cannot come from a
  // steady clock.
  void Add(uint64_t usecs);
  // The reading at `nowUsecs` (no earlier than the last clock added), over the clocks of the
  // window that ends then. Not running with fewer than two of them (the clock has stopped, or not
  // yet started), nor when they all came at one instant (a burst has no tempo).
  MidiClockReading Read(uint64_t nowUsecs) const;
  // Forgets every clock (a new connection).
  void Reset();

private:
  uint64_t m_times[kCapacity] = {};   // a ring, the oldest at m_next when full
  size_t m_count = 0;
  size_t m_next = 0;
};

// Any thread. The reading as the cable's figures show it, e.g. "Clock 120.0 BPM, steady within
// 0.3 ms"; empty when the clock is not running.
wxString MidiClockText(const MidiClockReading& reading);
