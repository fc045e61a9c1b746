// MidiStream.cpp
// The MIDI byte stream between the two ends of a cable. (Placeholder.)
