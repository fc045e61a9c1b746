// MidiPorts.h
// The catalogue of the machine's MIDI ports, filled once at start-up; position = device id.
#pragma once
#include <cstdint>
#include "platform/MidiServices.h"

class MidiPorts {
public:
  MidiPorts() = default;
  virtual ~MidiPorts();
  MidiPorts(const MidiPorts&) = delete;
  MidiPorts& operator=(const MidiPorts&) = delete;

  // GUI thread, once, at start-up.
  void InitMidi();

  uint32_t numOutPorts = 0;
  uint32_t numInPorts = 0;
  MIDIOUTCAPSA* outPortCaps = nullptr;
  MIDIINCAPSA* inPortCaps = nullptr;
};

// The one program-wide catalogue.
extern MidiPorts midiPorts;
