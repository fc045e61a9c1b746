// MidiSilentPeer.h
// A peer that stopped answering: how a cable tells that loss from the others, and the line it writes.
#pragma once
#include <wx/string.h>

// Cable thread. Whether `error`, the error a read or send of the connection ended with, says that
// the peer stopped answering (platform/Socket.h's watch gave up on it) rather than that it closed
// or reset the connection.
bool PeerWentSilent(int error);

// Cable thread. The line written once when that happens, before the cable ends (or reconnects) as
// it does when the peer closes: "No answer from the other end for 8 s".
wxString SilentPeerLine();
