// MidiSystemLayer.cpp
// The layer on the machine's MIDI systems: made, chosen for the cable's own port, and ended.
#include "platform/MidiSystemLayer.h"

#include <vector>

// ---------------------------------------------------------------------------------------------
// implementation
// ---------------------------------------------------------------------------------------------
std::unique_ptr<MidiLayer> MakeSystemMidiLayer(unsigned systems) {
  return std::make_unique<midi_layer::SystemLayer>(systems);
}

namespace midi_layer {

SystemLayer::SystemLayer(unsigned systems) : m_systems(systems), m_catalogue(systems) {}

SystemLayer::~SystemLayer() {
  std::vector<HMIDIIN> inputs;
  std::vector<HMIDIOUT> outputs;
  m_handles.Open(&inputs, &outputs);
  for (HMIDIIN handle : inputs) InClose(handle);
  for (HMIDIOUT handle : outputs) OutClose(handle);
}

PortIdentity SystemLayer::OwnPort() const {
  const bool jack = (m_systems & kMidiJack) && (!(m_systems & kMidiAlsaSequencer) || JackServerRuns());
  return PortIdentity{jack ? MidiSystem::Jack : MidiSystem::Alsa, "", 0};
}

}  // namespace midi_layer
