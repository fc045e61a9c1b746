// MidiPorts.cpp
// The catalogue of the machine's MIDI ports, read from the MIDI services at start-up.
#include "engine/MidiPorts.h"

#include "platform/MidiServices.h"

// ---------------------------------------------------------------------------------------------
// implementation
// ---------------------------------------------------------------------------------------------

namespace {

const std::string kNoName;

}  // namespace

MidiPorts::MidiPorts(std::vector<std::string> outNames, std::vector<std::string> inNames)
    : m_outNames(std::move(outNames)), m_inNames(std::move(inNames)) {}

void MidiPorts::InitMidi() {
  // A record whose query fails keeps its place with an empty name, so that positions stay
  // device ids.
  const UINT outs = midiOutGetNumDevs();
  m_outNames.assign(outs, std::string());
  for (UINT id = 0; id < outs; ++id) {
    MIDIOUTCAPSA caps;
    caps.szPname[0] = '\0';
    midiOutGetDevCapsA(id, &caps, sizeof caps);
    caps.szPname[MAXPNAMELEN - 1] = '\0';
    m_outNames[id] = caps.szPname;
  }
  const UINT ins = midiInGetNumDevs();
  m_inNames.assign(ins, std::string());
  for (UINT id = 0; id < ins; ++id) {
    MIDIINCAPSA caps;
    caps.szPname[0] = '\0';
    midiInGetDevCapsA(id, &caps, sizeof caps);
    caps.szPname[MAXPNAMELEN - 1] = '\0';
    m_inNames[id] = caps.szPname;
  }
}

const std::string& MidiPorts::OutPortName(size_t id) const {
  return id < m_outNames.size() ? m_outNames[id] : kNoName;
}

const std::string& MidiPorts::InPortName(size_t id) const {
  return id < m_inNames.size() ? m_inNames[id] : kNoName;
}
