// MidiClockMeter.cpp
// The tempo of a MIDI clock as it is played, and how steady it is.
#include "engine/MidiClockMeter.h"

#include <wx/intl.h>

// ---------------------------------------------------------------------------------------------
// declarations
// ---------------------------------------------------------------------------------------------

namespace {

// MIDI clock runs at 24 clocks a quarter note.
constexpr double kClocksPerQuarter = 24;

}  // namespace

// ---------------------------------------------------------------------------------------------
// implementation
// ---------------------------------------------------------------------------------------------

void MidiClockMeter::Add(uint64_t usecs) {
  // The slot before m_next holds the newest time; adding kCapacity first keeps the unsigned index
  // from wrapping at slot 0. A time earlier than the newest is ignored, so stored times never
  // decrease and Read's unsigned subtraction cannot underflow.
  if (m_count > 0 && usecs < m_times[(m_next + kCapacity - 1) % kCapacity]) return;
  m_times[m_next] = usecs;
  m_next = (m_next + 1) % kCapacity;
  if (m_count < kCapacity) ++m_count;
}

MidiClockReading MidiClockMeter::Read(uint64_t nowUsecs) const {
  MidiClockReading reading;
  const uint64_t from = nowUsecs > kWindowUsecs ? nowUsecs - kWindowUsecs : 0;
  size_t clocks = 0;
  uint64_t first = 0, last = 0, shortest = UINT64_MAX, longest = 0;
  for (size_t k = 0; k < m_count; ++k) {
    // Oldest first: slot 0 until the ring has filled, from then on m_next, the slot to be
    // overwritten next.
    const uint64_t t = m_times[(m_next + kCapacity - m_count + k) % kCapacity];
    if (t < from) continue;
    if (clocks == 0) {
      first = t;
    } else {
      const uint64_t interval = t - last;
      if (interval < shortest) shortest = interval;
      if (interval > longest) longest = interval;
    }
    last = t;
    ++clocks;
  }
  // One clock makes no interval, and clocks all at one time would make the mean zero, which the
  // tempo divides by.
  if (clocks < 2 || last == first) return reading;
  const double meanUsecs = static_cast<double>(last - first) / static_cast<double>(clocks - 1);
  reading.running = true;
  // 25 clocks over 500000 microseconds make 24 intervals averaging 20833.3, hence 120 BPM.
  reading.bpm = 60e6 / (meanUsecs * kClocksPerQuarter);
  // Intervals between 20000 and 21500 microseconds give 1.5 ms.
  reading.spreadMs = static_cast<double>(longest - shortest) / 1000.0;
  return reading;
}

void MidiClockMeter::Reset() {
  m_count = 0;
  m_next = 0;
}

wxString MidiClockText(const MidiClockReading& reading) {
  if (!reading.running) return wxString();
  return wxString::Format(_("Clock %.1f BPM, steady within %.1f ms"), reading.bpm, reading.spreadMs);
}
