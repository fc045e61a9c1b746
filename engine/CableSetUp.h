// CableSetUp.h
// A cable's TCP connection set-up, with no thread of its own: connect as a client, or listen and
// accept one allowed peer as a server, writing each step's lines.
#pragma once
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "engine/CableTransport.h"
#include "engine/MidiPeerFilter.h"
#include "platform/NetServices.h"

// Where a server cable listening on `bindAddress` (a dotted address as the user writes it; empty:
// every interface) is announced on the local network: not at all when the address is a loopback
// one (127.0.0.0/8, ::1, or one an interface of the loopback kind holds), since nothing on the
// network can reach it; only on the interface that holds the address, when one does; else on
// every interface. Any thread.
struct CableAnnounceScope {
  bool loopback = false;
  int interfaceIndex = ServiceAnnouncer::kEveryInterface;
};
CableAnnounceScope AnnounceScopeOf(const wxString& bindAddress);

// One entry a server cable has on the local network: withdrawn by Withdraw, or when it goes.
class CableAnnounced {
public:
  CableAnnounced() = default;
  CableAnnounced(std::shared_ptr<ServiceAnnouncer> announcer, ServiceAnnouncer::Handle handle);
  CableAnnounced(CableAnnounced&& other) noexcept;
  CableAnnounced& operator=(CableAnnounced&& other) noexcept;
  ~CableAnnounced() { Withdraw(); }
  // A second call does nothing.
  void Withdraw();

private:
  std::shared_ptr<ServiceAnnouncer> m_announcer;
  ServiceAnnouncer::Handle m_handle = ServiceAnnouncer::kNoHandle;
};

// How a server cable's set-up announces the cable each time it waits for a peer, from the
// settings' announcer and bind address. The first time writes one line, once per cable: the name
// it is announced as, why it is not, or that it is bound to a loopback address and so not
// announced. Cable thread only.
class CableAnnouncing {
public:
  CableAnnouncing(const CableAnnouncement& announce, const wxString& bindAddress);
  // Publishes `name` as a service of `type` on `port` with the TXT record `txt`; an empty entry
  // when the settings hold no announcer, the cable is bound to a loopback address, or it cannot
  // be announced.
  CableAnnounced Publish(const char* type, const std::string& name, int port, const std::vector<std::string>& txt,
                         CableSetUpSteps& steps);
  const CableAnnouncement& Settings() const { return m_announce; }

private:
  const CableAnnouncement m_announce;
  const wxString m_bindAddress;
  bool m_lineWritten = false;
};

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
  CableAnnouncing m_announcing;
};
