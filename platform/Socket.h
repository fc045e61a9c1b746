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
// Any thread. True when the last error says that a non-blocking connect is under way.
bool SocketConnectInProgress(int error);

// A signal one thread raises to wake another out of WaitForSocket. Once raised it stays raised.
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
  // Any thread.
  bool IsRaised() const;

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
// that the next call on it reports it.
SocketWait WaitForSocket(SOCKET s, SocketEvent event, const WakeSignal* wake, int timeoutMs);
