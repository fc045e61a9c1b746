// RtpJournal.h
// The recovery journal of network MIDI: what a sender keeps of recent packets, and how a receiver puts back what a lost one carried.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

using RtpMidiBytes = std::vector<uint8_t>;

// Sending side, on the cable thread only; pure code. Keeps, per channel, the last program change
// (chapter P), the last value of each controller 0-119 (chapter C), the last pitch wheel position
// (chapter W) and the last note-on or note-off of each key (chapter N) that went out in packets
// the peer has not yet acknowledged, and writes them as a recovery journal into each packet.
// Controllers 120-127 (all notes off and the other mode messages) are journalled as the note-offs
// they cause. Bank select travels as the controllers 0 and 32; aftertouch and system messages are
// not journalled.
//
// Sequence numbers are extended to 32 bits by the caller (the payload writer), so trimming never
// mistakes an old packet for a new one when the 16-bit numbers wrap.
class RtpJournalSender {
public:
  // firstSequence: the extended sequence number of the first packet this journal will cover.
  explicit RtpJournalSender(uint32_t firstSequence = 0);

  // The journal for the packet about to be sent: everything recorded since the checkpoint (the
  // oldest packet not acknowledged). Appended to `out`; an empty journal is its 3-byte header.
  void Encode(std::vector<uint8_t>& out) const;
  // One short message (status first) that went out in packet `sequence`.
  void Record(uint32_t sequence, const uint8_t* message, size_t size);
  // The peer has received every packet up to `acknowledged` (16 bits, from its feedback): what
  // those carried leaves the journal. `newest` is the extended number of the last packet sent; an
  // acknowledgement of a packet not yet sent is ignored.
  void Trim(uint16_t acknowledged, uint32_t newest);

  uint32_t checkpoint() const { return m_checkpoint; }
  bool Empty() const;

private:
  static constexpr int kChannels = 16;
  static constexpr uint32_t kNone = 0;   // an entry's `at` is its packet's sequence number + 1

  struct Channel {
    uint32_t programAt = kNone;
    uint8_t program = 0;
    uint32_t wheelAt = kNone;
    uint8_t wheel[2] = {};   // first (low) and second (high) data byte
    uint32_t controllerAt[120] = {};
    uint8_t controller[120] = {};
    uint32_t noteAt[128] = {};
    uint8_t velocity[128] = {};   // 0: the last word on the key was a note-off
  };

  bool Live(uint32_t at) const { return at != kNone && at - 1 >= m_checkpoint; }
  void EncodeChannel(int channel, std::vector<uint8_t>& out) const;

  uint32_t m_checkpoint;
  Channel m_channels[kChannels];
};

// Receiving side, on the cable thread only; pure code. Tracks what the messages played so far
// have left at the synth (keys held, controller values, programs), and when packets were lost,
// works out from the journal of the next packet the messages that put the synth back as the
// sender left it: note-offs of held keys that the journal says were released, controllers (pedal
// releases among them) whose value differs, the pitch wheel where it differs (a bend let go),
// program changes that differ. Each goes out once: once
// played, the state matches the journal and the same journal in the next packet gives nothing.
// Lost note-ons are not played late.
class RtpJournalReceiver {
public:
  RtpJournalReceiver();

  // Takes one message as played (status first; a system message changes nothing).
  void Track(const uint8_t* message, size_t size);

  enum class Recovery {
    Recovered,    // the journal covers every lost packet: `out` holds what to play (maybe nothing)
    NotCovered,   // its checkpoint is after the first lost packet: nothing taken from it
    Malformed,    // the journal does not parse: nothing taken from it
  };
  // Packets from `firstLost` up to the current one were lost; `journal` is the current packet's.
  // Appends the messages to play, before the packet's own commands.
  Recovery Recover(const uint8_t* journal, size_t size, uint16_t firstLost, std::vector<RtpMidiBytes>& out);
  // Without a usable journal: a note-off for every held key and a release of every held pedal
  // (sustain, sostenuto, soft), which the lost packets may have carried.
  void ReleaseHeld(std::vector<RtpMidiBytes>& out);

private:
  static constexpr int kChannels = 16;

  bool m_held[kChannels][128] = {};
  int16_t m_controller[kChannels][128];   // -1: not known
  int16_t m_program[kChannels];           // -1: not known
  int16_t m_wheel[kChannels];             // 14 bits; -1: not known
};
