// MidiHostLookup.cpp
// A host name looked up on a thread of its own, so that the cable thread waiting for it still stops at once.
#include "engine/MidiHostLookup.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <system_error>
#include <thread>

// ---------------------------------------------------------------------------------------------
// declarations
// ---------------------------------------------------------------------------------------------

namespace {

// A step of the wait: the wake signal and the end of the lookup end it at once, and the stop is
// looked at between steps should the wake signal be missing (no descriptor for it).
constexpr int kWaitStepMs = 100;

// getaddrinfo, not gethostbyname: several cables resolve at once. Any family: a host may have only
// an IPv6 address, and the resolver's order says which of its addresses to try first. A number
// passes through unchanged. An empty name is the local machine, as the Windows host lookup takes
// it, by its IPv4 address as ever (getaddrinfo wants a service beside no name; the caller sets the
// port). `flags` adds AI_NUMERICHOST for the look at a number that must not reach a name server.
bool LookUp(const std::string& host, int flags, std::vector<HostAddress>& addresses) {
  addrinfo hints{};
  const bool local = host.empty();
  hints.ai_family = local ? AF_INET : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  addrinfo* found = nullptr;
  if (getaddrinfo(local ? nullptr : host.c_str(), local ? "0" : nullptr, &hints, &found) != 0) return false;
  for (const addrinfo* a = found; a; a = a->ai_next) {
    if ((a->ai_family != AF_INET && a->ai_family != AF_INET6) || a->ai_addrlen > sizeof(sockaddr_storage))
      continue;
    HostAddress h;
    std::memcpy(&h.address, a->ai_addr, a->ai_addrlen);
    h.length = a->ai_addrlen;
    addresses.push_back(h);
  }
  freeaddrinfo(found);
  return !addresses.empty();
}

}  // namespace

// What the lookup's thread and the waiting thread share; the last of the two to let go frees it.
struct MidiHostLookup::Shared {
  std::string host;
  WakeSignal done;               // raised once the result is set
  std::atomic<bool> over{false};
  bool found = false;            // set before `over`, read after it
  std::vector<HostAddress> addresses;
};

// ---------------------------------------------------------------------------------------------
// implementation
// ---------------------------------------------------------------------------------------------

MidiHostLookup::MidiHostLookup(const std::string& host) : m_shared(std::make_shared<Shared>()) {
  m_shared->host = host;
  // A number needs no name server: found here, with no thread and no wait.
  if (!host.empty() && LookUp(host, AI_NUMERICHOST, m_shared->addresses)) {
    m_shared->found = true;
    m_shared->over = true;
    return;
  }
  auto run = [](const std::shared_ptr<Shared>& shared) {
    shared->found = LookUp(shared->host, 0, shared->addresses);
    shared->over = true;
    shared->done.Raise();
  };
  // Without a signal to wait on, the wait could only poll: the lookup is done here instead.
  if (m_shared->done.IsValid()) {
    try {
      std::thread(run, m_shared).detach();
      return;
    } catch (const std::system_error&) {
      // No thread to be had: looked up here, as it was before.
    }
  }
  run(m_shared);
}

MidiHostLookup::~MidiHostLookup() = default;

MidiHostLookup::Result MidiHostLookup::Wait(WakeSignal& wake, const std::function<bool()>& stopped,
                                            std::vector<HostAddress>& addresses) {
  for (;;) {
    if (m_shared->over) {
      if (!m_shared->found) return Result::NotFound;
      addresses = m_shared->addresses;
      return Result::Found;
    }
    const SocketWait w = WaitForSocket(m_shared->done.Handle(), SocketEvent::Readable, &wake, kWaitStepMs);
    if (w == SocketWait::Ready) continue;
    // Cleared before the stop is looked at: a stop records itself before it raises the signal.
    if (w == SocketWait::Woken) wake.Clear();
    if (stopped() && !m_shared->over) return Result::Stopped;
  }
}
