// RtpCable.h
// A cable that speaks network MIDI (RTP-MIDI): its session set-up over two UDP sockets, and the
// link that runs the session beside the cable's ends once it is up.
#pragma once
#include <chrono>
#include <memory>

#include "engine/CableSetUp.h"
#include "engine/CableTransport.h"
#include "engine/MidiPeerFilter.h"

// Cable thread only. One per cable; each SetUp makes a new session and a new link.
//
// Server: binds UDP port N (control) and N + 1 (data), on the bind address only when one is
// set, and waits as a session responder for an invitation on both. A host the allow list keeps
// out is answered NO and written as "Refused connection from ADDRESS" (one line a second at most,
// with a count). Client: looks the host up as a TCP client does, then, from a pair of ports of its
// own, invites host:N and host:N + 1 as the session's initiator; an invitation that is refused or
// never answered writes "Cannot connect to port P on HOST (ADDRESS)" and why.
//
// Once the session is up, SetUp hands the cable thread one side of a local stream and a link
// (CableLink) holding the other: the ends read and write MIDI bytes there as on a TCP connection.
// What the peer sends reaches the stream at its sender's time (RtpPlayout), not at its arrival.
// The session's name for the peer is the cable's title.
//
// With an announcer in the settings, a server cable's session is announced on the local network
// (kRtpServiceType, under the session's name, on the control port) from the time it waits for an
// invitation until its session ends or the cable stops, and again each time it waits again; the
// first time with a line saying so, or why not (see CableAnnouncing). The settings' announced
// name and TXT record are those of a TCP cable and are not used.
class RtpCableSetUp : public CableTransport {
public:
  explicit RtpCableSetUp(const CableSettings& settings);
  bool SetUp(CableSetUpSteps& steps, CableConnection& out) override;

private:
  const CableSettings m_settings;
  std::shared_ptr<const MidiPeerFilter> m_peerFilter;
  CableAnnouncing m_announcing;
};
