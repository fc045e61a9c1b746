// EngineBench.cpp
// Cables of the engine between ports of the stand-in MIDI layer: latency, rates and scale.
#include "EngineBench.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <wx/event.h>

#include "BenchCable.h"
#include "BenchMidiLayer.h"

// ---------------------------------------------------------------------------------------------
// declarations
// ---------------------------------------------------------------------------------------------
namespace {

using benchmidi::InputPort;
using std::chrono::milliseconds;

constexpr milliseconds kSetUpLimit{10000};
constexpr uint32_t kSeqMask = 0x3FFF;   // a note carries 14 bits of sequence in its data bytes

// A note on channel 1 whose two data bytes carry the low 14 bits of `seq`.
uint32_t Note(uint64_t seq) {
  return 0x90u | (static_cast<uint32_t>((seq >> 7) & 0x7F) << 8) |
         (static_cast<uint32_t>(seq & 0x7F) << 16);
}
uint32_t SeqOf(uint32_t packed) { return ((packed >> 8) & 0x7F) << 7 | ((packed >> 16) & 0x7F); }

// The receiving end's output port, as the benchmark sees it: checks order and content, notes the
// time of each arrival and, in latency mode, the latency of each note and a wake for the sender.
class CableHook : public benchmidi::OutputHook {
public:
  explicit CableHook(size_t latencyCapacity);
  ~CableHook() override;

  // Between runs only, with nothing in flight.
  void Reset(size_t sysexSize);

  void Short(uint32_t packed) override;
  void Long(const unsigned char* data, size_t size) override;

  // The sender's side. Hand-over times by sequence: written before the hand-over, read by the
  // receiving end after the bytes crossed the connection (the socket calls order the two).
  std::vector<int64_t> sentNs;
  // Waits until fewer than `window` messages are in flight; false when nothing arrived for
  // `stall`.
  bool WaitForRoom(uint64_t sent, uint64_t window, milliseconds stall);
  // Waits until `count` messages have arrived; false when nothing arrived for `stall`.
  bool WaitForCount(uint64_t count, milliseconds stall);
  // Latency mode: waits for the next arrival, at most `limit`.
  bool WaitForArrival(milliseconds limit);

  bool postEach = false;              // latency mode: wake the sender after every arrival
  std::atomic<uint64_t> count{0};
  uint64_t altered = 0;               // out of order, or system-exclusive bytes changed
  int64_t lastNs = 0;
  // Latency of the n-th arrival, for as many arrivals as it has room for (made and touched up
  // front, so that the runs allocate nothing).
  std::vector<int64_t> latencies;

private:
  void Arrived(int64_t now);
  size_t m_sysexSize = 0;
  uint32_t m_lastSeq = 0;
  sem_t m_arrived;
  sem_t m_room;
  std::atomic<bool> m_waiter{false};
};

// A cable between ports of the stand-in layer: the output hook goes in before the cable opens its
// output port, and the input port is taken once the forwarding end has started it.
struct StubCable {
  bench::CablePair pair;
  std::shared_ptr<InputPort> input;
  int id = -1;

  bool Start(int portId, bool sysex, CableHook* hook, std::string* why, bool rtp = false);
  void Stop();
  ~StubCable() { Stop(); }
};

// CPU time of one thread so far, in seconds; -1 when it cannot be read.
double ThreadCpu(pthread_t thread);
double ProcessCpu();
// Resident memory of the process in KiB.
long ResidentKiB();

void SleepUntilNs(int64_t due);

}  // namespace

// ---------------------------------------------------------------------------------------------
// implementation
// ---------------------------------------------------------------------------------------------
namespace {

CableHook::CableHook(size_t latencyCapacity) : sentNs(kSeqMask + 1), latencies(latencyCapacity) {
  sem_init(&m_arrived, 0, 0);
  sem_init(&m_room, 0, 0);
}

CableHook::~CableHook() {
  sem_destroy(&m_arrived);
  sem_destroy(&m_room);
}

void CableHook::Reset(size_t sysexSize) {
  count = 0;
  altered = 0;
  lastNs = 0;
  m_sysexSize = sysexSize;
  while (sem_trywait(&m_arrived) == 0) {
  }
}

void CableHook::Arrived(int64_t now) {
  lastNs = now;
  count.fetch_add(1, std::memory_order_release);
  if (postEach) sem_post(&m_arrived);
  if (m_waiter.load(std::memory_order_acquire) && m_waiter.exchange(false)) sem_post(&m_room);
}

void CableHook::Short(uint32_t packed) {
  // The benchmark sends note-ons only: a note-off is the receiving end letting go of what it
  // played, as the cable stops.
  if ((packed & 0xF0) == 0x80) return;
  const int64_t now = bench::NowNs();
  const uint64_t n = count.load(std::memory_order_relaxed);
  const uint32_t seq = SeqOf(packed);
  // Sequence numbers wrap: a note that is not ahead of the last one by less than half the range
  // came late (a lost note only leaves a gap).
  const uint32_t ahead = (seq - m_lastSeq) & kSeqMask;
  if (n > 0 && (ahead == 0 || ahead > kSeqMask / 2)) ++altered;
  m_lastSeq = seq;
  if (n < latencies.size()) latencies[n] = now - sentNs[seq];
  Arrived(now);
}

void CableHook::Long(const unsigned char* data, size_t size) {
  const int64_t now = bench::NowNs();
  // The message as sent: 0xF0, a number, bytes that count up from it, 0xF7.
  bool intact = size == m_sysexSize && size >= 3 && data[0] == 0xF0 && data[size - 1] == 0xF7;
  for (size_t k = 2; intact && k + 1 < size; ++k) intact = data[k] == ((data[1] + k) & 0x7F);
  if (!intact) ++altered;
  Arrived(now);
}

bool CableHook::WaitForRoom(uint64_t sent, uint64_t window, milliseconds stall) {
  uint64_t seen = count.load(std::memory_order_acquire);
  if (sent - seen < window) return true;
  int64_t progressNs = bench::NowNs();
  while (sent - seen >= window) {
    m_waiter.store(true);
    seen = count.load(std::memory_order_acquire);
    if (sent - seen < window) {
      m_waiter.store(false);
      break;
    }
    // A short wait: the wake may have gone to an earlier round.
    timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_nsec += 2000000;
    if (deadline.tv_nsec >= 1000000000) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1000000000;
    }
    sem_timedwait(&m_room, &deadline);
    m_waiter.store(false);
    const uint64_t now = count.load(std::memory_order_acquire);
    if (now != seen) {
      seen = now;
      progressNs = bench::NowNs();
    } else if (bench::NowNs() - progressNs > stall.count() * 1000000) {
      return false;
    }
  }
  return true;
}

bool CableHook::WaitForCount(uint64_t want, milliseconds stall) {
  uint64_t seen = count.load(std::memory_order_acquire);
  int64_t progressNs = bench::NowNs();
  while (seen < want) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    const uint64_t now = count.load(std::memory_order_acquire);
    if (now != seen) {
      seen = now;
      progressNs = bench::NowNs();
    } else if (bench::NowNs() - progressNs > stall.count() * 1000000) {
      return false;
    }
  }
  return true;
}

bool CableHook::WaitForArrival(milliseconds limit) {
  timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  const int64_t ns = deadline.tv_nsec + limit.count() * 1000000;
  deadline.tv_sec += ns / 1000000000;
  deadline.tv_nsec = ns % 1000000000;
  for (;;) {
    if (sem_timedwait(&m_arrived, &deadline) == 0) return true;
    if (errno != EINTR) return false;
  }
}

bool StubCable::Start(int portId, bool sysex, CableHook* hook, std::string* why, bool rtp) {
  id = portId;
  benchmidi::SetOutputHook(id, hook);
  if (!pair.Start(id, id, sysex, why, rtp)) return false;
  input = benchmidi::WaitInputStarted(id, kSetUpLimit);
  if (!input) *why = "the forwarding end did not start its input port";
  return input != nullptr;
}

void StubCable::Stop() {
  pair.Stop();
  input.reset();
  if (id >= 0) benchmidi::SetOutputHook(id, nullptr);
  id = -1;
}

double ThreadCpu(pthread_t thread) {
  clockid_t id;
  timespec t;
  if (pthread_getcpuclockid(thread, &id) != 0 || clock_gettime(id, &t) != 0) return -1;
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double ProcessCpu() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.compare(0, 6, "VmRSS:") == 0) return std::atol(line.c_str() + 6);
  return -1;
}

void SleepUntilNs(int64_t due) {
  timespec t{static_cast<time_t>(due / 1000000000), static_cast<long>(due % 1000000000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
  }
}

// The hand-over side of a rate run: `messages` units, at most `window` in flight.
template <class Deliver>
bool RunRate(CableHook& hook, uint64_t messages, uint64_t window, Deliver deliver, int64_t* startNs) {
  *startNs = bench::NowNs();
  for (uint64_t i = 0; i < messages; ++i) {
    if (!hook.WaitForRoom(i, window, milliseconds(2000))) return false;
    if (!deliver(i)) return false;
  }
  return hook.WaitForCount(messages, milliseconds(2000));
}

}  // namespace

namespace bench {

Latencies EngineLatency(int messages, int warmUp, int blocks,
                        const std::function<void(int)>& beforeEachBlock, bool rtp) {
  Latencies result;
  const int total = messages + warmUp;
  CableHook hook(static_cast<size_t>(total));
  hook.postEach = true;
  StubCable cable;
  std::string why;
  if (!cable.Start(0, true, &hook, &why, rtp)) {
    std::fprintf(stderr, "engine latency: %s\n", why.c_str());
    return result;
  }
  hook.Reset(0);
  blocks = std::max(blocks, 1);
  for (int i = 0; i < total; ++i) {
    // The warm-up goes first; the timed notes are cut into blocks.
    if (i >= warmUp && (i - warmUp) % ((messages + blocks - 1) / blocks) == 0 && beforeEachBlock)
      beforeEachBlock((i - warmUp) / ((messages + blocks - 1) / blocks));
    const uint64_t seq = static_cast<uint64_t>(i);
    benchmidi::DeliverShort(*cable.input, Note(seq), &hook.sentNs[seq & kSeqMask]);
    if (!hook.WaitForArrival(milliseconds(1000))) ++result.lost;
  }
  cable.Stop();
  const size_t got = std::min<size_t>(hook.count, hook.latencies.size());
  const auto& l = hook.latencies;
  if (got > static_cast<size_t>(warmUp))
    result.ns.assign(l.begin() + warmUp, l.begin() + static_cast<long>(got));
  result.sent = static_cast<uint64_t>(messages);
  result.reordered = hook.altered;
  return result;
}

RateResult EngineRate(int messages, int runs, const std::function<void()>& beforeEachRun) {
  RateResult best;
  CableHook hook(0);
  StubCable cable;
  std::string why;
  if (!cable.Start(1, true, &hook, &why)) {
    std::fprintf(stderr, "engine rate: %s\n", why.c_str());
    return best;
  }
  const uint64_t n = static_cast<uint64_t>(messages);
  for (int run = 0; run < runs; ++run) {
    if (beforeEachRun) beforeEachRun();
    hook.Reset(0);
    int64_t start = 0;
    // At most 64 KiB of notes in flight: the row measures what the cable carries, not what the
    // connection's buffers hold.
    const bool done = RunRate(hook, n, 21845, [&](uint64_t i) {
      return benchmidi::DeliverShort(*cable.input, Note(i));
    }, &start);
    RateResult r;
    r.messages = n;
    r.lost = n - hook.count;
    r.reordered = hook.altered;
    r.perSecond = done ? static_cast<double>(n) * 1e9 / static_cast<double>(hook.lastNs - start) : 0;
    best.messages += r.messages;
    best.lost += r.lost;
    best.reordered += r.reordered;
    best.perSecond = std::max(best.perSecond, r.perSecond);
    best.runs.push_back(r.perSecond);
  }
  return best;
}

RateResult SysexRate(size_t size, int messages, int runs) {
  RateResult best;
  CableHook hook(0);
  StubCable cable;
  std::string why;
  if (!cable.Start(2, true, &hook, &why)) {
    std::fprintf(stderr, "sysex rate: %s\n", why.c_str());
    return best;
  }
  std::vector<unsigned char> message(size);
  const uint64_t n = static_cast<uint64_t>(messages);
  const uint64_t window = std::max<uint64_t>(1, 64 * 1024 / size);
  for (int run = 0; run < runs; ++run) {
    hook.Reset(size);
    int64_t start = 0;
    const bool done = RunRate(hook, n, window, [&](uint64_t i) {
      message[0] = 0xF0;
      message[1] = static_cast<unsigned char>(i & 0x7F);
      for (size_t k = 2; k + 1 < size; ++k) message[k] = static_cast<unsigned char>((message[1] + k) & 0x7F);
      message[size - 1] = 0xF7;
      return benchmidi::DeliverSysex(*cable.input, message.data(), size);
    }, &start);
    best.messages += n;
    best.lost += n - hook.count;
    best.reordered += hook.altered;
    if (done)
      best.perSecond = std::max(best.perSecond, static_cast<double>(n * size) * 1e9 /
                                                    static_cast<double>(hook.lastNs - start));
  }
  best.heldBack = cable.pair.ReceivePage().HeldBack();
  return best;
}

ScaleResult EngineScale(int cables, int senderThreads, int notesPerSecond, double seconds,
                        double idleSeconds) {
  ScaleResult result;
  result.cables = cables;
  const int notes = static_cast<int>(notesPerSecond * seconds);

  // Everything the measurement itself needs is made and touched before the memory baseline.
  std::vector<std::unique_ptr<CableHook>> hooks;
  for (int c = 0; c < cables; ++c) {
    hooks.push_back(std::make_unique<CableHook>(static_cast<size_t>(notes)));
  }
  std::vector<std::unique_ptr<StubCable>> pairs;
  for (int c = 0; c < cables; ++c) pairs.push_back(std::make_unique<StubCable>());
  const long rssBefore = ResidentKiB();

  for (int c = 0; c < cables; ++c) {
    std::string why;
    if (!pairs[static_cast<size_t>(c)]->Start(10 + c, false, hooks[static_cast<size_t>(c)].get(), &why)) {
      result.failure = "cable " + std::to_string(c + 1) + ": " + why;
      return result;
    }
  }

  // `senders` MIDI delivery threads share the cables (one per cable is the layer's own way).
  // Each wakes once per note period, at its own offset within the period, and hands one note to
  // each of its cables in turn.
  const int threads = senderThreads <= 0 ? cables : std::min(senderThreads, cables);
  const int64_t periodNs = 1000000000LL / notesPerSecond;
  const int64_t startNs = NowNs() + 100000000;
  std::vector<std::thread> senders;
  std::atomic<bool> stop{false};
  for (int t = 0; t < threads; ++t) {
    senders.emplace_back([&, t] {
      const int64_t offset = periodNs * t / threads;
      for (int k = 0; k < notes && !stop; ++k) {
        SleepUntilNs(startNs + offset + periodNs * k);
        for (int c = t; c < cables; c += threads) {
          CableHook& hook = *hooks[static_cast<size_t>(c)];
          benchmidi::DeliverShort(*pairs[static_cast<size_t>(c)]->input, Note(static_cast<uint64_t>(k)),
                                  &hook.sentNs[static_cast<uint32_t>(k) & kSeqMask]);
        }
      }
    });
  }

  // CPU of each side over the middle of the busy time.
  auto sideCpu = [&](bool forwarding) {
    double total = 0;
    for (int c = 0; c < cables; ++c) {
      const StubCable& cable = *pairs[static_cast<size_t>(c)];
      if (forwarding) {
        total += ThreadCpu(static_cast<pthread_t>(cable.pair.forward->GetId()));
        if (c < threads) total += ThreadCpu(senders[static_cast<size_t>(c)].native_handle());
      } else {
        total += ThreadCpu(static_cast<pthread_t>(cable.pair.receive->GetId()));
      }
    }
    return total;
  };
  SleepUntilNs(startNs + static_cast<int64_t>(seconds * 0.2e9));
  const double forward0 = sideCpu(true), receive0 = sideCpu(false);
  const int64_t window0 = NowNs();
  const long rssBusy = ResidentKiB();
  SleepUntilNs(startNs + static_cast<int64_t>(seconds * 0.9e9));
  const double busyWall = static_cast<double>(NowNs() - window0) / 1e9;
  result.forwardCpu = (sideCpu(true) - forward0) / busyWall;
  result.receiveCpu = (sideCpu(false) - receive0) / busyWall;
  result.rssPerCableKiB = static_cast<double>(rssBusy - rssBefore) / cables;

  for (auto& t : senders) t.join();
  for (auto& h : hooks) h->WaitForCount(static_cast<uint64_t>(notes), milliseconds(2000));
  for (auto& h : hooks) {
    const uint64_t got = h->count;
    result.latency.sent += static_cast<uint64_t>(notes);
    result.latency.lost += static_cast<uint64_t>(notes) - got;
    result.latency.reordered += h->altered;
    // Every note counts, the first ones too, while the threads settle.
    for (uint64_t k = 0; k < got && k < h->latencies.size(); ++k)
      result.latency.ns.push_back(h->latencies[static_cast<size_t>(k)]);
  }

  // Every cable connected and silent.
  const double idle0 = ProcessCpu();
  const int64_t idleStart = NowNs();
  std::this_thread::sleep_for(std::chrono::duration<double>(idleSeconds));
  result.idleCpu = (ProcessCpu() - idle0) / (static_cast<double>(NowNs() - idleStart) / 1e9);

  for (auto& p : pairs) p->Stop();
  return result;
}

FloodResult ForwardUnderFlood(double seconds, int notesPerSecond) {
  FloodResult result;
  BenchPage page;
  Cable cable;
  CableSettings settings;
  settings.host = "127.0.0.1";
  settings.port = FreePort();
  settings.sysex = true;
  settings.title = "Cable 9";
  settings.server = true;
  settings.forward = true;
  settings.midiIn = 4;
  if (!cable.Start(settings, page) || !page.WaitForLineContaining("Listening on server socket", kSetUpLimit)) {
    result.failure = "the forwarding end did not listen: " + page.Transcript();
    return result;
  }
  const int peer = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(settings.port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::shared_ptr<InputPort> input;
  if (connect(peer, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      !page.WaitForLineContaining("Forwarding end of MIDI virtual cable now connected", kSetUpLimit) ||
      !(input = benchmidi::WaitInputStarted(settings.midiIn, kSetUpLimit))) {
    result.failure = "the cable did not connect: " + page.Transcript();
  }
  const pthread_t cableThread = static_cast<pthread_t>(cable.Thread()->GetId());

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> flooded{0}, arrived{0}, outOfOrder{0};
  // The peer's reader: every note, in order, as sent.
  std::thread reader([&] {
    unsigned char buffer[4096];
    std::vector<unsigned char> pending;
    uint64_t expected = 0;
    for (;;) {
      const ssize_t n = recv(peer, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      pending.insert(pending.end(), buffer, buffer + n);
      size_t at = 0;
      for (; at + 3 <= pending.size(); at += 3) {
        const uint32_t packed = pending[at] | pending[at + 1] << 8 | pending[at + 2] << 16;
        if (packed != Note(expected)) ++outOfOrder;
        ++expected;
        ++arrived;
      }
      pending.erase(pending.begin(), pending.begin() + static_cast<long>(at));
    }
  });
  // The peer's flood: as fast as the connection takes it.
  std::thread flood([&] {
    std::vector<unsigned char> bytes(64 * 1024, 0x90);
    while (!stop) {
      const ssize_t n = send(peer, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      flooded += static_cast<uint64_t>(n);
    }
  });
  if (result.failure.empty()) {
    // The flood fills the connection's buffers first.
    std::this_thread::sleep_for(milliseconds(300));
    const uint64_t flooded0 = flooded;
    const double cpu0 = ThreadCpu(cableThread);
    const int64_t start = NowNs();
    const int64_t periodNs = 1000000000LL / notesPerSecond;
    const uint64_t notes = static_cast<uint64_t>(seconds * notesPerSecond);
    for (uint64_t k = 0; k < notes; ++k) {
      SleepUntilNs(start + periodNs * static_cast<int64_t>(k));
      benchmidi::DeliverShort(*input, Note(k));
    }
    const double wall = static_cast<double>(NowNs() - start) / 1e9;
    result.cableCpu = (ThreadCpu(cableThread) - cpu0) / wall;
    result.floodMBs = static_cast<double>(flooded - flooded0) / wall / 1e6;
    result.notes = notes;
    // The last notes cross before the count is taken.
    const int64_t deadline = NowNs() + 2000000000LL;
    while (arrived < notes && NowNs() < deadline) std::this_thread::sleep_for(milliseconds(5));
  }
  stop = true;
  // The peer stops sending, then the user's Disconnect: the drain reads until the peer closes.
  shutdown(peer, SHUT_WR);
  flood.join();
  cable.Stop(true);
  reader.join();   // the cable's close ends the reader
  close(peer);
  page.WaitForExit(kSetUpLimit);
  cable.Ended();
  result.arrived = arrived;
  result.outOfOrder = outOfOrder;
  return result;
}

}  // namespace bench
