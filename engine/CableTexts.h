// CableTexts.h
// The lines a cable writes that are made from figures or from the MIDI services' own texts.
#pragma once
#include <cstdint>

#include <wx/string.h>

#include "engine/MidiHeldNotes.h"
#include "platform/MidiServices.h"

// "Released 3 held notes and 1 pedal": what a receiving end let go of.
wxString ReleasedLine(const MidiHeldNotes::Count& count);
// "Dropped 5 messages: the connection is too slow".
wxString DroppedLine(uint64_t dropped);
// "(and 5 more system-exclusive messages)": the lines a receiving end left unwritten in a second.
wxString MoreSysexLine(uint64_t unwritten);
// "Dropped 5 messages played while there was no connection": what a forwarding end that
// reconnects could not send.
wxString DroppedWhileClosedLine(uint64_t dropped);
// The MIDI services' error texts. They name ports, whose names are UTF-8 as a rule; other bytes
// are taken one character each rather than lost.
wxString MidiInErrorText(MMRESULT error);
wxString MidiOutErrorText(MMRESULT error);
