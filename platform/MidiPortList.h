// MidiPortList.h
// How the MIDI services tell this program's own ports apart and find a listed port again.
#pragma once
#include <string>
#include <vector>

// The client name of every MIDI client this program opens. JACK makes names unique by adding
// "-01", "-02" and so on; the ALSA sequencer keeps the name as it is.
extern const char kMidiClientName[];

// Whether a whole port name ("client:port ...") belongs to one of this program's own clients.
bool IsOwnMidiPort(const std::string& name);

// How many ports before `index` in `names` carry the same name.
unsigned MidiPortOccurrence(const std::vector<std::string>& names, size_t index);

// The index in `names` of the port called `name` that has `occurrence` namesakes before it, or -1
// when there is no such port any more.
int FindMidiPort(const std::vector<std::string>& names, const std::string& name, unsigned occurrence);
