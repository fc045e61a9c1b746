// MidiPorts.cpp
// The catalogue of MIDI ports. (Placeholder.)
#include "engine/MidiPorts.h"

MidiPorts::~MidiPorts() {
  delete[] outPortCaps;
  delete[] inPortCaps;
}

void MidiPorts::InitMidi() {}
