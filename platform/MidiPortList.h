// MidiPortList.h
// How the MIDI services tell this program's own ports apart and find a listed port again.
#pragma once
#include <string>
#include <vector>

// The client name under which the program's ports appear ("Wirrow:Cable 3 in"). JACK makes it
// unique when two copies run ("Wirrow-01"); the ALSA sequencer keeps names as they are.
extern const char kMidiClientName[];

// Whether a whole port name ("client:port ...") belongs to a client of this program (of any copy):
// kMidiClientName followed by any number of "-" and digits, then ":".
bool IsOwnMidiPort(const std::string& name);

// How many ports before `index` in `names` carry the same name.
unsigned MidiPortOccurrence(const std::vector<std::string>& names, size_t index);

// The index in `names` of the port called `name` that has `occurrence` namesakes before it, or -1
// when there is no such port any more.
int FindMidiPort(const std::vector<std::string>& names, const std::string& name, unsigned occurrence);
