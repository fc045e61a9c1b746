// TcpFloor.cpp
// The loopback TCP floors: latency of one 3-byte message, the rate of 3-byte messages, and bare
// connections on the scale rows' schedule.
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
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include <wx/thread.h>

#include "platform/Socket.h"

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

// A joinable wx thread that runs one function: the kind of thread a cable end runs on.
class BodyThread : public wxThread {
public:
  explicit BodyThread(std::function<void()> body) : wxThread(wxTHREAD_JOINABLE), m_body(std::move(body)) {}

protected:
  ExitCode Entry() override {
    m_body();
    return nullptr;
  }

private:
  std::function<void()> m_body;
};

// How long the floor's threads wait at most, as an idle cable's poll does.
constexpr int kIdleWaitMs = 5000;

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

struct CablePathFloor::State {
  LoopbackPair pair;
  WakeSignal forwardWake;
  WakeSignal receiveWake;
  std::atomic<bool> stop{false};
  std::unique_ptr<BodyThread> forward;
  std::unique_ptr<BodyThread> receive;
  sem_t arrived;
  int64_t sentAt = 0;      // as in LatencyFloor::State
  int64_t arrivedAt = 0;
  uint32_t next = 0;
  uint64_t reordered = 0;
};

CablePathFloor::CablePathFloor() : m_state(new State) { sem_init(&m_state->arrived, 0, 0); }

CablePathFloor::~CablePathFloor() {
  State& st = *m_state;
  st.stop = true;
  st.forwardWake.Raise();
  st.receiveWake.Raise();
  if (st.forward) st.forward->Wait();
  if (st.receive) st.receive->Wait();
  sem_destroy(&st.arrived);
  delete m_state;
}

bool CablePathFloor::Open() {
  State& st = *m_state;
  if (!st.forwardWake.IsValid() || !st.receiveWake.IsValid()) {
    std::fprintf(stderr, "floor (a): no descriptor for a wake signal\n");
    return false;
  }
  if (!MakeLoopbackPair(&st.pair)) return false;
  // As in the latency row's cable: the forwarding side sends on the connection it accepted, the
  // receiving side reads on the one it made, and both are non-blocking.
  std::swap(st.pair.writer, st.pair.reader);
  SocketSetNonBlocking(st.pair.writer);
  SocketSetNonBlocking(st.pair.reader);
  // The forwarding side's thread: idle in the cable's wait while the caller sends. Its peer sends
  // nothing, so a read only sees the end of the connection.
  st.forward = std::make_unique<BodyThread>([&st] {
    unsigned char buffer[4096];
    for (;;) {
      SocketReadiness found;
      if (!WaitForSocketEvents(st.pair.writer, false, &st.forwardWake, kIdleWaitMs, found)) return;
      if (found.woken) st.forwardWake.Clear();
      if (st.stop) return;
      if (found.readable && recv(st.pair.writer, buffer, sizeof buffer, 0) == 0) return;
    }
  });
  // The receiving side's thread: the cable's wait, one read of whatever is there, a time for each
  // message it completes and a post to the waiting caller.
  st.receive = std::make_unique<BodyThread>([&st] {
    unsigned char buffer[4096];
    size_t have = 0;
    unsigned char message[3];
    for (;;) {
      SocketReadiness found;
      if (!WaitForSocketEvents(st.pair.reader, false, &st.receiveWake, kIdleWaitMs, found)) return;
      if (found.woken) st.receiveWake.Clear();
      if (st.stop) return;
      if (!found.readable) continue;
      const ssize_t n = recv(st.pair.reader, buffer, sizeof buffer, 0);
      if (n == 0) return;
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        return;
      }
      for (ssize_t k = 0; k < n; ++k) {
        message[have++] = buffer[k];
        if (have < 3) continue;
        have = 0;
        const int64_t now = NowNs();
        const uint32_t seq = static_cast<uint32_t>(message[1] << 7 | message[2]);
        if (seq != (st.next & 0x3FFF)) ++st.reordered;
        ++st.next;
        st.arrivedAt = now;
        sem_post(&st.arrived);
      }
    }
  });
  for (auto* thread : {st.forward.get(), st.receive.get()}) {
    if (thread->Create() != wxTHREAD_NO_ERROR || thread->Run() != wxTHREAD_NO_ERROR) {
      std::fprintf(stderr, "floor (a): a thread could not be started\n");
      // A thread that never ran needs no Wait; the other ends on the stop in the destructor.
      if (thread == st.forward.get()) st.forward.reset(); else st.receive.reset();
      return false;
    }
  }
  return true;
}

void CablePathFloor::Run(int messages, bool timed) {
  State& st = *m_state;
  if (st.pair.writer < 0 || !st.receive) return;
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

FloorRates FloorRate(int messages, int runs) {
  // One send per message, and 64 KiB sends of messages joined as a sender that queues them
  // would write them.
  constexpr int kJoined = 64 * 1024 / 3;
  FloorRates best;
  for (int run = 0; run < runs; ++run) {
    best.perMessage = std::max(best.perMessage, FloorRun(messages, 1));
    best.joined = std::max(best.joined, FloorRun(messages, kJoined));
  }
  return best;
}

ScaleFloorResult ScaleFloor(int pairs, int senderThreads, int notesPerSecond, double seconds,
                            bool twoProcesses) {
  ScaleFloorResult result;
  const int notes = static_cast<int>(notesPerSecond * seconds);
  constexpr uint32_t kSeq = 0x3FFF;   // 14 bits in the note's two data bytes
  // The send times of every pair by sequence, in memory a forked sender shares.
  const size_t slots = static_cast<size_t>(pairs) * (kSeq + 1);
  void* shared = mmap(nullptr, slots * sizeof(std::atomic<int64_t>), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) {
    result.failure = std::string("no shared memory: ") + std::strerror(errno);
    return result;
  }
  std::atomic<int64_t>* sentAll = new (shared) std::atomic<int64_t>[slots];
  struct Unmap {
    void* at;
    size_t size;
    ~Unmap() { munmap(at, size); }
  } unmap{shared, slots * sizeof(std::atomic<int64_t>)};
  struct Lane {
    LoopbackPair pair;
    std::atomic<int64_t>* sentNs = nullptr;
    std::vector<int64_t> latencies;   // the reader's own until it is joined
    std::atomic<int> arrived{0};       // how many it has, for the wait at the end
    uint64_t altered = 0;
    std::thread reader;
  };
  std::vector<std::unique_ptr<Lane>> lanes;
  for (int c = 0; c < pairs; ++c) {
    lanes.push_back(std::make_unique<Lane>());
    lanes.back()->sentNs = sentAll + static_cast<size_t>(c) * (kSeq + 1);
    if (!MakeLoopbackPair(&lanes.back()->pair)) {
      result.failure = "pair " + std::to_string(c + 1) + " could not be made";
      return result;
    }
  }
  const int threads = senderThreads <= 0 ? pairs : std::min(senderThreads, pairs);
  const int64_t periodNs = 1000000000LL / notesPerSecond;
  // The senders, as the scale row's: each wakes once per period at its own offset. True when
  // every send went through.
  auto sendAll = [&](int64_t startNs) {
    std::atomic<bool> sendFailed{false};
    auto sender = [&](int t) {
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
    };
    std::vector<std::thread> senders;
    for (int t = 1; t < threads; ++t) senders.emplace_back(sender, t);
    sender(0);
    for (auto& t : senders) t.join();
    return !sendFailed;
  };
  const int64_t startNs = NowNs() + 100000000;
  pid_t child = -1;
  if (twoProcesses) {
    std::fflush(nullptr);
    child = fork();
    if (child < 0) {
      result.failure = std::string("no second process: ") + std::strerror(errno);
      return result;
    }
    if (child == 0) {
      // The sending process: the writers only, the C library only, and out without running this
      // process's exit handlers (the wx library's among them).
      for (auto& lane : lanes) {
        close(lane->pair.reader);
        lane->pair.reader = -1;
      }
      const bool sent = sendAll(startNs);
      for (auto& lane : lanes) shutdown(lane->pair.writer, SHUT_WR);
      _exit(sent ? 0 : 1);
    }
    // This process reads only: the writers are the child's.
    for (auto& lane : lanes) {
      close(lane->pair.writer);
      lane->pair.writer = -1;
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
        lane.arrived.store(static_cast<int>(lane.latencies.size()), std::memory_order_relaxed);
      }
    });
  }
  bool sent = true;
  if (twoProcesses) {
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    sent = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  } else {
    sent = sendAll(startNs);
  }
  // What is still on its way has two seconds to arrive.
  const int64_t giveUp = NowNs() + 2000000000LL;
  for (auto& lane : lanes)
    while (lane->arrived.load(std::memory_order_relaxed) < notes && NowNs() < giveUp)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  stop = true;
  for (auto& lane : lanes) {
    lane->reader.join();
    result.latency.sent += static_cast<uint64_t>(notes);
    result.latency.lost += static_cast<uint64_t>(notes) - std::min<uint64_t>(lane->latencies.size(), notes);
    result.latency.reordered += lane->altered;
    result.latency.ns.insert(result.latency.ns.end(), lane->latencies.begin(), lane->latencies.end());
  }
  if (!sent) result.failure = twoProcesses ? "the sending process failed" : "a send failed";
  return result;
}

}  // namespace bench
