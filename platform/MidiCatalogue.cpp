// MidiCatalogue.cpp
// The catalogue of MIDI ports: taken once from every system that answers, device id = position,
// and each id keeps naming the port it named at start-up.
#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/MidiBackend.h"
#include "platform/MidiPortList.h"

// ---------------------------------------------------------------------------------------------
// declarations
// ---------------------------------------------------------------------------------------------
namespace {

using midi_layer::MidiSystem;
using midi_layer::PortIdentity;

struct Catalogue {
  std::vector<PortIdentity> outputs;
  std::vector<PortIdentity> inputs;
};

std::mutex g_catalogueLock;
std::shared_ptr<const Catalogue> g_catalogue;

// Takes the catalogue from the systems as they are now.
std::shared_ptr<const Catalogue> ReadCatalogue();
// The catalogue, taken at the first call of any function of the layer.
std::shared_ptr<const Catalogue> GetCatalogue();
void CopyName(const std::string& name, char* into, size_t room);

}  // namespace

// ---------------------------------------------------------------------------------------------
// implementation
// ---------------------------------------------------------------------------------------------
const char kMidiClientName[] = "Wirrow";

bool IsOwnMidiPort(const std::string& name) {
  const size_t length = std::strlen(kMidiClientName);
  if (name.compare(0, length, kMidiClientName) != 0) return false;
  size_t at = length;
  while (at < name.size() && name[at] == '-') {
    const size_t digits = ++at;
    while (at < name.size() && name[at] >= '0' && name[at] <= '9') ++at;
    if (at == digits) return false;
  }
  return at < name.size() && name[at] == ':';
}

unsigned MidiPortOccurrence(const std::vector<std::string>& names, size_t index) {
  return static_cast<unsigned>(std::count(names.begin(), names.begin() + index, names[index]));
}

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

std::shared_ptr<const Catalogue> ReadCatalogue() {
  auto catalogue = std::make_shared<Catalogue>();
  // A fixed order of systems, so that device ids stay where they were from one start to the next.
  std::vector<std::string> outputs, inputs;
  if (midi_layer::RtMidiListPorts(&outputs, &inputs)) {
    AddPorts(MidiSystem::Alsa, outputs, catalogue->outputs);
    AddPorts(MidiSystem::Alsa, inputs, catalogue->inputs);
  }
  outputs.clear();
  inputs.clear();
  if (midi_layer::JackListPorts(&outputs, &inputs)) {
    AddPorts(MidiSystem::Jack, outputs, catalogue->outputs);
    AddPorts(MidiSystem::Jack, inputs, catalogue->inputs);
  }
  return catalogue;
}

std::shared_ptr<const Catalogue> GetCatalogue() {
  std::lock_guard<std::mutex> guard(g_catalogueLock);
  if (!g_catalogue) g_catalogue = ReadCatalogue();
  return g_catalogue;
}

void CopyName(const std::string& name, char* into, size_t room) {
  const size_t length = std::min(name.size(), room - 1);
  std::memcpy(into, name.data(), length);
  into[length] = '\0';
}

}  // namespace

namespace midi_layer {

bool CataloguedInput(UINT id, PortIdentity* identity) {
  const auto catalogue = GetCatalogue();
  if (id >= catalogue->inputs.size()) return false;
  *identity = catalogue->inputs[id];
  return true;
}

bool CataloguedOutput(UINT id, PortIdentity* identity) {
  const auto catalogue = GetCatalogue();
  if (id >= catalogue->outputs.size()) return false;
  *identity = catalogue->outputs[id];
  return true;
}

}  // namespace midi_layer

void midiTestOnlyRereadCatalogue() {
  std::shared_ptr<const Catalogue> fresh = ReadCatalogue();
  std::lock_guard<std::mutex> guard(g_catalogueLock);
  g_catalogue = std::move(fresh);
}

UINT midiOutGetNumDevs() { return static_cast<UINT>(GetCatalogue()->outputs.size()); }
UINT midiInGetNumDevs() { return static_cast<UINT>(GetCatalogue()->inputs.size()); }

MMRESULT midiOutGetDevCapsA(UINT_PTR id, MIDIOUTCAPSA* caps, UINT size) {
  const auto catalogue = GetCatalogue();
  if (id >= catalogue->outputs.size()) return midi_layer::Fail(MMSYSERR_BADDEVICEID);
  if (caps == nullptr || size == 0) return midi_layer::Fail(MMSYSERR_INVALPARAM);
  CopyName(catalogue->outputs[id].name, caps->szPname, std::min<size_t>(size, sizeof caps->szPname));
  return MMSYSERR_NOERROR;
}

MMRESULT midiInGetDevCapsA(UINT_PTR id, MIDIINCAPSA* caps, UINT size) {
  const auto catalogue = GetCatalogue();
  if (id >= catalogue->inputs.size()) return midi_layer::Fail(MMSYSERR_BADDEVICEID);
  if (caps == nullptr || size == 0) return midi_layer::Fail(MMSYSERR_INVALPARAM);
  CopyName(catalogue->inputs[id].name, caps->szPname, std::min<size_t>(size, sizeof caps->szPname));
  return MMSYSERR_NOERROR;
}
