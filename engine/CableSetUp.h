// CableSetUp.h
// A cable's TCP connection set-up, with no thread of its own: connect as a client, or listen and
// accept one allowed peer as a server, writing each step's lines.
#pragma once
#include <chrono>
#include <memory>

#include "engine/CableTransport.h"
#include "engine/MidiPeerFilter.h"
#include "platform/NetServices.h"

// Cable thread only. Every wait watches the stop request and ends at once on the wake signal.
class TcpCableSetUp : public CableTransport {
public:
  explicit TcpCableSetUp(const CableSettings& settings);

  // Writes the set-up line, then connects (client) or listens and accepts (server).
  bool SetUp(CableSetUpSteps& steps, CableConnection& out) override;
  // Client: looks the host up (IPv4, the first address) on a thread of its own (MidiHostLookup),
  // waiting for it beside the wake signal, and connects without blocking, in steps that watch the
  // stop request. A failure, a stop included, writes "Cannot connect to port P on HOST (ADDRESS)"
  // (a connect the user gave up on is reported as one that failed, as it always was); a name that
  // does not resolve, or a lookup a stop ended, writes "Cannot resolve hostname".
  bool Connect(CableSetUpSteps& steps, CableConnection& out);
  // Server: listens on the port (on the bind address only, when one is set) and accepts one
  // allowed peer; a peer the filter keeps out is reset at once and written as refused, one line a
  // second at most. A stop ends the wait without a line. With an announcer in the settings, the
  // cable is announced on the local network while it listens (the first time with a line saying
  // so, or why not).
  bool Listen(CableSetUpSteps& steps, CableConnection& out);

private:
  enum class AcceptResult { Accepted, Waiting, Failed };
  AcceptResult AcceptAllowedPeer(SOCKET listener, CableConnection& out, CableSetUpSteps& steps);
  // "Refused connection from ADDRESS", at most one such line a second; refusals within the
  // second are counted and written, with their count, by the next flush that finds the second
  // over, or by a forced one.
  void NoteRefusal(const wxString& address, CableSetUpSteps& steps);
  void FlushRefusals(bool force, CableSetUpSteps& steps);
  // Publishes the listening cable; kNoHandle when it has no announcer or cannot be announced.
  ServiceAnnouncer::Handle Announce(CableSetUpSteps& steps);

  const bool m_server;
  const wxString m_host;
  const int m_port;
  const wxString m_bindAddress;
  const bool m_reconnect;   // a client's tries are then bounded: the cable tries again itself
  // The program's list, shared, or one of the cable's own from the settings' text: asked at every
  // peer, so a cable that listens again takes the shared list as it is then.
  std::shared_ptr<const MidiPeerFilter> m_peerFilter;
  std::chrono::steady_clock::time_point m_lastRefusalLine{};
  bool m_refusalLineWritten = false;
  int m_refusalsPending = 0;
  wxString m_firstPendingRefusal;
  const CableAnnouncement m_announce;
  bool m_announceLineWritten = false;
};
