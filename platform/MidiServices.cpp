// MidiServices.cpp
// The MIDI services over RtMidi. (Placeholder until the layer is built: no ports.)
#include "platform/MidiServices.h"
#include <cstdio>

UINT midiOutGetNumDevs() { return 0; }
UINT midiInGetNumDevs() { return 0; }
MMRESULT midiOutGetDevCapsA(UINT_PTR, MIDIOUTCAPSA*, UINT) { return MMSYSERR_BADDEVICEID; }
MMRESULT midiInGetDevCapsA(UINT_PTR, MIDIINCAPSA*, UINT) { return MMSYSERR_BADDEVICEID; }
