// CableTransport.h
// How a cable comes by its connection: the seam between the cable thread's life and the
// transport that carries its bytes (a TCP stream today).
#pragma once
#include <memory>

#include <wx/string.h>

#include "engine/CableFigures.h"
#include "engine/CableSettings.h"
#include "platform/Socket.h"

// What a transport over datagrams keeps running beside the ends once its session is up: its own
// sockets, its timers and the session's protocol. The ends still see a byte stream (the MIDI
// byte stream a TCP cable carries): the link holds the other side of it and turns what the end
// writes into packets, and the packets from the peer into bytes for the end. When the session
// ends (the peer said goodbye, or went silent) the link closes its side, and the end sees the
// close a TCP peer's would give. Cable thread only.
class CableLink {
public:
  virtual ~CableLink() = default;
  // Waits as WaitForSocketEvents does on `connection` and `wake`, and meanwhile on the link's own
  // sockets for at most the time its timers allow; serves what the link's sockets and timers
  // bring before it returns. `found` says only what concerns the connection and the wake signal.
  virtual bool Wait(SOCKET connection, bool writable, const WakeSignal* wake, int timeoutMs,
                    SocketReadiness& found, bool readable) = 0;
  // The cable stops or its session has gone: what the end left in the stream goes out, then the
  // session's goodbye when it is still up. The link's sockets close when it goes.
  virtual void Finish() = 0;
};

// A connection that set-up hands to the cable thread: the one owner of its descriptor from then
// on, and the peer it reached or let in.
struct CableConnection {
  OwnedSocket socket;   // connected, does not block, TCP_NODELAY set, watched for a silent peer
  PeerEndpoint peer;
  // A transport over datagrams: what runs its session; `socket` is then the end's side of a local
  // stream to it. Null for TCP.
  std::unique_ptr<CableLink> link;
};

// What set-up needs of the thread that runs it. Cable thread only.
class CableSetUpSteps {
public:
  // One line for the user.
  virtual void Line(const wxString& line) = 0;
  // Set-up reached `stage`; and the state to show.
  virtual void Reached(CableSetUpStage stage) = 0;
  virtual void StateIs(CableState state) = 0;
  // A stop has been asked for: set-up ends at once, without a line of its own. Waits also end on
  // Wake(), which a stop raises; the woken waiter looks at StopRequested.
  virtual bool StopRequested() const = 0;
  virtual WakeSignal& Wake() = 0;
  // A session over datagrams found `lost` packets missing, and put right what `recovered` of
  // them carried: for the figures.
  virtual void PacketsLost(uint64_t /*lost*/, uint64_t /*recovered*/) {}

protected:
  ~CableSetUpSteps() = default;
};

// One way of reaching a peer, made once per cable and used by its cable thread only, for each
// try. The poll loop and the two ends then move bytes on the connection's descriptor: a stream
// transport hands over a connected stream socket; a transport over datagrams with a session
// handshake of its own would sit here beside the TCP one, doing its handshake in SetUp and handing
// over a socket connected to its peer.
class CableTransport {
public:
  virtual ~CableTransport() = default;
  // Cable thread. Reaches the peer or waits for one, writing each step's lines. True with the
  // connection in `out`; false, with no descriptor left open, after writing why not (nothing when a
  // stop ended it).
  virtual bool SetUp(CableSetUpSteps& steps, CableConnection& out) = 0;
};

// The cable's TCP set-up, as a client or a server by the settings (see CableSetUp.h).
std::unique_ptr<CableTransport> MakeTcpTransport(const CableSettings& settings);
// The cable's network MIDI (RTP-MIDI) session, as a responder (server) or an initiator (client)
// by the settings (see RtpCable.h).
std::unique_ptr<CableTransport> MakeRtpTransport(const CableSettings& settings);
