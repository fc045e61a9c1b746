// MidiCatalogue.h
// Inside the MIDI services layer: a system layer's catalogue of ports, device id = position, each
// id naming the port it named when the catalogue was taken.
#pragma once
#include <mutex>
#include <vector>

#include "platform/MidiBackend.h"

namespace midi_layer {

// Taken once from the systems that answer, at the first call that needs it; const from then on.
class MidiCatalogue {
public:
  // `systems`: the MidiSystems of MidiLayer.h to list.
  explicit MidiCatalogue(unsigned systems) : m_systems(systems) {}

  // Any thread. The first call of any of these takes the catalogue; the others wait for it.
  UINT NumOutputs();
  UINT NumInputs();
  MMRESULT OutputCaps(UINT_PTR id, MIDIOUTCAPSA* caps, UINT size);
  MMRESULT InputCaps(UINT_PTR id, MIDIINCAPSA* caps, UINT size);
  // The identity of the catalogued port `id` of each direction; false for an id outside.
  bool Output(UINT id, PortIdentity* identity);
  bool Input(UINT id, PortIdentity* identity);

private:
  struct Lists {
    std::vector<PortIdentity> outputs;
    std::vector<PortIdentity> inputs;
  };
  const Lists& Get();

  const unsigned m_systems;
  std::once_flag m_taken;
  Lists m_lists;
};

}  // namespace midi_layer
