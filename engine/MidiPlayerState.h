// MidiPlayerState.h
// What a player has set up on each channel (sound, controllers, bend, pedals), to set it up again at a new peer.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

// The state a forwarding end's input has set on each channel, kept across connections: the program
// with its bank select, the controllers that hold a value, the pitch bend, the channel pressure and
// the pedals that are down. Pure code, one thread at a time (the forwarding end's send lock).
//
// The forwarding end of a cable that reconnects feeds it every short message its input plays,
// connected or not; when a connection is made again, Replay hands out the messages that bring the
// new peer's synth to the same state, before anything newer goes out. Notes are never replayed: a
// note struck before the loss was released at the synth, and striking it again would be a note
// the player never played.
//
// Not kept, so never replayed:
// - notes and polyphonic key pressure (per note);
// - one-shot controllers: all sound off (120), reset all controllers (121, which forgets what it
//   resets instead), local control (122), all notes off and the mode messages (123..127);
// - data entry, increment and decrement and the parameter numbers they act on (6, 38, 96..101):
//   one of them replayed alone would change whatever parameter the synth has selected now;
// - system messages.
class MidiPlayerState {
public:
  // Takes one short message (status in the lowest byte, then the data bytes) as the input played it.
  void Track(uint32_t packed);

  bool Empty() const;

  // Calls play(packed) for every message that sets the state up again, channel by channel in
  // channel order, and on each channel in this order: bank select (0, then 32), program change,
  // the other controllers by number, pitch bend, channel pressure, then the pedals that are down
  // (64, 66, 67; a pedal up is where a synth rests). Returns how many it handed out. Keeps the
  // state: the next connection gets it again.
  template <class Play>
  size_t Replay(Play&& play) const;

  // The same messages as the bytes that go on the wire, one whole message after another.
  std::vector<unsigned char> ReplayBytes() const;

private:
  static constexpr int kChannels = 16;
  static constexpr int kControllers = 120;   // 120 and up are the channel mode messages
  static constexpr int kUnset = -1;

  struct Channel {
    short controllers[kControllers];
    short program = kUnset;
    int bend = kUnset;      // 14 bits
    short pressure = kUnset;
    Channel();
  };

  // Whether the controller keeps a value worth setting again (see above).
  static bool Holds(int controller);
  static bool IsPedal(int controller) { return controller == 64 || controller == 66 || controller == 67; }

  Channel m_channels[kChannels];
};

template <class Play>
size_t MidiPlayerState::Replay(Play&& play) const {
  size_t count = 0;
  auto send = [&](uint32_t status, int data1, int data2) {
    play(status | static_cast<uint32_t>(data1) << 8 | static_cast<uint32_t>(data2) << 16);
    ++count;
  };
  for (int channel = 0; channel < kChannels; ++channel) {
    const Channel& c = m_channels[channel];
    const uint32_t control = 0xB0u | static_cast<uint32_t>(channel);
    if (c.controllers[0] != kUnset) send(control, 0, c.controllers[0]);
    if (c.controllers[32] != kUnset) send(control, 32, c.controllers[32]);
    if (c.program != kUnset) send(0xC0u | static_cast<uint32_t>(channel), c.program, 0);
    for (int controller = 1; controller < kControllers; ++controller) {
      if (controller == 32 || IsPedal(controller) || c.controllers[controller] == kUnset) continue;
      send(control, controller, c.controllers[controller]);
    }
    if (c.bend != kUnset) send(0xE0u | static_cast<uint32_t>(channel), c.bend & 0x7F, c.bend >> 7);
    if (c.pressure != kUnset) send(0xD0u | static_cast<uint32_t>(channel), c.pressure, 0);
    for (int pedal : {64, 66, 67})
      if (c.controllers[pedal] > 0) send(control, pedal, c.controllers[pedal]);
  }
  return count;
}
