// MidiPorts.cpp
// The catalogue of the machine's MIDI ports, read from the MIDI services at start-up.
#include "engine/MidiPorts.h"

// ---------------------------------------------------------------------------------------------
// implementation
// ---------------------------------------------------------------------------------------------
MidiPorts::~MidiPorts() {
  delete[] outPortCaps;
  delete[] inPortCaps;
}

void MidiPorts::InitMidi() {
  // Outputs first, then inputs. A record whose query fails keeps its place with an empty name, so
  // that positions stay device ids.
  numOutPorts = midiOutGetNumDevs();
  if (numOutPorts != 0) {
    outPortCaps = new MIDIOUTCAPSA[numOutPorts];
    for (uint32_t id = 0; id < numOutPorts; ++id) {
      outPortCaps[id].szPname[0] = '\0';
      midiOutGetDevCapsA(id, &outPortCaps[id], sizeof(MIDIOUTCAPSA));
      outPortCaps[id].szPname[MAXPNAMELEN - 1] = '\0';
    }
  }
  numInPorts = midiInGetNumDevs();
  if (numInPorts != 0) {
    inPortCaps = new MIDIINCAPSA[numInPorts];
    for (uint32_t id = 0; id < numInPorts; ++id) {
      inPortCaps[id].szPname[0] = '\0';
      midiInGetDevCapsA(id, &inPortCaps[id], sizeof(MIDIINCAPSA));
      inPortCaps[id].szPname[MAXPNAMELEN - 1] = '\0';
    }
  }
}
