// MidiHeldNotes.cpp
// What a MIDI port has been told to hold (notes and pedals), so that a cable can let go of it.
#include "engine/MidiHeldNotes.h"

// ---------------------------------------------------------------------------------------------
// declarations
// ---------------------------------------------------------------------------------------------

namespace {

// Controllers that let go of every note of their channel: all sound off, all notes off, and the
// omni and mono/poly mode messages, which imply all notes off.
bool ReleasesAllNotes(int controller) {
  return controller == 120 || (controller >= 123 && controller <= 127);
}

constexpr int kResetAllControllers = 121;

// A note count stops here: a stream that strikes one key forever without letting go must not
// wrap it round to "not held".
constexpr unsigned char kMaxStrikes = 255;

}  // namespace

// ---------------------------------------------------------------------------------------------
// implementation
// ---------------------------------------------------------------------------------------------

unsigned MidiHeldNotes::PedalBit(int controller) {
  switch (controller) {
    case 64: return 1;
    case 66: return 2;
    case 67: return 4;
    default: return 0;
  }
}

void MidiHeldNotes::HoldNote(int channel, int key) {
  unsigned char& n = m_notes[channel][key];
  if (n == kMaxStrikes) return;
  ++n;
  ++m_heldNotes;
}

void MidiHeldNotes::LetGoNote(int channel, int key) {
  unsigned char& n = m_notes[channel][key];
  if (n == 0) return;
  --n;
  --m_heldNotes;
}

void MidiHeldNotes::LetGoChannelNotes(int channel, MidiHeldNotes* owed) {
  for (int key = 0; key < kKeys; ++key) {
    while (m_notes[channel][key] > 0) {
      LetGoNote(channel, key);
      if (owed) owed->HoldNote(channel, key);
    }
  }
}

void MidiHeldNotes::LetGoPedal(int channel, unsigned bit, MidiHeldNotes* owed) {
  if (!(m_pedals[channel] & bit)) return;
  m_pedals[channel] &= static_cast<unsigned char>(~bit);
  --m_heldPedals;
  if (owed && !(owed->m_pedals[channel] & bit)) {
    owed->m_pedals[channel] |= static_cast<unsigned char>(bit);
    ++owed->m_heldPedals;
  }
}

void MidiHeldNotes::LetGoChannelPedals(int channel, MidiHeldNotes* owed) {
  for (unsigned char controller : kPedals) LetGoPedal(channel, PedalBit(controller), owed);
}

void MidiHeldNotes::Track(uint32_t packed) {
  const int status = packed & 0xFF;
  const int channel = status & 0x0F;
  const int data1 = (packed >> 8) & 0x7F;
  const int data2 = (packed >> 16) & 0x7F;
  switch (status & 0xF0) {
    case 0x90:
      if (data2 != 0) {
        HoldNote(channel, data1);
        return;
      }
      LetGoNote(channel, data1);   // velocity 0 is a note-off
      return;
    case 0x80:
      LetGoNote(channel, data1);
      return;
    case 0xB0: {
      if (ReleasesAllNotes(data1)) {
        LetGoChannelNotes(channel, nullptr);
        return;
      }
      if (data1 == kResetAllControllers) {
        LetGoChannelPedals(channel, nullptr);
        return;
      }
      const unsigned bit = PedalBit(data1);
      if (!bit) return;
      // Any value but 0 holds: a half-pedal still sustains.
      if (data2 == 0) {
        LetGoPedal(channel, bit, nullptr);
      } else if (!(m_pedals[channel] & bit)) {
        m_pedals[channel] |= static_cast<unsigned char>(bit);
        ++m_heldPedals;
      }
      return;
    }
    default:
      return;
  }
}

bool MidiHeldNotes::TakeRelease(uint32_t packed, MidiHeldNotes& owed) {
  const int status = packed & 0xFF;
  const int channel = status & 0x0F;
  const int data1 = (packed >> 8) & 0x7F;
  const int data2 = (packed >> 16) & 0x7F;
  switch (status & 0xF0) {
    case 0x90:
      if (data2 != 0) return false;
      [[fallthrough]];
    case 0x80:
      if (m_notes[channel][data1] == 0) return false;
      LetGoNote(channel, data1);
      owed.HoldNote(channel, data1);
      return true;
    case 0xB0: {
      if (ReleasesAllNotes(data1)) {
        const size_t before = m_heldNotes;
        LetGoChannelNotes(channel, &owed);
        return m_heldNotes != before;
      }
      if (data1 == kResetAllControllers) {
        const size_t before = m_heldPedals;
        LetGoChannelPedals(channel, &owed);
        return m_heldPedals != before;
      }
      const unsigned bit = PedalBit(data1);
      if (!bit || data2 != 0 || !(m_pedals[channel] & bit)) return false;
      LetGoPedal(channel, bit, &owed);
      return true;
    }
    default:
      return false;
  }
}

// --- the controls a stream moved -------------------------------------------------------------

void MidiMovedControls::Set(int channel, unsigned bit, bool moved) {
  const bool was = (m_channels[channel] & bit) != 0;
  if (was == moved) return;
  if (moved) {
    m_channels[channel] |= static_cast<unsigned char>(bit);
    ++m_moved;
  } else {
    m_channels[channel] &= static_cast<unsigned char>(~bit);
    --m_moved;
  }
}

void MidiMovedControls::Track(uint32_t packed) {
  const int status = packed & 0xFF;
  const int channel = status & 0x0F;
  const int data1 = (packed >> 8) & 0x7F;
  const int data2 = (packed >> 16) & 0x7F;
  switch (status & 0xF0) {
    case 0xE0:
      // Centre is 0x2000: low 7 bits first, then the high 7 bits.
      Set(channel, kBend, (data2 << 7 | data1) != 0x2000);
      return;
    case 0xB0:
      if (data1 == 1) {
        Set(channel, kModulation, data2 != 0);
      } else if (data1 == kResetAllControllers) {
        Set(channel, kBend, false);
        Set(channel, kModulation, false);
      }
      return;
    default:
      return;
  }
}
