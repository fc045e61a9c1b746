// MidiSchedule.h
// When a message moves on JACK: output one cycle after it arrived, at the matching frame; input
// handed on at its own time in the cycle it came in.
#pragma once
#include <cstdint>

// JACK moves MIDI once per cycle, each event at a frame offset within the cycle. A note keeps its
// place in the cycle on both ends of a cable, so that what was played with a feel arrives with it:
// every message is late by the same amount (about a cycle at each end), never moved to a cycle's
// start.
//
// Both halves are pure arithmetic on fixed-size state: no allocation, no lock, no wait, no clock of
// their own (the caller passes the times in). So JACK's process thread may call them, and the tests
// drive them over a fake clock.
//
// Frame times are JACK's 32-bit frame counter (jack_nframes_t), which wraps: they are compared by
// their signed difference, which holds while the times compared lie within 2^31 frames of each
// other (half a day at 48 kHz).

// ---------------------------------------------------------------------------------------------
// Receiving end: output one cycle after arrival, at the matching frame.
//
// How the JACK backend calls it:
//   - Any thread that sends on the port (the cable thread, in midiOutShortMsg / midiOutLongMsg):
//     stamps the message with the time at which it reached the program (ArrivalStamp: the network
//     read's receive time, else now) as it goes into the port's ring, the stamp stored beside the
//     bytes, so a system-exclusive message keeps one stamp and stays one event.
//   - Process thread, per output port and cycle: BeginCycle(jack_last_frame_time(client), nframes);
//     then for the oldest message in the ring, Place(StampFrame(stamp, the call's own time, ...)):
//     kNotThisCycle leaves it (and all
//     after it) in the ring for a later cycle; an offset is where it is written
//     (jack_midi_event_write(buffer, offset, ...)), after which it is taken from the ring and
//     Played(offset) is called; when the port's buffer has no room for it, Blocked(), and it is
//     the first of the next cycle. So nothing is reordered or dropped, and each message is one
//     event.
// ---------------------------------------------------------------------------------------------
class MidiPlaySchedule {
public:
  static constexpr uint32_t kNotThisCycle = 0xFFFFFFFFu;

  // Process thread, at the start of each cycle: the cycle plays frames [start, start + frames).
  // The delay from arrival to play is one cycle of this length.
  void BeginCycle(uint32_t start, uint32_t frames);

  // Process thread: the frame offset in this cycle at which the oldest waiting message, stamped
  // `arrival`, plays; kNotThisCycle when it is due in a later cycle or this cycle is blocked.
  //   - due (arrival + one cycle) inside this cycle: its matching frame;
  //   - due before this cycle (the message came late, or a cycle was missed): frame 0, its first;
  //   - never before the message played last in this cycle, since a port takes its events in time
  //     order and the messages are taken in the order they came;
  //   - a stamp more than kFarAhead cycles ahead cannot come from the frame clock the cycles run on
  //     (a restarted server, a stamp from another clock); it plays now rather than hold the port.
  uint32_t Place(uint32_t arrival) const;
  // Process thread: the message placed was written at `offset`.
  void Played(uint32_t offset);
  // Process thread: the message placed did not fit the port's buffer; nothing more plays this cycle.
  void Blocked();

  // Cycles ahead of the current one past which a stamp is taken as "now" (see Place).
  static constexpr uint32_t kFarAhead = 3;

private:
  uint32_t m_start = 0;
  uint32_t m_frames = 0;
  uint32_t m_earliest = 0;   // the first offset still free in time order this cycle
  bool m_blocked = true;     // before the first cycle nothing plays
};

// Both ends keep time on the program's steady clock (microseconds), and each cycle starts when its
// process call begins. JACK's own estimate of the time of a frame is smoothed over many cycles:
// after a stall it can lag the cycles by several milliseconds for hundreds of cycles, and a cable
// timed by it plays notes that much late (or early) all the while; a process call's own time is
// off only for the cycle it was late in.

// The time a message is stamped with as it goes into the ring: the time it reached the program,
// when the sending thread knows it (a network read's receive time, see midiOutSetArrival), so that
// a reader woken late does not move it; else now. An arrival of 0 or one ahead of now counts as
// now; one more than kLongestAge back as that far back.
uint64_t ArrivalStamp(uint64_t nowUsecs, uint64_t arrivalUsecs);
constexpr uint64_t kLongestAge = 1000000;

// Process thread: the frame on the cycles' frame clock at which a message stamped `stampUsecs`
// came, for Place, in a cycle whose first frame is `cycleStart` and whose process call began at
// `cycleUsecs`, at `rate` frames a second. A stamp more than kFarAhead cycles of `frames` away
// either way is taken as that many cycles away: far back plays at once, and the frame counter's
// wrap stays far away.
uint32_t StampFrame(uint64_t stampUsecs, uint64_t cycleUsecs, uint32_t cycleStart, uint32_t frames, uint32_t rate);

// ---------------------------------------------------------------------------------------------
// Forwarding end: input handed on at its own time.
//
// An input event arrives in the process callback of the cycle after it was played, with its frame
// offset in that cycle. Handed on at the cycle's start plus its offset, every event is late by the
// same cycle, instead of a whole cycle's events going to the connection at once.
//
// How the JACK backend calls it:
//   - Process thread, per cycle: for each input event StampInput(startUsecs, startUsecs + the
//     cycle's length, nframes, event.time), startUsecs being the time the process call began, the
//     stamp pushed into the port's ring with the event's bytes.
//   - Delivery thread: among the rings' oldest events, the one with the earliest due time goes next
//     (so one cable's wait never holds back another's earlier event); it waits on its wake signal
//     for WaitBeforeHandOn(stamp, now) microseconds (a wake only re-checks), then
//     hands the event to the cable (ForwardMidiInProc). Events of one port are taken in ring
//     order, so their order is kept even when their stamps are not.
// ---------------------------------------------------------------------------------------------

// What the process thread records beside each input event. Plain data, copied into the ring.
struct MidiInStamp {
  uint64_t dueUsecs = 0;    // jack_get_time() microseconds at which the event is handed on
  uint32_t cycleUsecs = 0;  // the length of the cycle that stamped it: the longest wait it may ask
};

// Process thread (or any): the stamp of an event at `offset` frames into a cycle of `frames`
// frames that starts at `startUsecs` and whose next cycle is expected at `nextUsecs`. The cycle's
// frames are spread evenly over its time. An offset past the cycle is taken as its last frame; a
// next cycle that is not after this one (a clock that has not settled) as a cycle of no length.
MidiInStamp StampInput(uint64_t startUsecs, uint64_t nextUsecs, uint32_t frames, uint32_t offset);

// Delivery thread: microseconds to wait, at `nowUsecs`, before handing on the event stamped so; 0
// to hand it on at once (its time has come or gone: a late one goes at once, in order). A due time
// more than two of the stamping cycle's lengths ahead cannot come from the clock the delivery thread
// reads (the stamp was made after its cycle began, whose start JACK smooths by a little), so such
// an event goes at once too, never held.
uint64_t WaitBeforeHandOn(const MidiInStamp& stamp, uint64_t nowUsecs);
