// MidiHeldNotes.h
// What a MIDI port has been told to hold (notes and pedals), so that a cable can let go of it.
#pragma once
#include <cstddef>
#include <cstdint>

// The notes and pedals that a stream of short messages leaves held, per channel: notes by key,
// and the sustain (64), sostenuto (66) and soft (67) pedals. Pure code, one thread at a time.
//
// The receiving end feeds it every message it plays; when the cable stops playing, Release hands
// out a note-off for every held note and a pedal-off for every held pedal, so that nothing keeps
// sounding at the synth. The forwarding end feeds it what went out on the connection, and when
// its queue is full, keeps the releases of those notes and pedals aside (TakeRelease) instead of
// losing them.
class MidiHeldNotes {
public:
  // How many of each Release handed out.
  struct Count {
    size_t notes = 0;
    size_t pedals = 0;
  };

  // Takes one short message (status in the lowest byte, then the data bytes) as played. A note-on
  // holds its key once more; a note-off, or a note-on with velocity 0, lets go of it once; a pedal
  // with any value but 0 is held, 0 releases it; all-sound-off, all-notes-off and the mode
  // messages let go of every note of the channel, reset-all-controllers of its pedals. Anything
  // else (program change, pitch bend, other controllers, system messages) holds nothing.
  void Track(uint32_t packed);

  bool Empty() const { return m_heldNotes == 0 && m_heldPedals == 0; }

  // Calls play(packed) with the release of everything held, channel by channel (notes by key,
  // then the pedals), and forgets it. A note held twice is released twice: a synth that stacks
  // voices needs both, and one that does not takes the second as a no-op.
  template <class Play>
  Count Release(Play&& play);

  // When packed releases something held here (a note-off or zero-velocity note-on of a held key,
  // a pedal-off of a held pedal, all-notes-off on a channel with notes held, ...), moves that from
  // here into `owed` as held and returns true; `owed.Release` then hands out the releases that
  // were due. Returns false, and changes nothing, for a message that releases nothing held here.
  bool TakeRelease(uint32_t packed, MidiHeldNotes& owed);

private:
  static constexpr int kChannels = 16;
  static constexpr int kKeys = 128;
  static constexpr unsigned char kPedals[3] = {64, 66, 67};

  void HoldNote(int channel, int key);
  void LetGoNote(int channel, int key);
  void LetGoChannelNotes(int channel, MidiHeldNotes* owed);
  // Lets go of a held pedal (PedalBit) or of every held note or pedal of a channel; what was held
  // moves into `owed` when it is given.
  void LetGoPedal(int channel, unsigned bit, MidiHeldNotes* owed);
  void LetGoChannelPedals(int channel, MidiHeldNotes* owed);
  // The bit of a pedal controller in a channel's pedal mask; 0 for any other controller.
  static unsigned PedalBit(int controller);

  // Times each key was struck and not yet let go; capped so a stuck stream cannot wrap it.
  unsigned char m_notes[kChannels][kKeys] = {};
  unsigned char m_pedals[kChannels] = {};   // PedalBit of each held pedal
  size_t m_heldNotes = 0;                    // sum of m_notes
  size_t m_heldPedals = 0;                   // bits set in m_pedals
};

template <class Play>
MidiHeldNotes::Count MidiHeldNotes::Release(Play&& play) {
  Count count;
  if (Empty()) return count;
  for (int channel = 0; channel < kChannels; ++channel) {
    for (int key = 0; key < kKeys; ++key) {
      for (; m_notes[channel][key] > 0; --m_notes[channel][key]) {
        // Note-off with the middle release velocity: the one a keyboard without release
        // velocity sends.
        play(static_cast<uint32_t>(0x80 | channel) | static_cast<uint32_t>(key) << 8 | 0x40u << 16);
        ++count.notes;
      }
    }
    for (unsigned char controller : kPedals) {
      if (!(m_pedals[channel] & PedalBit(controller))) continue;
      play(static_cast<uint32_t>(0xB0 | channel) | static_cast<uint32_t>(controller) << 8);
      ++count.pedals;
    }
    m_pedals[channel] = 0;
  }
  m_heldNotes = 0;
  m_heldPedals = 0;
  return count;
}

// The controls a stream of short messages moved away from where a synth rests, per channel: the
// pitch bend off its centre and the modulation wheel off 0. Pure code, one thread at a time.
//
// The receiving end feeds it every message it plays; whenever it releases its held notes (a loss,
// a stop), Restore puts those controls back, so that the synth is left as neutral as the cable
// found it and the next note played there does not sound bent or wobbling.
class MidiMovedControls {
public:
  // Takes one short message as played. A pitch bend moves or centres its channel's bend, a
  // modulation controller (1) moves or zeroes its wheel, reset-all-controllers puts both back;
  // anything else moves nothing.
  void Track(uint32_t packed);

  bool Empty() const { return m_moved == 0; }

  // Calls play(packed) for each channel left moved (in channel order): the pitch bend centred
  // (E0 00 40), then the modulation at 0 (B0 01 00), only for what is moved; and forgets it.
  // Returns how many messages it handed out.
  template <class Play>
  size_t Restore(Play&& play);

private:
  static constexpr int kChannels = 16;
  static constexpr unsigned kBend = 1;
  static constexpr unsigned kModulation = 2;

  void Set(int channel, unsigned bit, bool moved);

  unsigned char m_channels[kChannels] = {};   // kBend and kModulation of each moved channel
  size_t m_moved = 0;                         // bits set in m_channels
};

template <class Play>
size_t MidiMovedControls::Restore(Play&& play) {
  size_t count = 0;
  if (Empty()) return count;
  for (int channel = 0; channel < kChannels; ++channel) {
    if (m_channels[channel] & kBend) {
      play(static_cast<uint32_t>(0xE0 | channel) | 0x40u << 16);
      ++count;
    }
    if (m_channels[channel] & kModulation) {
      play(static_cast<uint32_t>(0xB0 | channel) | 0x01u << 8);
      ++count;
    }
    m_channels[channel] = 0;
  }
  m_moved = 0;
  return count;
}
