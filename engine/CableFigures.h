// CableFigures.h
// A cable's live figures: its state, its peer, what it moved; counted by its threads, read by its
// host at its own pace.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "engine/MidiClockMeter.h"
#include "platform/Socket.h"

// What the cable is doing, as its page shows it. The cable thread sets it at each step.
enum class CableState : int {
  Idle,                 // not started yet, or ended
  Resolving,            // client: looking the host name up
  Connecting,           // client: the connect is under way
  Listening,            // server: waiting for a peer
  Connected,            // the connection is up (see CableFigures for the peer and since when)
  WaitingToReconnect,   // the connection was lost; a new attempt is due
};

// A peer's address and port, IPv4 or IPv6. An IPv4 peer that a dual-stack socket reports as an
// IPv4-mapped IPv6 address (::ffff:127.0.0.1) is held as the plain IPv4 address it is.
struct PeerEndpoint {
  sockaddr_storage address{};   // ss_family AF_UNSPEC: none
  // The address as people write it ("127.0.0.1", "2001:db8::5", "fe80::1%eth0"); empty when there
  // is none or it cannot be formatted.
  std::string Text() const;
  // With its port: "127.0.0.1:13949", "[2001:db8::5]:13949" (the brackets keep the port apart
  // from the address's own colons); "?:13949" when the address cannot be formatted.
  std::string TextWithPort() const;
  int Port() const;
  bool Empty() const { return address.ss_family == AF_UNSPEC; }
  // Copies the address, turning an IPv4-mapped one into plain IPv4.
  static PeerEndpoint Of(const sockaddr* address, socklen_t length);
};

// A snapshot of the cable's live figures. An end moves MIDI one way only: a forwarding end counts
// what it took from its MIDI input for the connection, a receiving end what it played from the
// connection on its MIDI output.
struct CableFigures {
  CableState state = CableState::Idle;
  bool forwarding = false;
  PeerEndpoint peer;             // connected: the peer
  int64_t connectedSinceMs = 0; // connected: since when, ms since the epoch; 0 never connected
  uint64_t messages = 0;        // forwarded or received, whole messages
  uint64_t bytes = 0;           // their bytes
  uint64_t dropped = 0;         // forwarding end: units its send queue had no room for
  int64_t lastMessageMs = 0;    // the last message, ms since the epoch; 0 none yet
  // Receiving end: the clock it plays, over the last second; not running when none came in it.
  MidiClockReading clock;
  // A session over datagrams (RTP-MIDI): packets found missing, and those of them whose MIDI the
  // recovery journal put back.
  uint64_t lostPackets = 0;
  uint64_t recoveredPackets = 0;
};

// The counters behind the figures. Written by the thread that moves the MIDI (the input's
// delivery thread or the cable thread) and by the cable thread, read by the host from any thread.
// Relaxed counts: the host only needs each value eventually.
class CableMeter {
public:
  // Each returns whether the activity flag was clear and is now raised: the caller then tells
  // its host, once per refresh at most.
  // Cable thread.
  bool SetState(CableState state);
  bool SetConnectedTo(const PeerEndpoint& peer);
  // The thread that moves the MIDI. Counts one whole message of `bytes` bytes (`bytes` alone for a
  // piece of one that goes on).
  bool Count(uint64_t messages, uint64_t bytes);
  // Cable thread. Packets a session over datagrams found missing, and recovered.
  void CountLoss(uint64_t lost, uint64_t recovered) {
    m_lostPackets.fetch_add(lost, std::memory_order_relaxed);
    m_recoveredPackets.fetch_add(recovered, std::memory_order_relaxed);
  }
  // Any thread. Clears the activity flag, so that the next change raises it again.
  void ClearActivity() { m_activity.store(false); }
  // Any thread. Everything but `forwarding` and `dropped`, which the end fills in.
  CableFigures Read() const;

private:
  bool RaiseActivity();

  std::atomic<int> m_state{static_cast<int>(CableState::Idle)};
  mutable std::mutex m_peerLock;   // the peer changes once per connection
  PeerEndpoint m_peer;
  std::atomic<int64_t> m_connectedSinceMs{0};
  std::atomic<uint64_t> m_messages{0};
  std::atomic<uint64_t> m_bytes{0};
  std::atomic<int64_t> m_lastMessageMs{0};
  std::atomic<uint64_t> m_lostPackets{0};
  std::atomic<uint64_t> m_recoveredPackets{0};
  // Raised by traffic and state changes, cleared by the host's refresh.
  std::atomic<bool> m_activity{false};
};
