// MidiTestHelpers.h
// Small helpers every test area and the benchmarks share: a fresh MIDI layer, the device id under
// which it lists a port, and the messages the tests send. Header only, so that the benchmarks, which
// build without the tests, can use it too.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/MidiLayer.h"
#include "platform/MidiServices.h"

namespace midi_test {

using Bytes = std::vector<uint8_t>;

// Chooses a new layer on the machine's MIDI systems, as the program does at start-up. Its
// catalogue is taken at its first call, so it lists the ports that a test makes before then. Only
// while no port of the layer chosen before is open.
inline void UseFreshMidiLayer() { UseMidiLayer(MakeSystemMidiLayer()); }

// The id of the input port listed under `name` (a JACK port's full name); -1 when none is.
inline int InputId(const std::string& name) {
  for (UINT id = 0; id < midiInGetNumDevs(); ++id) {
    MIDIINCAPSA caps{};
    if (midiInGetDevCapsA(id, &caps, sizeof caps) == MMSYSERR_NOERROR && name == caps.szPname)
      return static_cast<int>(id);
  }
  return -1;
}

// The id of the output port listed under `name`; -1 when none is.
inline int OutputId(const std::string& name) {
  for (UINT id = 0; id < midiOutGetNumDevs(); ++id) {
    MIDIOUTCAPSA caps{};
    if (midiOutGetDevCapsA(id, &caps, sizeof caps) == MMSYSERR_NOERROR && name == caps.szPname)
      return static_cast<int>(id);
  }
  return -1;
}

// A system-exclusive message of `size` bytes, the end byte included; its data bytes count up.
inline Bytes Sysex(size_t size) {
  Bytes message(size);
  message.front() = 0xF0;
  for (size_t i = 1; i + 1 < size; ++i) message[i] = static_cast<uint8_t>(i % 0x80);
  message.back() = 0xF7;
  return message;
}

// `count` three-byte messages, note-ons and note-offs in turn over all 16 channels, with keys and
// velocities that change, so that a lost, doubled or reordered one shows.
inline std::vector<Bytes> Notes(size_t count) {
  std::vector<Bytes> notes;
  for (size_t i = 0; i < count; ++i)
    notes.push_back({static_cast<uint8_t>((i % 2 ? 0x80 : 0x90) | (i / 2) % 16),
                     static_cast<uint8_t>((i / 32) % 128), static_cast<uint8_t>(1 + i % 127)});
  return notes;
}

}  // namespace midi_test
