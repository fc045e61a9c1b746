// MidiPlayerState.cpp
// What a player has set up on each channel (sound, controllers, bend, pedals), to set it up again at a new peer.
#include "engine/MidiPlayerState.h"

#include "engine/MidiStream.h"

// ---------------------------------------------------------------------------------------------
// implementation
// ---------------------------------------------------------------------------------------------

MidiPlayerState::Channel::Channel() {
  for (short& value : controllers) value = kUnset;
}

bool MidiPlayerState::Holds(int controller) {
  if (controller == 6 || controller == 38) return false;            // data entry
  if (controller >= 96 && controller <= 101) return false;          // increment, decrement, numbers
  return controller < kControllers;
}

void MidiPlayerState::Track(uint32_t packed) {
  const int status = packed & 0xFF;
  if (status < 0x80 || status >= 0xF0) return;
  Channel& c = m_channels[status & 0x0F];
  const int data1 = (packed >> 8) & 0x7F;
  const int data2 = (packed >> 16) & 0x7F;
  switch (status & 0xF0) {
    case 0xB0:
      if (data1 == 121) {
        // Reset all controllers puts these back where a synth rests: nothing of them to replay.
        // The program and bank select stay, as they do at the synth.
        for (int controller = 1; controller < kControllers; ++controller)
          if (controller != 32) c.controllers[controller] = kUnset;
        c.bend = kUnset;
        c.pressure = kUnset;
      } else if (Holds(data1)) {
        c.controllers[data1] = static_cast<short>(data2);
      }
      return;
    case 0xC0:
      c.program = static_cast<short>(data1);
      return;
    case 0xD0:
      c.pressure = static_cast<short>(data1);
      return;
    case 0xE0:
      c.bend = data2 << 7 | data1;
      return;
    default:
      return;   // notes and key pressure
  }
}

bool MidiPlayerState::Empty() const {
  size_t count = 0;
  Replay([&](uint32_t) { ++count; });
  return count == 0;
}

std::vector<unsigned char> MidiPlayerState::ReplayBytes() const {
  std::vector<unsigned char> bytes;
  Replay([&](uint32_t packed) {
    unsigned char message[3];
    const size_t length = EncodeShortMessage(packed, message);
    bytes.insert(bytes.end(), message, message + length);
  });
  return bytes;
}
