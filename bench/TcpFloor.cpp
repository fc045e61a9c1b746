// TcpFloor.cpp
// The loopback TCP floors: latency of one 3-byte message, and the rate of one send per message.
#include "TcpFloor.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <semaphore.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

// ---------------------------------------------------------------------------------------------
// declarations
// ---------------------------------------------------------------------------------------------
namespace {

void NoDelay(int s) {
  int on = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Reads exactly one byte, waiting with poll while there is none. False at end of stream or on an
// error.
bool ReadOneByte(int s, unsigned char* byte) {
  for (;;) {
    const ssize_t n = recv(s, byte, 1, MSG_DONTWAIT);
    if (n == 1) return true;
    if (n == 0) return false;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, -1) < 0 && errno != EINTR) return false;
  }
}

bool SendAll(int s, const unsigned char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = send(s, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// implementation
// ---------------------------------------------------------------------------------------------
namespace bench {

LoopbackPair::~LoopbackPair() {
  if (writer >= 0) close(writer);
  if (reader >= 0) close(reader);
}

bool MakeLoopbackPair(LoopbackPair* pair) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  bool ok = listener >= 0 &&
            bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            listen(listener, 1) == 0 &&
            getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  if (ok) {
    pair->writer = socket(AF_INET, SOCK_STREAM, 0);
    ok = pair->writer >= 0 &&
         connect(pair->writer, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  if (ok) {
    pair->reader = accept(listener, nullptr, nullptr);
    ok = pair->reader >= 0;
  }
  if (listener >= 0) close(listener);
  if (!ok) {
    std::fprintf(stderr, "loopback connection failed: %s\n", std::strerror(errno));
    return false;
  }
  NoDelay(pair->writer);
  NoDelay(pair->reader);
  return true;
}

Latencies FloorLatency(int messages, int warmUp) {
  Latencies result;
  LoopbackPair pair;
  if (!MakeLoopbackPair(&pair)) return result;
  const int total = messages + warmUp;
  std::vector<int64_t> sentAt(static_cast<size_t>(total));
  result.ns.reserve(static_cast<size_t>(messages));
  sem_t arrived;
  sem_init(&arrived, 0, 0);

  std::thread reader([&] {
    for (int i = 0; i < total; ++i) {
      unsigned char m[3];
      if (!ReadOneByte(pair.reader, &m[0]) || !ReadOneByte(pair.reader, &m[1]) ||
          !ReadOneByte(pair.reader, &m[2]))
        break;
      const int64_t now = NowNs();
      const int seq = (m[1] << 7) | m[2];
      if (seq != (i & 0x3FFF)) ++result.reordered;
      if (i >= warmUp) result.ns.push_back(now - sentAt[static_cast<size_t>(i)]);
      sem_post(&arrived);
    }
    sem_post(&arrived);
  });

  for (int i = 0; i < total; ++i) {
    const unsigned char m[3] = {0x90, static_cast<unsigned char>((i >> 7) & 0x7F),
                                static_cast<unsigned char>(i & 0x7F)};
    sentAt[static_cast<size_t>(i)] = NowNs();
    if (!SendAll(pair.writer, m, 3)) break;
    while (sem_wait(&arrived) != 0 && errno == EINTR) {
    }
  }
  shutdown(pair.writer, SHUT_WR);
  reader.join();
  sem_destroy(&arrived);
  result.sent = static_cast<uint64_t>(messages);
  result.lost = result.sent - result.ns.size();
  return result;
}

double FloorRate(int messages, int runs) {
  double best = 0;
  for (int run = 0; run < runs; ++run) {
    LoopbackPair pair;
    if (!MakeLoopbackPair(&pair)) return -1;
    const uint64_t want = 3ull * static_cast<uint64_t>(messages);
    int64_t end = 0;
    uint64_t got = 0;
    std::thread reader([&] {
      std::vector<unsigned char> buffer(64 * 1024);
      while (got < want) {
        const ssize_t n = recv(pair.reader, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        got += static_cast<uint64_t>(n);
      }
      end = NowNs();
    });
    const int64_t start = NowNs();
    for (int i = 0; i < messages; ++i) {
      const unsigned char m[3] = {0x90, static_cast<unsigned char>((i >> 7) & 0x7F),
                                  static_cast<unsigned char>(i & 0x7F)};
      if (!SendAll(pair.writer, m, 3)) break;
    }
    reader.join();
    if (got < want) return -1;
    best = std::max(best, static_cast<double>(messages) * 1e9 / static_cast<double>(end - start));
  }
  return best;
}

}  // namespace bench
