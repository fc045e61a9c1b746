// MidiPortList.h
// How the MIDI services tell this program's own ports apart and find a listed port again.
#pragma once
#include <string>
#include <vector>

// The start of the client name of every MIDI client this program opens.
extern const char kMidiClientName[];

// Any thread. The name for a new MIDI client: kMidiClientName, "-", the process id, "-" and a count,
// so that no two clients of any copy of the program ask for the same name. JACK makes a name that is
// in use unique by adding "-01", "-02" and so on; the ALSA sequencer keeps names as they are.
std::string NewMidiClientName();

// Whether a whole port name ("client:port ...") belongs to a client of this program (of any copy):
// kMidiClientName followed by any number of "-" and digits, then ":".
bool IsOwnMidiPort(const std::string& name);

// How many ports before `index` in `names` carry the same name.
unsigned MidiPortOccurrence(const std::vector<std::string>& names, size_t index);

// The index in `names` of the port called `name` that has `occurrence` namesakes before it, or -1
// when there is no such port any more.
int FindMidiPort(const std::vector<std::string>& names, const std::string& name, unsigned occurrence);
