// CableTexts.cpp
// The lines a cable makes from figures and from the MIDI services' texts.
#include "engine/CableTexts.h"

#include <algorithm>
#include <cstdint>

#include <wx/intl.h>

// ---------------------------------------------------------------------------------------------
// declarations
// ---------------------------------------------------------------------------------------------
namespace {

// wxString::FromUTF8 gives an empty string for bytes that are not valid UTF-8, so an empty result
// from a text that has bytes means the decoding failed. ISO 8859-1 then maps each byte to a
// character and cannot fail. An empty text stays empty.
wxString ServiceText(const char* text) {
  const wxString utf8 = wxString::FromUTF8(text);
  return utf8.empty() && *text ? wxString(text, wxConvISO8859_1) : utf8;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// implementation
// ---------------------------------------------------------------------------------------------

wxString ReleasedLine(const MidiHeldNotes::Count& count) {
  const int notes = static_cast<int>(count.notes);
  const int pedals = static_cast<int>(count.pedals);
  // Without notes the pedals are the subject of the line: 0 notes and 2 pedals give "Released 2
  // held pedals".
  if (notes == 0)
    return wxString::Format(wxPLURAL("Released %d held pedal", "Released %d held pedals", pedals), pedals);
  wxString line = wxString::Format(wxPLURAL("Released %d held note", "Released %d held notes", notes), notes);
  // Notes and pedals are pluralised apart, since either may be one while the other is many.
  if (pedals > 0) line += wxString::Format(wxPLURAL(" and %d pedal", " and %d pedals", pedals), pedals);
  return line;
}

wxString DroppedLine(uint64_t dropped) {
  // Held to the int range before the cast, as a larger count could turn negative: 3000000000 is
  // shown as 2147483647. The count is then passed twice, to choose the plural form and to fill in
  // the number.
  const int count = static_cast<int>(std::min<uint64_t>(dropped, INT32_MAX));
  return wxString::Format(
      wxPLURAL("Dropped %d message: the connection is too slow", "Dropped %d messages: the connection is too slow",
               count),
      count);
}

wxString MoreSysexLine(uint64_t unwritten) {
  const int count = static_cast<int>(std::min<uint64_t>(unwritten, INT32_MAX));
  return wxString::Format(
      wxPLURAL("(and %d more system-exclusive message)", "(and %d more system-exclusive messages)", count), count);
}

wxString DroppedWhileClosedLine(uint64_t dropped) {
  const int count = static_cast<int>(std::min<uint64_t>(dropped, INT32_MAX));
  return wxString::Format(wxPLURAL("Dropped %d message played while there was no connection",
                                   "Dropped %d messages played while there was no connection", count),
                          count);
}

wxString MidiInErrorText(MMRESULT error) {
  // Zeroed, so that the text is an empty string if the call writes nothing into it.
  char text[MAXERRORLENGTH] = {};
  midiInGetErrorTextA(error, text, sizeof text);
  return ServiceText(text);
}

wxString MidiOutErrorText(MMRESULT error) {
  char text[MAXERRORLENGTH] = {};
  midiOutGetErrorTextA(error, text, sizeof text);
  return ServiceText(text);
}
