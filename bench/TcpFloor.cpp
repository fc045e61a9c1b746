// TcpFloor.cpp
// The loopback TCP floors: latency of one 3-byte message, and the rate of one send per message.
#include "TcpFloor.h"

#include <arpa/inet.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <semaphore.h>
#include <sys/socket.h>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

// ---------------------------------------------------------------------------------------------
// declarations
// ---------------------------------------------------------------------------------------------
namespace {

void NoDelay(int s) {
  int on = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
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

struct LatencyFloor::State {
  LoopbackPair pair;
  std::thread reader;
  sem_t arrived;
  // The send time of the message in flight (written before its send; the socket calls order it
  // before the reader's read), and the time the reader had its last byte.
  int64_t sentAt = 0;
  int64_t arrivedAt = 0;
  uint32_t next = 0;       // the sequence the reader expects
  uint64_t reordered = 0;
};

LatencyFloor::LatencyFloor() : m_state(new State) { sem_init(&m_state->arrived, 0, 0); }

LatencyFloor::~LatencyFloor() {
  if (m_state->pair.writer >= 0) shutdown(m_state->pair.writer, SHUT_WR);
  if (m_state->reader.joinable()) m_state->reader.join();
  sem_destroy(&m_state->arrived);
  delete m_state;
}

bool LatencyFloor::Open() {
  State& st = *m_state;
  if (!MakeLoopbackPair(&st.pair)) return false;
  st.reader = std::thread([&st] {
    unsigned char buffer[4096];
    size_t have = 0;   // bytes of a message begun in an earlier read
    unsigned char message[3];
    for (;;) {
      pollfd p{st.pair.reader, POLLIN, 0};
      if (poll(&p, 1, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      const ssize_t n = recv(st.pair.reader, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n == 0) return;
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        return;
      }
      const int64_t now = NowNs();
      for (ssize_t k = 0; k < n; ++k) {
        message[have++] = buffer[k];
        if (have < 3) continue;
        have = 0;
        const uint32_t seq = static_cast<uint32_t>(message[1] << 7 | message[2]);
        if (seq != (st.next & 0x3FFF)) ++st.reordered;
        ++st.next;
        st.arrivedAt = now;
        sem_post(&st.arrived);
      }
    }
  });
  return true;
}

void LatencyFloor::Run(int messages, bool timed) {
  State& st = *m_state;
  if (st.pair.writer < 0) return;
  for (int i = 0; i < messages; ++i) {
    const uint32_t seq = st.next;
    const unsigned char m[3] = {0x90, static_cast<unsigned char>((seq >> 7) & 0x7F),
                                static_cast<unsigned char>(seq & 0x7F)};
    st.sentAt = NowNs();
    if (timed) ++m_result.sent;
    if (!SendAll(st.pair.writer, m, 3)) {
      if (timed) ++m_result.lost;
      continue;
    }
    timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 1;
    int r;
    while ((r = sem_timedwait(&st.arrived, &deadline)) != 0 && errno == EINTR) {
    }
    if (r != 0) {
      if (timed) ++m_result.lost;
      continue;
    }
    if (timed) m_result.ns.push_back(st.arrivedAt - st.sentAt);
  }
  m_result.reordered = st.reordered;
}

namespace {

// One run of floor (b): `messages` 3-byte messages written in sends of `perSend` messages each,
// timed from the first send to the moment the reader has the last byte. Messages per second; -1
// when the pair could not be made or a send failed.
double FloorRun(int messages, int perSend) {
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
  std::vector<unsigned char> joined(3 * static_cast<size_t>(perSend));
  bool sent = true;
  const int64_t start = NowNs();
  for (int i = 0; i < messages && sent;) {
    size_t bytes = 0;
    for (int k = 0; k < perSend && i < messages; ++k, ++i) {
      joined[bytes++] = 0x90;
      joined[bytes++] = static_cast<unsigned char>((i >> 7) & 0x7F);
      joined[bytes++] = static_cast<unsigned char>(i & 0x7F);
    }
    sent = SendAll(pair.writer, joined.data(), bytes);
  }
  // A failed send leaves the reader waiting: the end of the stream wakes it.
  if (!sent) shutdown(pair.writer, SHUT_WR);
  reader.join();
  if (!sent || got < want) return -1;
  return static_cast<double>(messages) * 1e9 / static_cast<double>(end - start);
}

}  // namespace

double FloorRate(int messages, int runs) {
  // One send per message, and 64 KiB sends of messages joined as a sender that queues them
  // would write them; whichever is faster.
  constexpr int kJoined = 64 * 1024 / 3;
  double best = -1;
  for (int run = 0; run < runs; ++run)
    for (int perSend : {1, kJoined}) best = std::max(best, FloorRun(messages, perSend));
  return best;
}

ScaleFloorResult ScaleFloor(int pairs, int senderThreads, int notesPerSecond, double seconds) {
  ScaleFloorResult result;
  const int notes = static_cast<int>(notesPerSecond * seconds);
  constexpr uint32_t kSeq = 0x3FFF;   // 14 bits in the note's two data bytes
  struct Lane {
    LoopbackPair pair;
    std::unique_ptr<std::atomic<int64_t>[]> sentNs{new std::atomic<int64_t>[kSeq + 1]};
    std::vector<int64_t> latencies;
    uint64_t altered = 0;
    std::thread reader;
  };
  std::vector<std::unique_ptr<Lane>> lanes;
  for (int c = 0; c < pairs; ++c) {
    lanes.push_back(std::make_unique<Lane>());
    if (!MakeLoopbackPair(&lanes.back()->pair)) {
      result.failure = "pair " + std::to_string(c + 1) + " could not be made";
      return result;
    }
  }
  std::atomic<bool> stop{false};
  for (auto& lanePtr : lanes) {
    Lane& lane = *lanePtr;
    lane.latencies.reserve(static_cast<size_t>(notes));
    lane.reader = std::thread([&lane, &stop, notes] {
      unsigned char buffer[4096];
      size_t held = 0;   // bytes of a message cut by the read
      unsigned char partial[3];
      int expected = 0;
      while (static_cast<int>(lane.latencies.size()) < notes && !stop.load()) {
        pollfd p{lane.pair.reader, POLLIN, 0};
        if (poll(&p, 1, 200) != 1) continue;
        const ssize_t n = recv(lane.pair.reader, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        const int64_t now = NowNs();
        for (ssize_t k = 0; k < n; ++k) {
          partial[held++] = buffer[k];
          if (held < 3) continue;
          held = 0;
          const uint32_t seq = (uint32_t(partial[1]) << 7) | partial[2];
          if (partial[0] != 0x90 || seq != (static_cast<uint32_t>(expected) & kSeq)) ++lane.altered;
          ++expected;
          lane.latencies.push_back(now - lane.sentNs[seq].load(std::memory_order_relaxed));
        }
      }
    });
  }
  // The senders, as the scale row's: each wakes once per period at its own offset.
  const int threads = senderThreads <= 0 ? pairs : std::min(senderThreads, pairs);
  const int64_t periodNs = 1000000000LL / notesPerSecond;
  const int64_t startNs = NowNs() + 100000000;
  std::atomic<bool> sendFailed{false};
  std::vector<std::thread> senders;
  for (int t = 0; t < threads; ++t) {
    senders.emplace_back([&, t] {
      const int64_t offset = periodNs * t / threads;
      for (int k = 0; k < notes && !sendFailed; ++k) {
        const int64_t due = startNs + offset + periodNs * k;
        timespec at{static_cast<time_t>(due / 1000000000), static_cast<long>(due % 1000000000)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
        }
        for (int c = t; c < pairs; c += threads) {
          Lane& lane = *lanes[static_cast<size_t>(c)];
          const uint32_t seq = static_cast<uint32_t>(k) & kSeq;
          const unsigned char m[3] = {0x90, static_cast<unsigned char>(seq >> 7),
                                      static_cast<unsigned char>(seq & 0x7F)};
          lane.sentNs[seq].store(NowNs(), std::memory_order_relaxed);
          if (!SendAll(lane.pair.writer, m, 3)) sendFailed = true;
        }
      }
    });
  }
  for (auto& t : senders) t.join();
  // What is still on its way has two seconds to arrive.
  const int64_t giveUp = NowNs() + 2000000000LL;
  for (auto& lane : lanes)
    while (static_cast<int>(lane->latencies.size()) < notes && NowNs() < giveUp)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  stop = true;
  for (auto& lane : lanes) {
    lane->reader.join();
    result.latency.sent += static_cast<uint64_t>(notes);
    result.latency.lost += static_cast<uint64_t>(notes) - std::min<uint64_t>(lane->latencies.size(), notes);
    result.latency.reordered += lane->altered;
    result.latency.ns.insert(result.latency.ns.end(), lane->latencies.begin(), lane->latencies.end());
  }
  if (sendFailed) result.failure = "a send failed";
  return result;
}

}  // namespace bench
