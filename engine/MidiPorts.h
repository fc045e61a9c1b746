// MidiPorts.h
// The catalogue of the machine's MIDI ports, filled once at start-up; position = device id.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

// Owned by the application and handed to each cable page, which lists the names. Copies are
// snapshots: the catalogue never changes once filled.
class MidiPorts {
public:
  MidiPorts() = default;
  // Tests only: a catalogue of these names, as if the MIDI services had listed them.
  MidiPorts(std::vector<std::string> outNames, std::vector<std::string> inNames);

  // GUI thread, once, at start-up: outputs first, then inputs, each in device-id order.
  void InitMidi();

  // Any thread, once filled.
  size_t NumOutPorts() const { return m_outNames.size(); }
  size_t NumInPorts() const { return m_inNames.size(); }
  // The name of the port with that device id, as the MIDI services gave it (UTF-8 as a rule, at
  // most MAXPNAMELEN - 1 bytes); an empty name for a port whose query failed or an id outside.
  const std::string& OutPortName(size_t id) const;
  const std::string& InPortName(size_t id) const;

private:
  std::vector<std::string> m_outNames;
  std::vector<std::string> m_inNames;
};
