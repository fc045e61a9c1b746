// Socket.h
// Socket portability: the socket names the engine uses, start-up, errors, and the waits of a cable thread.
#pragma once
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/types.h>

typedef int SOCKET;
constexpr SOCKET INVALID_SOCKET = -1;
constexpr int SOCKET_ERROR = -1;
// shutdown(): stop sending, keep receiving.
constexpr int SD_SEND = SHUT_WR;
// Flags for every send: a send to a connection the peer has closed returns an error instead of
// raising SIGPIPE, which would end the program.
constexpr int SEND_FLAGS = MSG_NOSIGNAL;

// Any thread. Starts the socket library; 0 on success. Nothing to start here: always 0.
int SocketStartup();
// Any thread. The calling thread's last socket error code.
int SocketLastError();
// Any thread. Closes a socket; 0 or SOCKET_ERROR.
int closesocket(SOCKET s);
// Any thread. Makes calls on the socket return at once instead of blocking; 0 or SOCKET_ERROR.
int SocketSetNonBlocking(SOCKET s);
// Any thread. True when the last error only says that a non-blocking call would have blocked.
bool SocketWouldBlock(int error);
// Any thread. True when a failed accept leaves the listener waiting as before (no peer after all,
// or one that gave up before it was accepted).
bool SocketAcceptMayRetry(int error);
// Any thread, on an IPv6 socket before bind. Lets it take IPv4 peers too, as IPv4-mapped
// addresses (::ffff:127.0.0.1), whatever the system's default; 0 or SOCKET_ERROR.
int SocketTakeBothFamilies(SOCKET s);
// Any thread. True when the last error says that a non-blocking connect is under way.
bool SocketConnectInProgress(int error);

// How long a connected peer may stay silent (no byte, no acknowledgement, no answer to a probe)
// before its connection counts as lost: a peer that lost power, Wi-Fi or its route sends neither
// a close nor a reset, and without this a cable that only reads would wait for it for ever.
// 8 s: within the 10 s in which a player should learn that the link is dead, and well beyond the
// pauses a working network makes (a Wi-Fi roam, a congested hop), which are under a few seconds.
constexpr int kSilentPeerLimitSeconds = 8;
// Any thread, on a connected socket. Makes the system watch the peer with nothing on the wire
// beyond TCP's own empty probes: after kSilentPeerLimitSeconds without an answer the connection
// fails, and its next read, send or poll reports the error that SocketPeerWentSilent recognises.
// 0, or SOCKET_ERROR when the system refused a setting (the connection then works as before,
// without the watch).
int SocketWatchForSilence(SOCKET s);
// Any thread. True when the error says the connection failed because the peer stopped answering
// (the watch above, or the system's own retransmission limit).
bool SocketPeerWentSilent(int error);

// Any thread, on a connected socket. Has the system note when each segment arrives, for
// SocketReceiveTimed; 0, or SOCKET_ERROR when it cannot (reads then tell no time).
int SocketKeepReceiveTimes(SOCKET s);
// Any thread. As recv(s, buffer, size, 0), and `*arrival` is when the last byte read reached this
// machine, in std::chrono::steady_clock microseconds, or 0 when the system did not say (no
// SocketKeepReceiveTimes, nothing read, or bytes that came just after the first socket of the
// machine asked for receive times, before the system had turned them on). A reader woken late
// still knows when its bytes came.
ssize_t SocketReceiveTimed(SOCKET s, void* buffer, size_t size, uint64_t* arrival);

// A socket that closes its descriptor once: when told to, or when it goes. Only the thread that
// owns the connection holds one; every other thread asks that thread to close it.
class OwnedSocket {
public:
  OwnedSocket() = default;
  explicit OwnedSocket(SOCKET s) : m_socket(s) {}
  ~OwnedSocket() { Close(); }
  OwnedSocket(const OwnedSocket&) = delete;
  OwnedSocket& operator=(const OwnedSocket&) = delete;
  OwnedSocket(OwnedSocket&& other) noexcept : m_socket(other.Release()) {}
  OwnedSocket& operator=(OwnedSocket&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }

  SOCKET Get() const { return m_socket; }
  bool IsValid() const { return m_socket != INVALID_SOCKET; }
  // Closes the socket held, if any, and holds `s` from now on.
  void Reset(SOCKET s = INVALID_SOCKET) {
    if (m_socket != INVALID_SOCKET) closesocket(m_socket);
    m_socket = s;
  }
  void Close() { Reset(); }
  // Lets go of the socket without closing it.
  SOCKET Release() {
    const SOCKET s = m_socket;
    m_socket = INVALID_SOCKET;
    return s;
  }

private:
  SOCKET m_socket = INVALID_SOCKET;
};

// A signal one thread raises to wake another out of its waits. It stays raised until the thread it
// wakes clears it.
class WakeSignal {
public:
  // The signal needs a descriptor of its own; IsValid() is false when none could be had, and
  // waits then only end on their time-out.
  WakeSignal();
  ~WakeSignal();
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  bool IsValid() const;
  // Any thread; returns at once.
  void Raise();
  // The woken thread, before it looks at what it was woken for: a raise after this wakes it again.
  void Clear();

  // The descriptor that becomes readable when the signal is raised, or INVALID_SOCKET.
  int Handle() const { return m_fd; }

private:
  int m_fd;
};

enum class SocketEvent { Readable, Writable };
enum class SocketWait {
  Ready,     // the socket is ready (also reported when the wake signal is raised at the same time)
  Woken,     // the wake signal is raised and the socket is not ready
  TimedOut,  // neither, within the time-out
  Failed,    // the wait itself failed: SocketLastError() tells why
};

// Any thread. Waits until `s` is ready for `event`, `wake` (may be null) is raised, or `timeoutMs`
// milliseconds have passed (-1: no time-out). An error or hang-up on the socket counts as ready, so
// that the next call on it reports it. With INVALID_SOCKET for `s` only the wake signal and the
// time-out end the wait (a pause that a stop request cuts short).
SocketWait WaitForSocket(SOCKET s, SocketEvent event, const WakeSignal* wake, int timeoutMs);

// What one wait of WaitForSocketEvents found; all false when it timed out.
struct SocketReadiness {
  bool readable = false;   // also on an error or hang-up, so that the next read reports it
  bool writable = false;   // asked for only; also on an error, so that the next send reports it
  bool woken = false;
};
// Any thread. Waits until `s` is readable (unless `readable` is false: then only an error or a
// hang-up counts as readable), or writable when `writable` is asked for, or `wake` (may be null) is
// raised, or `timeoutMs` milliseconds have passed (-1: no time-out). False when the wait itself
// failed (SocketLastError() tells why).
bool WaitForSocketEvents(SOCKET s, bool writable, const WakeSignal* wake, int timeoutMs,
                         SocketReadiness& found, bool readable = true);
