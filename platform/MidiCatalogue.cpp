// MidiCatalogue.cpp
// The catalogue of MIDI ports: taken once from every system that answers, device id = position,
// and each id keeps naming the port it named when it was taken.
#include "platform/MidiCatalogue.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/MidiLayer.h"
#include "platform/MidiPortList.h"

// ---------------------------------------------------------------------------------------------
// declarations
// ---------------------------------------------------------------------------------------------
namespace {

using midi_layer::MidiSystem;
using midi_layer::PortIdentity;

void AddPorts(MidiSystem system, const std::vector<std::string>& names, std::vector<PortIdentity>& into);
void CopyName(const std::string& name, char* into, size_t room);

}  // namespace

// ---------------------------------------------------------------------------------------------
// implementation
// ---------------------------------------------------------------------------------------------
const char kMidiClientName[] = "Wirrow";

// After the client name it accepts any run of "-digits" groups and then requires a colon, so the
// name followed by ":out" or "-12-3:out" is the program's own, while "-:out" or "2:out" after it
// is not. Text past the colon is not looked at.
bool IsOwnMidiPort(const std::string& name) {
  const size_t length = std::strlen(kMidiClientName);
  if (name.compare(0, length, kMidiClientName) != 0) return false;
  size_t at = length;
  while (at < name.size() && name[at] == '-') {
    // Steps over the dash and remembers where the number starts; if the digit loop then moves
    // nothing, the dash had no number behind it.
    const size_t digits = ++at;
    while (at < name.size() && name[at] >= '0' && name[at] <= '9') ++at;
    if (at == digits) return false;
  }
  return at < name.size() && name[at] == ':';
}

// Counts equal names before `index`, so the names A, B, A give 0, 0, 1. `index` must lie inside
// the list.
unsigned MidiPortOccurrence(const std::vector<std::string>& names, size_t index) {
  return static_cast<unsigned>(std::count(names.begin(), names.begin() + index, names[index]));
}

// The inverse of MidiPortOccurrence: each earlier match uses up one occurrence, so looking for A
// with occurrence 1 in A, B, A gives 2. Returns -1 when the list holds too few ports of that name.
int FindMidiPort(const std::vector<std::string>& names, const std::string& name, unsigned occurrence) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] != name) continue;
    if (occurrence == 0) return static_cast<int>(i);
    --occurrence;
  }
  return -1;
}

namespace {

void AddPorts(MidiSystem system, const std::vector<std::string>& names, std::vector<PortIdentity>& into) {
  for (size_t i = 0; i < names.size(); ++i)
    into.push_back(PortIdentity{system, names[i], MidiPortOccurrence(names, i)});
}

// `room` counts the terminator and must be at least 1, because room - 1 would wrap round at 0; the
// caps calls turn a size of 0 away first.
void CopyName(const std::string& name, char* into, size_t room) {
  const size_t length = std::min(name.size(), room - 1);
  std::memcpy(into, name.data(), length);
  into[length] = '\0';
}

}  // namespace

namespace midi_layer {

const MidiCatalogue::Lists& MidiCatalogue::Get() {
  // Callers that arrive during the first listing wait here, and later ones read the lists without
  // a lock. A system that does not answer now adds no ports and is not asked again by this
  // catalogue.
  std::call_once(m_taken, [this] {
    // A fixed order of systems, so that device ids stay where they were from one start to the next.
    std::vector<std::string> outputs, inputs;
    if ((m_systems & kMidiAlsaSequencer) && RtMidiListPorts(&outputs, &inputs)) {
      AddPorts(MidiSystem::Alsa, outputs, m_lists.outputs);
      AddPorts(MidiSystem::Alsa, inputs, m_lists.inputs);
    }
    // The two vectors serve both systems, so ALSA names must be gone before JACK's are listed, or
    // they could be entered a second time as JACK ports.
    outputs.clear();
    inputs.clear();
    if ((m_systems & kMidiJack) && JackListPorts(&outputs, &inputs)) {
      AddPorts(MidiSystem::Jack, outputs, m_lists.outputs);
      AddPorts(MidiSystem::Jack, inputs, m_lists.inputs);
    }
  });
  return m_lists;
}

UINT MidiCatalogue::NumOutputs() { return static_cast<UINT>(Get().outputs.size()); }
UINT MidiCatalogue::NumInputs() { return static_cast<UINT>(Get().inputs.size()); }

// An id past the end leaves `*identity` untouched and records no failure, unlike the caps calls.
bool MidiCatalogue::Output(UINT id, PortIdentity* identity) {
  const Lists& lists = Get();
  if (id >= lists.outputs.size()) return false;
  *identity = lists.outputs[id];
  return true;
}

bool MidiCatalogue::Input(UINT id, PortIdentity* identity) {
  const Lists& lists = Get();
  if (id >= lists.inputs.size()) return false;
  *identity = lists.inputs[id];
  return true;
}

// The id is checked before the buffer, so a bad id is the error reported when both are wrong. Only
// the name is written to `caps`.
MMRESULT MidiCatalogue::OutputCaps(UINT_PTR id, MIDIOUTCAPSA* caps, UINT size) {
  const Lists& lists = Get();
  if (id >= lists.outputs.size()) return Fail(MMSYSERR_BADDEVICEID);
  if (caps == nullptr || size == 0) return Fail(MMSYSERR_INVALPARAM);
  // The smaller of the caller's size and the name field bounds the copy; a longer name is cut and
  // still terminated.
  CopyName(lists.outputs[id].name, caps->szPname, std::min<size_t>(size, sizeof caps->szPname));
  return MMSYSERR_NOERROR;
}

MMRESULT MidiCatalogue::InputCaps(UINT_PTR id, MIDIINCAPSA* caps, UINT size) {
  const Lists& lists = Get();
  if (id >= lists.inputs.size()) return Fail(MMSYSERR_BADDEVICEID);
  if (caps == nullptr || size == 0) return Fail(MMSYSERR_INVALPARAM);
  CopyName(lists.inputs[id].name, caps->szPname, std::min<size_t>(size, sizeof caps->szPname));
  return MMSYSERR_NOERROR;
}

}  // namespace midi_layer
