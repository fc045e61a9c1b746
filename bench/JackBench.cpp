// JackBench.cpp
// The rows through JACK ports, in a program of its own because it needs the real MIDI layer: a
// bare relay, a relay through a thread and a cable of the engine, between probe ports of the
// same JACK server, taking turns block by block so that all three meet the same load.
// Prints its rows as ROW lines for the main benchmark program, which runs it.
#include <jack/jack.h>
#include <jack/midiport.h>
#include <semaphore.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <wx/init.h>

#include "BenchCable.h"
#include "BenchTable.h"
#include "platform/MidiLayer.h"
#include "platform/MidiServices.h"
#include "tests/support/MidiTestHelpers.h"

// ---------------------------------------------------------------------------------------------
// declarations
// ---------------------------------------------------------------------------------------------
namespace {

using bench::NowNs;

constexpr uint32_t kSeqMask = 0x3FFF;

// A JACK client of the benchmark with one MIDI port. Sources write one note per cycle while a
// run lasts, each timed as its cycle's process call writes it; sinks time each note as their
// process call reads it. Both sides of a row share one table of send times.
class Probe {
public:
  Probe(const std::string& client, bool source);
  ~Probe();
  bool Ok() const { return m_active; }
  std::string FullName() const { return Ok() ? jack_port_name(m_port) : std::string(); }
  bool Connected() const { return Ok() && jack_port_connected(m_port) > 0; }
  jack_nframes_t Period() const { return m_client ? jack_get_buffer_size(m_client) : 0; }
  jack_nframes_t Rate() const { return m_client ? jack_get_sample_rate(m_client) : 0; }
  uint64_t Xruns() const { return m_xruns.load(); }

  // Source, between runs: send `count` notes, one per cycle, recording send times in `sentNs`.
  void Send(int count, std::vector<int64_t>* sentNs);
  bool Sending() const { return m_next.load() < m_count.load(); }
  // Sink, between runs: expect notes timed against `sentNs`, keeping up to `count` latencies.
  // `sentNs` must outlive the run: until Stop() has returned.
  void Expect(int count, const std::vector<int64_t>* sentNs);
  // Either side, main thread: ends the run. Once it returns, the process call touches neither the
  // send times nor the latencies (it has seen the end and finished a cycle since), so that they
  // may be read, resized or freed.
  void Stop();
  uint64_t Received() const { return m_received.load(); }
  uint64_t Reordered() const { return m_reordered; }
  std::vector<int64_t> Latencies() const;

private:
  static int Process(jack_nframes_t frames, void* probe);
  static int Xrun(void* probe);

  jack_client_t* m_client = nullptr;
  jack_port_t* m_port = nullptr;
  bool m_active = false;
  const bool m_source;
  std::atomic<uint64_t> m_xruns{0};
  // Process calls finished: Stop() waits for this to move on.
  std::atomic<uint64_t> m_cycles{0};
  // A sink's run is under way: the process call touches the run's tables only while it is set.
  std::atomic<bool> m_armed{false};
  // The run: written by the main thread only while no run is under way (after Stop()).
  std::vector<int64_t>* m_sentNs = nullptr;
  const std::vector<int64_t>* m_expectSentNs = nullptr;
  std::atomic<int> m_count{0};
  std::atomic<int> m_next{0};
  std::vector<int64_t> m_latencies;
  std::atomic<uint64_t> m_received{0};
  uint64_t m_reordered = 0;
  int64_t m_lastSeq = -1;
};

// The bare relay: a plain JACK client that copies every event from its input port to its output
// port in its process call, so an event leaves in the cycle it came in.
class CopyRelay {
public:
  CopyRelay(const std::string& from, const std::string& to);
  ~CopyRelay();
  bool Ok() const { return m_ok; }

private:
  static int Process(jack_nframes_t frames, void* relay);
  jack_client_t* m_client = nullptr;
  jack_port_t* m_in = nullptr;
  jack_port_t* m_out = nullptr;
  bool m_ok = false;
};

// A relay through a thread, as any program on libjack makes one: its process call copies each
// event from its input port into a ring and wakes a thread of its own; the thread moves it into a
// second ring, from which the next process call writes it to the output port. A note leaves in
// the cycle after the one it came in, as a program's MIDI layer delivers it.
class ThreadRelay {
public:
  ThreadRelay(const std::string& from, const std::string& to);
  ~ThreadRelay();
  bool Ok() const { return m_ok; }

private:
  // One writer, one reader; packed 3-byte messages. Full: the message is dropped (a row's notes
  // come one per cycle, so it never is).
  struct Ring {
    static constexpr size_t kSize = 4096;
    uint32_t slots[kSize] = {};
    std::atomic<size_t> head{0};
    std::atomic<size_t> tail{0};
    bool Push(uint32_t packed);
    bool Pop(uint32_t* packed);
  };
  static int Process(jack_nframes_t frames, void* relay);
  void Run();

  jack_client_t* m_client = nullptr;
  jack_port_t* m_in = nullptr;
  jack_port_t* m_out = nullptr;
  bool m_ok = false;
  Ring m_fromJack;
  Ring m_toJack;
  sem_t m_wake;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

// One latency row: `total` notes from `source` to `sink`, the first `warmUp` untimed.
bench::Latencies RunNotes(Probe& source, Probe& sink, int total, int warmUp, uint64_t* xruns);

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit);

}  // namespace

// ---------------------------------------------------------------------------------------------
// implementation
// ---------------------------------------------------------------------------------------------
namespace {

Probe::Probe(const std::string& client, bool source) : m_source(source) {
  jack_status_t status;
  m_client = jack_client_open(client.c_str(), JackNoStartServer, &status);
  if (!m_client) return;
  jack_set_process_callback(m_client, &Probe::Process, this);
  jack_set_xrun_callback(m_client, &Probe::Xrun, this);
  m_port = jack_port_register(m_client, source ? "out" : "in", JACK_DEFAULT_MIDI_TYPE,
                              source ? JackPortIsOutput : JackPortIsInput, 0);
  m_active = m_port != nullptr && jack_activate(m_client) == 0;
}

Probe::~Probe() {
  if (m_client) jack_client_close(m_client);
}

void Probe::Send(int count, std::vector<int64_t>* sentNs) {
  Stop();
  m_sentNs = sentNs;
  m_next = 0;
  m_count.store(count, std::memory_order_release);   // the process call starts sending once it sees this
}

void Probe::Expect(int count, const std::vector<int64_t>* sentNs) {
  Stop();
  m_expectSentNs = sentNs;
  m_latencies.assign(static_cast<size_t>(count), 0);
  m_reordered = 0;
  m_lastSeq = -1;
  m_received = 0;
  m_armed.store(true, std::memory_order_release);
}

void Probe::Stop() {
  m_count.store(0);
  m_armed.store(false);
  if (!Ok()) return;
  // Two cycles: the one that may have been under way when the flags fell, and a whole one after.
  const uint64_t from = m_cycles.load();
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (m_cycles.load() < from + 2 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

std::vector<int64_t> Probe::Latencies() const {
  const size_t n = std::min<size_t>(m_received.load(), m_latencies.size());
  return std::vector<int64_t>(m_latencies.begin(), m_latencies.begin() + static_cast<long>(n));
}

int Probe::Process(jack_nframes_t frames, void* data) {
  auto* p = static_cast<Probe*>(data);
  // Counted as the call returns, whichever way: Stop() waits for whole calls.
  struct CountCycle {
    std::atomic<uint64_t>& cycles;
    ~CountCycle() { cycles.fetch_add(1, std::memory_order_release); }
  } counted{p->m_cycles};
  void* buffer = jack_port_get_buffer(p->m_port, frames);
  if (p->m_source) {
    jack_midi_clear_buffer(buffer);
    const int next = p->m_next.load(std::memory_order_relaxed);
    if (next < p->m_count.load(std::memory_order_acquire)) {
      const uint32_t seq = static_cast<uint32_t>(next) & kSeqMask;
      const jack_midi_data_t note[3] = {0x90, static_cast<jack_midi_data_t>(seq >> 7),
                                        static_cast<jack_midi_data_t>(seq & 0x7F)};
      (*p->m_sentNs)[seq] = NowNs();
      if (jack_midi_event_write(buffer, 0, note, 3) == 0)
        p->m_next.store(next + 1, std::memory_order_release);
    }
    return 0;
  }
  // A note that comes between runs (late from the last one) is nobody's: the tables may be gone.
  if (!p->m_armed.load(std::memory_order_acquire)) return 0;
  const uint32_t events = jack_midi_get_event_count(buffer);
  for (uint32_t i = 0; i < events; ++i) {
    jack_midi_event_t event;
    if (jack_midi_event_get(&event, buffer, i) != 0 || event.size != 3) continue;
    const int64_t now = NowNs();
    const uint32_t seq = (uint32_t(event.buffer[1]) << 7) | event.buffer[2];
    const uint64_t n = p->m_received.load(std::memory_order_relaxed);
    // A run is shorter than the sequence numbers' wrap: a note not after the last one came late.
    if (static_cast<int64_t>(seq) <= p->m_lastSeq) ++p->m_reordered;
    p->m_lastSeq = std::max<int64_t>(p->m_lastSeq, seq);
    if (p->m_expectSentNs && n < p->m_latencies.size())
      p->m_latencies[n] = now - (*p->m_expectSentNs)[seq];
    p->m_received.store(n + 1, std::memory_order_release);
  }
  return 0;
}

int Probe::Xrun(void* data) {
  ++static_cast<Probe*>(data)->m_xruns;
  return 0;
}

CopyRelay::CopyRelay(const std::string& from, const std::string& to) {
  jack_status_t status;
  m_client = jack_client_open("wbench-copy-relay", JackNoStartServer, &status);
  if (!m_client) return;
  jack_set_process_callback(m_client, &CopyRelay::Process, this);
  m_in = jack_port_register(m_client, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
  m_out = jack_port_register(m_client, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
  m_ok = m_in && m_out && jack_activate(m_client) == 0 &&
         jack_connect(m_client, from.c_str(), jack_port_name(m_in)) == 0 &&
         jack_connect(m_client, jack_port_name(m_out), to.c_str()) == 0;
}

CopyRelay::~CopyRelay() {
  if (m_client) jack_client_close(m_client);
}

int CopyRelay::Process(jack_nframes_t frames, void* data) {
  auto* r = static_cast<CopyRelay*>(data);
  void* in = jack_port_get_buffer(r->m_in, frames);
  void* out = jack_port_get_buffer(r->m_out, frames);
  jack_midi_clear_buffer(out);
  const uint32_t events = jack_midi_get_event_count(in);
  for (uint32_t i = 0; i < events; ++i) {
    jack_midi_event_t event;
    if (jack_midi_event_get(&event, in, i) == 0)
      jack_midi_event_write(out, event.time, event.buffer, event.size);
  }
  return 0;
}

bool ThreadRelay::Ring::Push(uint32_t packed) {
  const size_t h = head.load(std::memory_order_relaxed);
  if (h - tail.load(std::memory_order_acquire) >= kSize) return false;
  slots[h % kSize] = packed;
  head.store(h + 1, std::memory_order_release);
  return true;
}

bool ThreadRelay::Ring::Pop(uint32_t* packed) {
  const size_t t = tail.load(std::memory_order_relaxed);
  if (t == head.load(std::memory_order_acquire)) return false;
  *packed = slots[t % kSize];
  tail.store(t + 1, std::memory_order_release);
  return true;
}

ThreadRelay::ThreadRelay(const std::string& from, const std::string& to) {
  sem_init(&m_wake, 0, 0);
  jack_status_t status;
  m_client = jack_client_open("wbench-thread-relay", JackNoStartServer, &status);
  if (!m_client) return;
  jack_set_process_callback(m_client, &ThreadRelay::Process, this);
  m_in = jack_port_register(m_client, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
  m_out = jack_port_register(m_client, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
  m_thread = std::thread([this] { Run(); });
  m_ok = m_in && m_out && jack_activate(m_client) == 0 &&
         jack_connect(m_client, from.c_str(), jack_port_name(m_in)) == 0 &&
         jack_connect(m_client, jack_port_name(m_out), to.c_str()) == 0;
}

ThreadRelay::~ThreadRelay() {
  if (m_client) jack_client_close(m_client);   // no process call after this
  m_stop = true;
  sem_post(&m_wake);
  if (m_thread.joinable()) m_thread.join();
  sem_destroy(&m_wake);
}

int ThreadRelay::Process(jack_nframes_t frames, void* data) {
  auto* r = static_cast<ThreadRelay*>(data);
  void* out = jack_port_get_buffer(r->m_out, frames);
  jack_midi_clear_buffer(out);
  uint32_t packed;
  while (r->m_toJack.Pop(&packed)) {
    const jack_midi_data_t bytes[3] = {static_cast<jack_midi_data_t>(packed),
                                       static_cast<jack_midi_data_t>(packed >> 8),
                                       static_cast<jack_midi_data_t>(packed >> 16)};
    jack_midi_event_write(out, 0, bytes, 3);
  }
  void* in = jack_port_get_buffer(r->m_in, frames);
  const uint32_t events = jack_midi_get_event_count(in);
  bool any = false;
  for (uint32_t i = 0; i < events; ++i) {
    jack_midi_event_t event;
    if (jack_midi_event_get(&event, in, i) != 0 || event.size != 3) continue;
    any |= r->m_fromJack.Push(uint32_t(event.buffer[0]) | uint32_t(event.buffer[1]) << 8 |
                              uint32_t(event.buffer[2]) << 16);
  }
  if (any) sem_post(&r->m_wake);
  return 0;
}

void ThreadRelay::Run() {
  for (;;) {
    while (sem_wait(&m_wake) != 0 && errno == EINTR) {
    }
    if (m_stop) return;
    uint32_t packed;
    while (m_fromJack.Pop(&packed)) m_toJack.Push(packed);
  }
}

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

bench::Latencies RunNotes(Probe& source, Probe& sink, int total, int warmUp, uint64_t* xruns) {
  std::vector<int64_t> sentNs(kSeqMask + 1, 0);
  const uint64_t xrunsBefore = sink.Xruns();
  sink.Expect(total, &sentNs);
  source.Send(total, &sentNs);
  // One note per cycle: the run lasts `total` cycles; it ends when every note is in, or when
  // nothing more has come for two seconds after the last was sent.
  uint64_t seen = 0;
  auto lastProgress = std::chrono::steady_clock::now();
  while (sink.Received() < static_cast<uint64_t>(total)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (sink.Received() != seen || source.Sending()) {
      seen = sink.Received();
      lastProgress = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - lastProgress > std::chrono::seconds(2)) {
      break;
    }
  }
  // Both ends let go of `sentNs` before it goes.
  source.Stop();
  sink.Stop();
  bench::Latencies result;
  const std::vector<int64_t> all = sink.Latencies();
  if (all.size() > static_cast<size_t>(warmUp)) result.ns.assign(all.begin() + warmUp, all.end());
  result.sent = static_cast<uint64_t>(total);
  result.lost = static_cast<uint64_t>(total) - std::min<uint64_t>(sink.Received(), total);
  result.reordered = sink.Reordered();
  *xruns = sink.Xruns() - xrunsBefore;
  return result;
}

void PrintRow(const bench::Row& row) {
  std::printf("%s\n", bench::Serialise(row).c_str());
  std::fflush(stdout);
}

void PrintFailure(const std::string& name, const std::string& why) {
  bench::Row row;
  row.name = name;
  row.note = std::string(bench::kFailed) + "not measured: " + why;
  PrintRow(row);
}

}  // namespace

int main(int argc, char** argv) {
  int messages = 10000;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--messages") == 0) messages = std::max(std::atoi(argv[++i]), 1);
  // The send times are kept by a 14-bit sequence number, per block.
  const int warmUp = 200;
  const int blocks = 10;
  const int perBlock = std::min<int>((messages + blocks - 1) / blocks, static_cast<int>(kSeqMask));

  wxInitializer wx;
  // The probes exist before the MIDI layer takes its catalogue of ports.
  Probe copySource("wbench-src-copy", true), copySink("wbench-sink-copy", false);
  Probe threadSource("wbench-src-thread", true), threadSink("wbench-sink-thread", false);
  Probe cableSource("wbench-src-cable", true), cableSink("wbench-sink-cable", false);
  if (!wx.IsOk() || !copySource.Ok() || !copySink.Ok() || !threadSource.Ok() || !threadSink.Ok() ||
      !cableSource.Ok() || !cableSink.Ok()) {
    PrintFailure("JACK rows", "no JACK server (JACK_DEFAULT_SERVER) answered");
    return 1;
  }
  char period[96];
  std::snprintf(period, sizeof period, "period %u @ %u Hz = %.2f ms", copySink.Period(),
                copySink.Rate(), 1000.0 * copySink.Period() / copySink.Rate());

  // The machine's MIDI systems, as the program chooses them; made after the probes, so that its
  // catalogue lists them.
  UseMidiLayer(MakeSystemMidiLayer());
  // All three run side by side for the whole measurement.
  CopyRelay copyRelay(copySource.FullName(), copySink.FullName());
  ThreadRelay threadRelay(threadSource.FullName(), threadSink.FullName());
  const int in = midi_test::InputId(cableSource.FullName());
  const int out = midi_test::OutputId(cableSink.FullName());
  if (in < 0 || out < 0) {
    PrintFailure("JACK rows", "the MIDI layer does not list the probe ports");
    return 1;
  }
  bench::CablePair cable;
  std::string why;
  if (!copyRelay.Ok() || !threadRelay.Ok() || !cable.Start(in, out, true, &why) ||
      !WaitFor([&] {
        return copySource.Connected() && copySink.Connected() && threadSource.Connected() &&
               threadSink.Connected() && cableSource.Connected() && cableSink.Connected();
      }, std::chrono::seconds(10))) {
    PrintFailure("JACK rows", why.empty() ? "the relays' or the cable's ports did not connect" : why);
    return 1;
  }

  struct Lane {
    Probe& source;
    Probe& sink;
    bench::Latencies all;
    uint64_t xruns = 0;
    uint64_t unexcused = 0;   // lost in blocks where JACK kept every cycle
  };
  Lane lanes[3] = {{copySource, copySink, {}, 0, 0},
                   {threadSource, threadSink, {}, 0, 0},
                   {cableSource, cableSink, {}, 0, 0}};
  std::fprintf(stderr, "measuring the JACK rows in turns (%s)...\n", period);
  for (Lane& lane : lanes) {   // the same warm-up for each, untimed
    uint64_t xruns = 0;
    RunNotes(lane.source, lane.sink, warmUp, warmUp, &xruns);
  }
  for (int block = 0; block < blocks; ++block) {
    for (Lane& lane : lanes) {
      uint64_t xruns = 0;
      const bench::Latencies l = RunNotes(lane.source, lane.sink, perBlock, 0, &xruns);
      lane.all.ns.insert(lane.all.ns.end(), l.ns.begin(), l.ns.end());
      lane.all.sent += l.sent;
      lane.all.lost += l.lost;
      if (xruns == 0) lane.unexcused += l.lost;   // lost while JACK kept every cycle: ours
      lane.all.reordered += l.reordered;
      lane.xruns += xruns;
    }
  }
  cable.Stop();

  bench::Row copyRow = bench::LatencyRow("JACK bare relay: copy in process call", lanes[0].all, true);
  bench::FailOnLoss(&copyRow, lanes[0].unexcused);
  copyRow.ratio = "1.00x";
  copyRow.note += ", " + std::to_string(lanes[0].xruns) + " xruns, " + period;
  PrintRow(copyRow);
  bench::Row threadRow = bench::LatencyRow("JACK relay: ring -> thread -> next cycle", lanes[1].all, true);
  bench::FailOnLoss(&threadRow, lanes[1].unexcused);
  threadRow.ratio = bench::Ratio(threadRow.p50Us, copyRow.p50Us) + " / " +
                    bench::Ratio(threadRow.p99Us, copyRow.p99Us) + " bare";
  threadRow.note += ", " + std::to_string(lanes[1].xruns) + " xruns";
  PrintRow(threadRow);
  bench::Row row = bench::LatencyRow("JACK cable: port -> cable -> port", lanes[2].all, true);
  bench::FailOnLoss(&row, lanes[2].unexcused);
  row.ratio = bench::Ratio(row.p50Us, copyRow.p50Us) + " / " +
              bench::Ratio(row.p99Us, copyRow.p99Us) + " bare";
  row.note += "; vs thread relay " + bench::Ratio(row.p50Us, threadRow.p50Us) + " / " +
              bench::Ratio(row.p99Us, threadRow.p99Us);
  row.note += ", " + std::to_string(lanes[2].xruns) + " xruns";
  PrintRow(row);
  return bench::Failed(copyRow) || bench::Failed(threadRow) || bench::Failed(row) ? 1 : 0;
}
