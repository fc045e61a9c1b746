// MidiHostLookup.cpp
// A host name looked up on a thread of its own, so that the cable thread waiting for it still stops at once.
#include "engine/MidiHostLookup.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

// ---------------------------------------------------------------------------------------------
// declarations
// ---------------------------------------------------------------------------------------------

namespace {

// A step of the wait: the wake signal and the end of the lookup end it at once, and the stop is
// looked at between steps should the wake signal be missing (no descriptor for it).
constexpr int kWaitStepMs = 100;

// getaddrinfo, not gethostbyname: several cables resolve at once. A dotted address passes through
// unchanged. An empty name is the local machine, as the Windows host lookup takes it (getaddrinfo
// wants a service beside no name; the caller sets the port).
bool LookUp(const std::string& host, in_addr& address) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const bool local = host.empty();
  if (getaddrinfo(local ? nullptr : host.c_str(), local ? "0" : nullptr, &hints, &found) != 0 || !found)
    return false;
  address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
  freeaddrinfo(found);
  return true;
}

}  // namespace

// What the lookup's thread and the waiting thread share; the last of the two to let go frees it.
struct MidiHostLookup::Shared {
  std::string host;
  WakeSignal done;               // raised once the result is set
  std::atomic<bool> over{false};
  bool found = false;            // set before `over`, read after it
  in_addr address{};
};

// ---------------------------------------------------------------------------------------------
// implementation
// ---------------------------------------------------------------------------------------------

MidiHostLookup::MidiHostLookup(const std::string& host) : m_shared(std::make_shared<Shared>()) {
  m_shared->host = host;
  // A number needs no name server: found here, with no thread and no wait.
  in_addr number{};
  if (!host.empty() && inet_aton(host.c_str(), &number) != 0) {
    m_shared->found = true;
    m_shared->address = number;
    m_shared->over = true;
    return;
  }
  auto run = [](const std::shared_ptr<Shared>& shared) {
    shared->found = LookUp(shared->host, shared->address);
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
                                            in_addr& address) {
  for (;;) {
    if (m_shared->over) {
      if (!m_shared->found) return Result::NotFound;
      address = m_shared->address;
      return Result::Found;
    }
    const SocketWait w = WaitForSocket(m_shared->done.Handle(), SocketEvent::Readable, &wake, kWaitStepMs);
    if (w == SocketWait::Ready) continue;
    // Cleared before the stop is looked at: a stop records itself before it raises the signal.
    if (w == SocketWait::Woken) wake.Clear();
    if (stopped() && !m_shared->over) return Result::Stopped;
  }
}
