// ListPortsMain.cpp
// Test helper: prints the number of MIDI output and input ports the layer lists, "OUT IN".
#include <cstdio>

#include "platform/MidiLayer.h"
#include "platform/MidiServices.h"

int main() {
  UseMidiLayer(MakeSystemMidiLayer());
  const UINT outputs = midiOutGetNumDevs();
  const UINT inputs = midiInGetNumDevs();
  std::printf("%u %u\n", outputs, inputs);
  return 0;
}
