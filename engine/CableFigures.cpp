// CableFigures.cpp
// A cable's live figures.
#include "engine/CableFigures.h"

#include <chrono>
#include <cstring>
#include <string>

#include <net/if.h>

// ---------------------------------------------------------------------------------------------
// declarations
// ---------------------------------------------------------------------------------------------
namespace {

// Turns socket addresses into one comparable, printable form and keeps the counters behind a
// cable's figures. The peer is guarded by a mutex, while the state, times and counts are atomics,
// so traffic can be counted without a lock. State changes and traffic both end in the same
// activity flag, which lets one caller through until it is cleared. A snapshot is read value by
// value, so one taken during traffic may mix counts from neighbouring messages. Times come from
// the system clock and can jump when it is set.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// implementation
// ---------------------------------------------------------------------------------------------

PeerEndpoint PeerEndpoint::Of(const sockaddr* address, socklen_t length) {
  PeerEndpoint peer;
  // A null, empty or oversized address is not copied; the zeroed storage then reads as AF_UNSPEC,
  // for which there is no text and port 0.
  if (address && length > 0 && static_cast<size_t>(length) <= sizeof peer.address)
    std::memcpy(&peer.address, address, static_cast<size_t>(length));
  const auto* six = reinterpret_cast<const sockaddr_in6*>(&peer.address);
  if (peer.address.ss_family == AF_INET6 && IN6_IS_ADDR_V4MAPPED(&six->sin6_addr)) {
    // The last four bytes are the IPv4 address; the port stays where it is in both forms' terms.
    sockaddr_in four{};
    four.sin_family = AF_INET;
    four.sin_port = six->sin6_port;
    std::memcpy(&four.sin_addr, &six->sin6_addr.s6_addr[12], sizeof four.sin_addr);
    // Cleared first because the IPv4 form is shorter and would leave IPv6 bytes behind it.
    peer.address = sockaddr_storage{};
    std::memcpy(&peer.address, &four, sizeof four);
  }
  return peer;
}

std::string PeerEndpoint::Text() const {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&address);
    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) return text;
  } else if (address.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address);
    if (!inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text)) return std::string();
    std::string written = text;
    // A link-local address means nothing without its interface: "fe80::1%eth0".
    char zone[IF_NAMESIZE] = {};
    if (in6->sin6_scope_id != 0) {
      written += '%';
      // An index that no longer names an interface is written as its number, such as "fe80::1%7".
      written += if_indextoname(in6->sin6_scope_id, zone) ? std::string(zone) : std::to_string(in6->sin6_scope_id);
    }
    return written;
  }
  return std::string();
}

std::string PeerEndpoint::TextWithPort() const {
  std::string host = Text();
  if (host.empty()) host = "?";
  else if (address.ss_family == AF_INET6) host = "[" + host + "]";
  return host + ":" + std::to_string(Port());
}

int PeerEndpoint::Port() const {
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
  return 0;
}

bool CableMeter::SetState(CableState state) {
  // The exchange stores the new state and yields the old one in a single step; setting the same
  // state again signals nothing.
  if (m_state.exchange(static_cast<int>(state)) == static_cast<int>(state)) return false;
  return RaiseActivity();
}

bool CableMeter::SetConnectedTo(const PeerEndpoint& peer) {
  {
    std::lock_guard<std::mutex> lock(m_peerLock);
    m_peer = peer;
  }
  // Peer and time are stored before the state. Read loads the state first, so a reader that sees
  // Connected from this call finds a peer and time at least as recent.
  m_connectedSinceMs = NowMs();
  return SetState(CableState::Connected);
}

bool CableMeter::Count(uint64_t messages, uint64_t bytes) {
  // One writer per end, so plain load-and-store adds would do; fetch_add keeps it simple.
  m_messages.fetch_add(messages, std::memory_order_relaxed);
  m_bytes.fetch_add(bytes, std::memory_order_relaxed);
  m_lastMessageMs.store(NowMs(), std::memory_order_relaxed);
  return RaiseActivity();
}

// Of three messages counted between two clears, the first gets true and the others false. If two
// threads both load a clear flag, the exchange still gives true to only one.
bool CableMeter::RaiseActivity() {
  // The load keeps a busy cable from writing the shared flag at every message.
  return !m_activity.load(std::memory_order_relaxed) && !m_activity.exchange(true);
}

CableFigures CableMeter::Read() const {
  CableFigures f;
  f.state = static_cast<CableState>(m_state.load());
  {
    std::lock_guard<std::mutex> lock(m_peerLock);
    f.peer = m_peer;
  }
  f.connectedSinceMs = m_connectedSinceMs.load();
  f.messages = m_messages.load(std::memory_order_relaxed);
  f.bytes = m_bytes.load(std::memory_order_relaxed);
  f.lastMessageMs = m_lastMessageMs.load(std::memory_order_relaxed);
  f.lostPackets = m_lostPackets.load(std::memory_order_relaxed);
  f.recoveredPackets = m_recoveredPackets.load(std::memory_order_relaxed);
  return f;
}
