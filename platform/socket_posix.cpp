// socket_posix.cpp
// Socket portability for POSIX systems: sockets are descriptors, the wake signal is an eventfd.
#include "platform/Socket.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdint>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

// ---------------------------------------------------------------------------------------------
// declarations
// ---------------------------------------------------------------------------------------------

namespace {

// The watch for a silent peer. A connection with nothing to send is probed after it has been
// quiet this long: short, so that a cable that only receives (and never writes) still notices a
// vanished peer within the limit; a probe is an empty segment, a few dozen bytes a second.
constexpr int kKeepIdleSeconds = 2;
// Then one probe a second: a lost probe or two on a busy network is not a lost peer.
constexpr int kKeepIntervalSeconds = 1;
// Probes unanswered before the system gives up: idle + count x interval reaches the limit, so
// keepalive alone would end it at the same time as the time-out below.
constexpr int kKeepCount = (kSilentPeerLimitSeconds - kKeepIdleSeconds) / kKeepIntervalSeconds;
// Data sent and not acknowledged for this long ends the connection as well (the system's own
// retransmissions would otherwise go on for about a quarter of an hour); it also bounds the
// probes above, whatever their count.
constexpr unsigned kUserTimeoutMs = kSilentPeerLimitSeconds * 1000u;

static_assert(kKeepIdleSeconds + kKeepCount * kKeepIntervalSeconds <= kSilentPeerLimitSeconds,
              "keepalive must give up within the silent-peer limit");

}  // namespace

// ---------------------------------------------------------------------------------------------
// implementation
// ---------------------------------------------------------------------------------------------

int SocketStartup() { return 0; }

int SocketLastError() { return errno; }

int closesocket(SOCKET s) { return ::close(s) == 0 ? 0 : SOCKET_ERROR; }

int SocketSetNonBlocking(SOCKET s) {
  const int flags = ::fcntl(s, F_GETFL, 0);
  if (flags < 0 || ::fcntl(s, F_SETFL, flags | O_NONBLOCK) < 0) return SOCKET_ERROR;
  return 0;
}

bool SocketWouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

bool SocketAcceptMayRetry(int error) {
  return SocketWouldBlock(error) || error == ECONNABORTED || error == EINTR || error == EPROTO;
}

bool SocketConnectInProgress(int error) { return error == EINPROGRESS; }

int SocketTakeBothFamilies(SOCKET s) {
  // An int, as for every socket flag. Off: some systems (and a sysctl here) make it the default.
  const int v6only = 0;
  return setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only) == 0 ? 0 : SOCKET_ERROR;
}

int SocketWatchForSilence(SOCKET s) {
  // Ints, as the system wants for each of them.
  const int on = 1;
  const int idle = kKeepIdleSeconds;
  const int interval = kKeepIntervalSeconds;
  const int count = kKeepCount;
  const unsigned timeout = kUserTimeoutMs;
  const bool ok = ::setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0 &&
                  ::setsockopt(s, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) == 0 &&
                  ::setsockopt(s, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) == 0 &&
                  ::setsockopt(s, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count) == 0 &&
                  ::setsockopt(s, IPPROTO_TCP, TCP_USER_TIMEOUT, &timeout, sizeof timeout) == 0;
  return ok ? 0 : SOCKET_ERROR;
}

bool SocketPeerWentSilent(int error) { return error == ETIMEDOUT; }

int SocketKeepReceiveTimes(SOCKET s) {
  const int on = 1;
  return ::setsockopt(s, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) == 0 ? 0 : SOCKET_ERROR;
}

ssize_t SocketReceiveTimed(SOCKET s, void* buffer, size_t size, uint64_t* arrival) {
  *arrival = 0;
  iovec part{buffer, size};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
  msghdr header{};
  header.msg_iov = &part;
  header.msg_iovlen = 1;
  header.msg_control = control;
  header.msg_controllen = sizeof control;
  const ssize_t n = ::recvmsg(s, &header, 0);
  if (n <= 0) return n;
  for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
    timespec at;
    std::memcpy(&at, CMSG_DATA(c), sizeof at);
    // The system stamps on the wall clock, which may be set while the program runs: taken as an
    // age, which both clocks agree on, and that age put on the steady clock.
    timespec wall;
    ::clock_gettime(CLOCK_REALTIME, &wall);
    const int64_t ageNs = (int64_t(wall.tv_sec) - at.tv_sec) * 1000000000 + (wall.tv_nsec - at.tv_nsec);
    const uint64_t now = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
    // A stamp ahead of the wall clock (it was set back meanwhile) is now.
    const uint64_t age = ageNs > 0 ? static_cast<uint64_t>(ageNs / 1000) : 0;
    *arrival = age < now ? now - age : now;
  }
  return n;
}

WakeSignal::WakeSignal() : m_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

WakeSignal::~WakeSignal() {
  if (m_fd >= 0) ::close(m_fd);
}

bool WakeSignal::IsValid() const { return m_fd >= 0; }

void WakeSignal::Raise() {
  if (m_fd < 0) return;
  // The descriptor stays readable until Clear reads the counter. A write can only fail when the
  // counter is near its limit, which leaves it readable too.
  const uint64_t one = 1;
  ssize_t written;
  do {
    written = ::write(m_fd, &one, sizeof one);
  } while (written < 0 && errno == EINTR);
}

void WakeSignal::Clear() {
  if (m_fd < 0) return;
  uint64_t count;
  ssize_t n;
  do {
    n = ::read(m_fd, &count, sizeof count);
  } while (n < 0 && errno == EINTR);
}

SocketWait WaitForSocket(SOCKET s, SocketEvent event, const WakeSignal* wake, int timeoutMs) {
  pollfd fds[2];
  fds[0] = {s, static_cast<short>(event == SocketEvent::Readable ? POLLIN : POLLOUT), 0};
  nfds_t count = 1;
  if (wake && wake->IsValid()) {
    fds[1] = {wake->Handle(), POLLIN, 0};
    count = 2;
  }
  const int n = ::poll(fds, count, timeoutMs);
  if (n < 0) {
    // A signal that interrupts the wait is no failure of it: the caller waits again.
    return errno == EINTR ? SocketWait::TimedOut : SocketWait::Failed;
  }
  if (n == 0) return SocketWait::TimedOut;
  if (fds[0].revents & (fds[0].events | POLLERR | POLLHUP | POLLNVAL)) {
    if (fds[0].revents & POLLNVAL) {
      errno = EBADF;
      return SocketWait::Failed;
    }
    return SocketWait::Ready;
  }
  return SocketWait::Woken;
}

bool WaitForSocketEvents(SOCKET s, bool writable, const WakeSignal* wake, int timeoutMs,
                         SocketReadiness& found, bool readable) {
  found = SocketReadiness{};
  pollfd fds[2];
  fds[0] = {s, static_cast<short>((readable ? POLLIN : 0) | (writable ? POLLOUT : 0)), 0};
  nfds_t count = 1;
  if (wake && wake->IsValid()) {
    fds[1] = {wake->Handle(), POLLIN, 0};
    count = 2;
  }
  const int n = ::poll(fds, count, timeoutMs);
  if (n < 0) return errno == EINTR;   // a signal is no failure: the caller waits again
  if (n == 0) return true;
  const short events = fds[0].revents;
  if (events & POLLNVAL) {
    errno = EBADF;
    return false;
  }
  found.readable = (events & (POLLIN | POLLERR | POLLHUP)) != 0;
  found.writable = writable && (events & (POLLOUT | POLLERR)) != 0;
  found.woken = count == 2 && (fds[1].revents & POLLIN) != 0;
  return true;
}
