// MidiSilentPeer.cpp
// A peer that stopped answering: how a cable tells that loss from the others, and the line it writes.
#include "engine/MidiSilentPeer.h"

#include <wx/intl.h>

#include "platform/Socket.h"

// ---------------------------------------------------------------------------------------------
// implementation
// ---------------------------------------------------------------------------------------------

bool PeerWentSilent(int error) { return SocketPeerWentSilent(error); }

wxString SilentPeerLine() {
  return wxString::Format(_("No answer from the other end for %d s"), kSilentPeerLimitSeconds);
}
