// Loopback.h
// Test-side TCP on 127.0.0.1: listeners on ports the kernel picks, peers, and a look at the
// kernel's connection table.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

namespace loopback {

inline sockaddr_in Address(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

inline int PortOf(int fd) {
  sockaddr_in a{};
  socklen_t length = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  return ntohs(a.sin_port);
}

// A socket that owns its descriptor.
class Socket {
public:
  explicit Socket(int fd = -1) : m_fd(fd) {}
  ~Socket() { Close(); }
  Socket(Socket&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
  Socket& operator=(Socket&& other) noexcept {
    if (this != &other) {
      Close();
      m_fd = other.m_fd;
      other.m_fd = -1;
    }
    return *this;
  }
  int fd() const { return m_fd; }
  bool valid() const { return m_fd >= 0; }
  void Close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
  }

private:
  int m_fd;
};

// Listens on 127.0.0.1 at a port the kernel picks.
inline Socket Listen(int backlog = 16) {
  Socket s(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a = Address(0);
  if (::bind(s.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s.fd(), backlog) != 0)
    s.Close();
  return s;
}

// A port nobody listens on: the kernel picks it and it is released at once.
inline int FreePort() {
  Socket s(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a = Address(0);
  ::bind(s.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  return PortOf(s.fd());
}

// Blocking connect to 127.0.0.1:port; an invalid socket when it fails (errno tells why).
inline Socket Connect(int port) {
  Socket s(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a = Address(port);
  if (::connect(s.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    const int error = errno;
    s.Close();
    errno = error;
  }
  return s;
}

// Blocking connect to `to`:port from the local address `from` (any when null), such as 127.0.0.2:
// on Linux any address of 127.0.0.0/8 can be a socket's own. Invalid when it fails (errno set).
inline Socket ConnectFrom(const char* from, const char* to, int port) {
  Socket s(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in source{};
  source.sin_family = AF_INET;
  sockaddr_in target = Address(port);
  inet_pton(AF_INET, to, &target.sin_addr);
  if ((from && (inet_pton(AF_INET, from, &source.sin_addr) != 1 ||
                ::bind(s.fd(), reinterpret_cast<sockaddr*>(&source), sizeof source) != 0)) ||
      ::connect(s.fd(), reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
    const int error = errno;
    s.Close();
    errno = error;
  }
  return s;
}

// True when the peer ends the connection (a reset or a close) by the deadline, without sending.
inline bool WaitForRefusal(int fd, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
  char byte;
  return ::recv(fd, &byte, 1, 0) <= 0;
}

// A peer connected to the port with a small receive window and small segments, so that the
// sender's buffer stays small and a connection that nobody reads fills up soon; invalid if the
// connection fails (errno set).
inline Socket ConnectSmall(int port) {
  Socket s(::socket(AF_INET, SOCK_STREAM, 0));
  const int window = 4096;
  const int segment = 536;
  setsockopt(s.fd(), SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
  setsockopt(s.fd(), IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
  sockaddr_in a = Address(port);
  if (::connect(s.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    const int error = errno;
    s.Close();
    errno = error;
  }
  return s;
}

// Accepts one peer, or gives an invalid socket when none comes by the deadline.
inline Socket Accept(const Socket& listener, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  pollfd p{listener.fd(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return Socket();
  return Socket(::accept(listener.fd(), nullptr, nullptr));
}

// Reads until the peer closes its sending side. True when it did by the deadline; what was read
// is appended to `data` when given.
inline bool ReadUntilClosed(int fd, std::string* data = nullptr,
                            std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) != 1) continue;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n == 0) return true;
    if (n < 0) return false;
    if (data) data->append(buffer, static_cast<size_t>(n));
  }
}

// True when the kernel holds a connection from this machine to 127.0.0.1:port still waiting for
// its SYN to be answered; waits for one until the deadline.
inline bool WaitForSynSent(int port, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  char remote[32];
  std::snprintf(remote, sizeof remote, "0100007F:%04X", port);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  do {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);   // heading
    while (std::getline(table, line)) {
      char local[64], rem[64], state[8];
      if (std::sscanf(line.c_str(), "%*s %63s %63s %7s", local, rem, state) == 3 &&
          std::string(rem) == remote && std::string(state) == "02")
        return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

// Bytes waiting to be sent on the connection whose local port is `port`, or -1 when there is none.
// Either family: a server cable's peer comes through its dual-stack listener, an IPv6 socket.
inline long SendQueue(int port) {
  char local[16];
  std::snprintf(local, sizeof local, ":%04X", port);
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream table(path);
    std::string line;
    std::getline(table, line);   // heading
    while (std::getline(table, line)) {
      char address[64], state[8];
      unsigned long tx = 0, rx = 0;
      if (std::sscanf(line.c_str(), "%*s %63s %*s %7s %lx:%lx", address, state, &tx, &rx) == 4 &&
          std::string(address).find(local) != std::string::npos && std::string(state) == "01")
        return static_cast<long>(tx);
    }
  }
  return -1;
}

// True once the connection from local `port` holds unsent bytes whose count stays the same for a
// quarter of a second: the peer takes nothing and the sender adds nothing.
inline bool WaitForSteadySendQueue(int port, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  long last = -1;
  int steady = 0;
  while (steady < 5 && std::chrono::steady_clock::now() < deadline) {
    const long queued = SendQueue(port);
    steady = queued > 0 && queued == last ? steady + 1 : 0;
    last = queued;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return steady >= 5;
}

}  // namespace loopback
