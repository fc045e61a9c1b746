// ovAnnouncement.h
// What a server cable is announced as on the local network: its instance name and TXT record,
// made the same way by the window and by headless running.
#pragma once
#include <string>
#include <vector>

#include <wx/string.h>

class MidiPorts;

// The longest instance name the network takes, in bytes.
constexpr size_t kMaxServiceNameBytes = 63;

// Any thread. "Cable 3 on studio": the cable's title and the computer's name (its first label),
// cut to kMaxServiceNameBytes at a character's edge.
std::string CableServiceName(const wxString& title, const wxString& hostName);
// Any thread. The computer's name for the instance name: the host name up to its first dot.
wxString ShortHostName();
// Any thread. The TXT record: the program's version ("version=0.7.1") and, for a forwarding
// cable, the name of the MIDI input port it forwards from ("midi-in=..."), for a receiving one the
// output port it plays on ("midi-out=..."); the cable's own port is named as the cable names it
// ("Cable 3 in"). An id the catalogue does not hold adds no port. Each string is cut to the 255
// bytes a TXT string holds.
std::vector<std::string> CableServiceTxt(const wxString& version, const wxString& title, bool forward, int midiId,
                                         const MidiPorts& ports);
