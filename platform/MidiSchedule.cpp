// MidiSchedule.cpp
// When a message moves on JACK: output one cycle after it arrived, at the matching frame; input
// handed on at its own time in the cycle it came in.
#include "platform/MidiSchedule.h"

// ---------------------------------------------------------------------------------------------
// declarations
// ---------------------------------------------------------------------------------------------

namespace {

// `a - b` on the wrapping frame counter.
int64_t FramesAfter(uint32_t a, uint32_t b);

}  // namespace

// ---------------------------------------------------------------------------------------------
// implementation
// ---------------------------------------------------------------------------------------------

namespace {

int64_t FramesAfter(uint32_t a, uint32_t b) {
  return static_cast<int32_t>(a - b);
}

}  // namespace

uint64_t ArrivalStamp(uint64_t nowUsecs, uint64_t arrivalUsecs) {
  if (arrivalUsecs == 0 || arrivalUsecs > nowUsecs) return nowUsecs;
  return nowUsecs - arrivalUsecs < kLongestAge ? arrivalUsecs : nowUsecs - kLongestAge;
}

uint32_t StampFrame(uint64_t stampUsecs, uint64_t cycleUsecs, uint32_t cycleStart, uint32_t frames, uint32_t rate) {
  const int64_t bound = static_cast<int64_t>(MidiPlaySchedule::kFarAhead) * frames;
  const int64_t usecs = stampUsecs >= cycleUsecs ? static_cast<int64_t>(stampUsecs - cycleUsecs)
                                                 : -static_cast<int64_t>(cycleUsecs - stampUsecs);
  // Bounded before it is scaled, so that no product overflows; rounded to the nearest frame.
  const int64_t limitUsecs = rate == 0 ? 0 : (bound + 1) * 1000000 / rate;
  const int64_t clamped = usecs < -limitUsecs ? -limitUsecs : usecs > limitUsecs ? limitUsecs : usecs;
  int64_t offset = (clamped * rate + (clamped >= 0 ? 500000 : -500000)) / 1000000;
  if (offset < -bound) offset = -bound;
  if (offset > bound) offset = bound;
  return cycleStart + static_cast<uint32_t>(static_cast<int32_t>(offset));
}

void MidiPlaySchedule::BeginCycle(uint32_t start, uint32_t frames) {
  m_start = start;
  m_frames = frames;
  m_earliest = 0;
  m_blocked = frames == 0;
}

uint32_t MidiPlaySchedule::Place(uint32_t arrival) const {
  if (m_blocked) return kNotThisCycle;
  const int64_t due = FramesAfter(arrival + m_frames, m_start);   // in frames from this cycle's start
  int64_t offset = due;
  if (due >= static_cast<int64_t>(kFarAhead + 1) * m_frames) offset = 0;   // not of this clock: now
  else if (due >= m_frames) return kNotThisCycle;
  else if (due < 0) offset = 0;   // late: the cycle's first frame
  if (offset < m_earliest) offset = m_earliest;
  return static_cast<uint32_t>(offset);
}

void MidiPlaySchedule::Played(uint32_t offset) {
  if (offset > m_earliest) m_earliest = offset;
}

void MidiPlaySchedule::Blocked() {
  m_blocked = true;
}

MidiInStamp StampInput(uint64_t startUsecs, uint64_t nextUsecs, uint32_t frames, uint32_t offset) {
  MidiInStamp stamp;
  // A cycle longer than 2^32 us (over an hour) comes from no sane clock: bounded, so that the
  // product below cannot overflow.
  uint64_t cycle = nextUsecs > startUsecs ? nextUsecs - startUsecs : 0;
  if (cycle > 0xFFFFFFFFu) cycle = 0xFFFFFFFFu;
  if (frames == 0) {
    stamp.dueUsecs = startUsecs;
    stamp.cycleUsecs = static_cast<uint32_t>(cycle);
    return stamp;
  }
  if (offset >= frames) offset = frames - 1;
  // Rounded to the nearest microsecond.
  stamp.dueUsecs = startUsecs + (cycle * offset + frames / 2) / frames;
  stamp.cycleUsecs = static_cast<uint32_t>(cycle);
  return stamp;
}

uint64_t WaitBeforeHandOn(const MidiInStamp& stamp, uint64_t nowUsecs) {
  if (stamp.dueUsecs <= nowUsecs) return 0;
  const uint64_t wait = stamp.dueUsecs - nowUsecs;
  // The cycle's start as JACK reports it is smoothed over the cycles, so a thread that reads the
  // clock just after the cycle began may find itself before that start: a wait of up to two cycles
  // is still of this clock.
  return wait > 2 * uint64_t(stamp.cycleUsecs) ? 0 : wait;
}
