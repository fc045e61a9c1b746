// TimingBench.cpp
// Whether a note keeps its place in the cycle: notes written at random frames through a direct
// JACK connection, a QmidiNet pair and a Wirrow pair side by side on one JACK server, each note
// stamped in frame time where it is written and where it arrives. Prints ROW lines for the main
// benchmark program, which runs it once per JACK server (cycle size).
#include <jack/jack.h>
#include <jack/midiport.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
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

// A note's number in a run, in its two data bytes: key = the low 7 bits, velocity = the next 6
// bits plus one (a note-on of velocity 0 would be a note-off).
constexpr int kMaxNotes = 64 * 128;
// A cycle whose process call began this much of a cycle late counts as late (see LateCycles).
constexpr double kLateCycle = 0.1;
// The side-by-side run is made up to this many times; the quietest counts (the fewest missed and
// late cycles of the server, which every path meets alike), and a run with neither ends it early.
constexpr int kRuns = 3;

// A JACK client of the benchmark with one MIDI port. A source writes one note every second cycle
// at a random frame of it and keeps the frame time it wrote each at; a sink keeps the frame time
// each note arrived at (its cycle's first frame plus its offset).
class FrameProbe {
public:
  FrameProbe(const std::string& client, bool source);
  ~FrameProbe();
  bool Ok() const { return m_active; }
  std::string FullName() const { return Ok() ? jack_port_name(m_port) : std::string(); }
  bool Connected() const { return Ok() && jack_port_connected(m_port) > 0; }
  jack_nframes_t Period() const { return jack_get_buffer_size(m_client); }
  jack_nframes_t Rate() const { return jack_get_sample_rate(m_client); }
  uint64_t Xruns() const { return m_xruns.load(); }
  // A source's: the cycles, while armed, whose process call began later than kLateCycle of a
  // cycle after the cycle's start as JACK's clock has it. Such a cycle moves the notes of every
  // path through the network alike (the server woke late), and JACK counts no xrun for it.
  uint64_t LateCycles() const { return m_lateCycles.load(); }
  jack_client_t* Client() const { return m_client; }

  // Main thread, before a run: the frame offsets of the notes a source writes, in order.
  void Arm(const std::vector<uint32_t>& offsets);
  bool Done() const { return m_next.load() >= m_count; }
  // Main thread, once the run is over: stops the process call from touching the tables.
  void Disarm();
  // Frame times by note number (a sink's: 0 for one that never came).
  const std::vector<uint32_t>& Frames() const { return m_frames; }
  const std::vector<uint8_t>& Seen() const { return m_seen; }
  uint64_t Received() const { return m_received.load(); }
  uint64_t Reordered() const { return m_reordered.load(); }

private:
  static int Process(jack_nframes_t frames, void* probe);
  static int Xrun(void* probe);

  jack_client_t* m_client = nullptr;
  jack_port_t* m_port = nullptr;
  bool m_active = false;
  const bool m_source;
  std::atomic<uint64_t> m_xruns{0};
  std::atomic<uint64_t> m_lateCycles{0};
  std::atomic<bool> m_armed{false};
  std::atomic<uint64_t> m_cycles{0};
  std::vector<uint32_t> m_offsets;
  int m_count = 0;
  std::atomic<int> m_next{0};
  bool m_skip = false;                  // the source writes every second cycle
  std::vector<uint32_t> m_frames = std::vector<uint32_t>(kMaxNotes, 0);
  std::vector<uint8_t> m_seen = std::vector<uint8_t>(kMaxNotes, 0);
  std::atomic<uint64_t> m_received{0};
  std::atomic<uint64_t> m_reordered{0};
  int m_last = -1;
};

// A pair of QmidiNet processes, each in a network namespace of the benchmark's own, the two
// joined by a veth pair with a route for multicast on each side. Their JACK ports are on the
// benchmark's server: its sockets are files, which a network namespace does not hide.
class QmidiNetPair {
public:
  QmidiNetPair();
  ~QmidiNetPair();
  // Empty when the pair runs; else why not.
  const std::string& Why() const { return m_why; }
  // The forwarding copy's input and the receiving copy's output, as whole JACK port names.
  std::string In() const { return m_in; }
  std::string Out() const { return m_out; }

private:
  bool Run(const std::string& command);
  pid_t Start(const std::string& ns, const std::string& link);
  std::string m_a, m_b, m_linkA, m_linkB;
  // Where the copies keep their settings: the benchmark's own, not the user's; removed at the end.
  std::string m_home;
  bool m_made = false;
  pid_t m_pidA = -1, m_pidB = -1;
  std::string m_in, m_out, m_why;
};

// Percentile q (0..1) of sorted values.
double Quantile(const std::vector<double>& sorted, double q);
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit);
std::vector<std::string> Ports(jack_client_t* client, const std::string& pattern);
void PrintRow(const bench::Row& row);

}  // namespace

// ---------------------------------------------------------------------------------------------
// implementation
// ---------------------------------------------------------------------------------------------
namespace {

FrameProbe::FrameProbe(const std::string& client, bool source) : m_source(source) {
  m_client = jack_client_open(client.c_str(), JackNoStartServer, nullptr);
  if (!m_client) return;
  m_port = jack_port_register(m_client, source ? "out" : "in", JACK_DEFAULT_MIDI_TYPE,
                              source ? JackPortIsOutput : JackPortIsInput, 0);
  jack_set_process_callback(m_client, Process, this);
  jack_set_xrun_callback(m_client, Xrun, this);
  m_active = m_port && jack_activate(m_client) == 0;
}

FrameProbe::~FrameProbe() {
  if (m_client) jack_client_close(m_client);
}

void FrameProbe::Arm(const std::vector<uint32_t>& offsets) {
  m_offsets = offsets;
  m_count = static_cast<int>(std::min<size_t>(offsets.size(), kMaxNotes));
  m_next.store(0);
  std::fill(m_frames.begin(), m_frames.end(), 0);
  std::fill(m_seen.begin(), m_seen.end(), 0);
  m_received.store(0);
  m_reordered.store(0);
  m_last = -1;
  m_armed.store(true);
}

void FrameProbe::Disarm() {
  m_armed.store(false);
  // The process call that may have read the flag before it changed has ended two cycles later.
  const uint64_t seen = m_cycles.load();
  WaitFor([&] { return m_cycles.load() >= seen + 2; }, std::chrono::seconds(1));
}

int FrameProbe::Process(jack_nframes_t frames, void* data) {
  auto* p = static_cast<FrameProbe*>(data);
  void* buffer = jack_port_get_buffer(p->m_port, frames);
  const jack_nframes_t start = jack_last_frame_time(p->m_client);
  if (p->m_source) {
    jack_nframes_t frame = 0;
    jack_time_t startUsecs = 0, nextUsecs = 0;
    float periodUsecs = 0;
    if (p->m_armed.load() && jack_get_cycle_times(p->m_client, &frame, &startUsecs, &nextUsecs, &periodUsecs) == 0 &&
        static_cast<double>(jack_get_time()) > static_cast<double>(startUsecs) + kLateCycle * periodUsecs)
      p->m_lateCycles.fetch_add(1);
    jack_midi_clear_buffer(buffer);
    p->m_skip = !p->m_skip;
    const int next = p->m_next.load();
    if (p->m_armed.load() && !p->m_skip && next < p->m_count) {
      const uint32_t offset = std::min<uint32_t>(p->m_offsets[next], frames - 1);
      const jack_midi_data_t note[3] = {0x90, static_cast<jack_midi_data_t>(next & 0x7F),
                                        static_cast<jack_midi_data_t>(1 + (next >> 7))};
      if (jack_midi_event_write(buffer, offset, note, 3) == 0) p->m_frames[next] = start + offset;
      p->m_next.store(next + 1);
    }
  } else if (p->m_armed.load()) {
    const uint32_t count = jack_midi_get_event_count(buffer);
    for (uint32_t i = 0; i < count; ++i) {
      jack_midi_event_t event;
      if (jack_midi_event_get(&event, buffer, i) != 0 || event.size != 3 || event.buffer[0] != 0x90 ||
          event.buffer[2] == 0)
        continue;
      const int n = event.buffer[1] | (event.buffer[2] - 1) << 7;
      if (n >= kMaxNotes || p->m_seen[n]) continue;
      p->m_seen[n] = 1;
      p->m_frames[n] = start + event.time;
      if (n < p->m_last) p->m_reordered.fetch_add(1);
      p->m_last = std::max(p->m_last, n);
      p->m_received.fetch_add(1);
    }
  }
  p->m_cycles.fetch_add(1);
  return 0;
}

int FrameProbe::Xrun(void* data) {
  static_cast<FrameProbe*>(data)->m_xruns.fetch_add(1);
  return 0;
}

QmidiNetPair::QmidiNetPair() {
  const std::string id = std::to_string(getpid());
  m_a = "wirrow-timing-a-" + id;
  m_b = "wirrow-timing-b-" + id;
  m_linkA = "wtq" + id + "a";
  m_linkB = "wtq" + id + "b";
  m_home = "/tmp/wirrow-timing-qmidinet-" + id;
  if (m_linkA.size() > 15) m_linkA = m_linkA.substr(m_linkA.size() - 15), m_linkB = m_linkB.substr(m_linkB.size() - 15);
  if (system("command -v qmidinet >/dev/null 2>&1") != 0) {
    m_why = "qmidinet is not installed (scripts/install-deps installs it)";
    return;
  }
  if (getuid() != 0) {
    m_why = "needs root for its network namespaces";
    return;
  }
  m_made = true;
  const bool made =
      Run("ip netns add " + m_a) && Run("ip netns add " + m_b) &&
      Run("ip link add " + m_linkA + " type veth peer name " + m_linkB) &&
      Run("ip link set " + m_linkA + " netns " + m_a) && Run("ip link set " + m_linkB + " netns " + m_b) &&
      Run("ip -n " + m_a + " addr add 10.231.7.1/24 dev " + m_linkA) &&
      Run("ip -n " + m_b + " addr add 10.231.7.2/24 dev " + m_linkB) &&
      Run("ip -n " + m_a + " link set lo up") && Run("ip -n " + m_b + " link set lo up") &&
      Run("ip -n " + m_a + " link set " + m_linkA + " up") && Run("ip -n " + m_b + " link set " + m_linkB + " up") &&
      Run("ip -n " + m_a + " route add 224.0.0.0/4 dev " + m_linkA) &&
      Run("ip -n " + m_b + " route add 224.0.0.0/4 dev " + m_linkB);
  if (!made) {
    m_why = "could not make its network namespaces";
    return;
  }
  jack_client_t* look = jack_client_open("wtiming-look", JackNoStartServer, nullptr);
  if (!look) {
    m_why = "no JACK server";
    return;
  }
  // One copy after the other, so that which JACK client is which is known.
  m_pidA = Start(m_a, m_linkA);
  std::vector<std::string> ins;
  WaitFor([&] { return (ins = Ports(look, "^QmidiNet.*:in_1$")).size() == 1; }, std::chrono::seconds(10));
  m_pidB = Start(m_b, m_linkB);
  std::vector<std::string> outs;
  WaitFor([&] { return (outs = Ports(look, "^QmidiNet.*:out_1$")).size() == 2; }, std::chrono::seconds(10));
  if (ins.size() == 1 && outs.size() == 2) {
    m_in = ins[0];
    const std::string a = m_in.substr(0, m_in.find(':'));
    m_out = outs[0].substr(0, outs[0].find(':')) == a ? outs[1] : outs[0];
  } else {
    m_why = "its JACK ports did not come";
  }
  jack_client_close(look);
}

QmidiNetPair::~QmidiNetPair() {
  for (pid_t pid : {m_pidA, m_pidB}) {
    if (pid <= 0) continue;
    kill(pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100 && waitpid(pid, &status, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (waitpid(pid, &status, WNOHANG) == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
  }
  if (m_pidA > 0 || m_pidB > 0) Run("rm -rf '" + m_home + "'");
  if (!m_made) return;
  Run("ip netns del " + m_a + " 2>/dev/null");
  Run("ip netns del " + m_b + " 2>/dev/null");   // the veth pair goes with them
}

bool QmidiNetPair::Run(const std::string& command) { return system((command + " >/dev/null").c_str()) == 0; }

pid_t QmidiNetPair::Start(const std::string& ns, const std::string& link) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  if (!getenv("XDG_RUNTIME_DIR")) setenv("XDG_RUNTIME_DIR", "/tmp", 1);
  mkdir(m_home.c_str(), 0700);
  setenv("HOME", m_home.c_str(), 1);
  setenv("XDG_CONFIG_HOME", m_home.c_str(), 1);
  if (!freopen("/dev/null", "w", stdout) || !freopen("/dev/null", "w", stderr)) _exit(127);
  execlp("ip", "ip", "netns", "exec", ns.c_str(), "qmidinet", "--no-gui", "--jack-midi=1", "--alsa-midi=0",
         "--interface", link.c_str(), "--udp-port", "21928", static_cast<char*>(nullptr));
  _exit(127);
}

double Quantile(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0;
  const double at = q * static_cast<double>(sorted.size() - 1);
  const size_t low = static_cast<size_t>(std::floor(at));
  const size_t high = std::min(low + 1, sorted.size() - 1);
  return sorted[low] + (sorted[high] - sorted[low]) * (at - static_cast<double>(low));
}

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::vector<std::string> Ports(jack_client_t* client, const std::string& pattern) {
  std::vector<std::string> names;
  const char** ports = jack_get_ports(client, pattern.c_str(), JACK_DEFAULT_MIDI_TYPE, 0);
  for (const char** p = ports; p && *p; ++p) names.push_back(*p);
  if (ports) jack_free(ports);
  return names;
}

void PrintRow(const bench::Row& row) {
  std::printf("%s\n", bench::Serialise(row).c_str());
  std::fflush(stdout);
}

// What one path did with the notes, in frames.
struct PathResult {
  std::string name;
  bool measured = false;
  std::string why;
  double p1 = 0, p50 = 0, p90 = 0, p99 = 0;   // latency in frames
  uint64_t wide = 0;                           // notes more than 0.05 cycle off the median
  uint64_t sent = 0, lost = 0, reordered = 0, xruns = 0;
};

}  // namespace

int main(int argc, char** argv) {
  int notes = 600;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--notes") == 0) notes = std::min(std::max(std::atoi(argv[++i]), 20), kMaxNotes);
  const int warmUp = 10;

  wxInitializer wx;
  // The probes exist before the MIDI layer takes its catalogue of ports.
  FrameProbe directSource("wtiming-src-direct", true), directSink("wtiming-sink-direct", false);
  FrameProbe peerSource("wtiming-src-qmidinet", true), peerSink("wtiming-sink-qmidinet", false);
  FrameProbe cableSource("wtiming-src-wirrow", true), cableSink("wtiming-sink-wirrow", false);
  if (!wx.IsOk() || !directSource.Ok() || !directSink.Ok() || !peerSource.Ok() || !peerSink.Ok() ||
      !cableSource.Ok() || !cableSink.Ok()) {
    bench::Row row;
    row.name = "timing";
    row.note = std::string(bench::kFailed) + "not measured: no JACK server (JACK_DEFAULT_SERVER) answered";
    PrintRow(row);
    return 1;
  }
  const uint32_t period = directSink.Period();
  const double rate = directSink.Rate();
  const std::string cycle = std::to_string(period);

  UseMidiLayer(MakeSystemMidiLayer());
  const int in = midi_test::InputId(cableSource.FullName());
  const int out = midi_test::OutputId(cableSink.FullName());
  bench::CablePair cable;
  std::string cableWhy;
  if (in < 0 || out < 0) cableWhy = "the MIDI layer does not list the probe ports";
  else if (!cable.Start(in, out, true, &cableWhy) && cableWhy.empty()) cableWhy = "the cable did not connect";

  QmidiNetPair peer;
  jack_client_t* client = directSource.Client();
  std::string peerWhy = peer.Why();
  if (peerWhy.empty() && (jack_connect(client, peerSource.FullName().c_str(), peer.In().c_str()) != 0 ||
                          jack_connect(client, peer.Out().c_str(), peerSink.FullName().c_str()) != 0))
    peerWhy = "its JACK ports did not connect";
  jack_connect(client, directSource.FullName().c_str(), directSink.FullName().c_str());

  struct Lane {
    FrameProbe& source;
    FrameProbe& sink;
    PathResult result;
  };
  Lane lanes[3] = {{directSource, directSink, {}}, {peerSource, peerSink, {}}, {cableSource, cableSink, {}}};
  lanes[0].result.name = "timing, " + cycle + " frames: direct JACK connection";
  lanes[1].result.name = "timing, " + cycle + " frames: QmidiNet pair (UDP, two namespaces)";
  lanes[2].result.name = "timing, " + cycle + " frames: Wirrow pair (TCP loopback)";
  lanes[1].result.why = peerWhy;
  lanes[2].result.why = cableWhy;
  WaitFor([&] {
    for (Lane& lane : lanes)
      if (lane.result.why.empty() && !(lane.source.Connected() && lane.sink.Connected())) return false;
    return true;
  }, std::chrono::seconds(10));
  for (Lane& lane : lanes)
    if (lane.result.why.empty() && !(lane.source.Connected() && lane.sink.Connected()))
      lane.result.why = "its ports did not connect";

  // The same random frames for every path, all at once, so that all meet the same load.
  std::mt19937 random(static_cast<unsigned>(period) * 7919u);
  std::vector<uint32_t> offsets;
  for (int i = 0; i < notes; ++i) offsets.push_back(std::uniform_int_distribution<uint32_t>(0, period - 1)(random));
  std::fprintf(stderr, "measuring timing at %u frames: %d notes, one every second cycle...\n", period, notes);
  // One side-by-side run: every path's result, and how quiet the server was meanwhile.
  struct Run {
    PathResult results[3];
    uint64_t xruns = 0, late = 0;
  };
  const auto measure = [&] {
    Run run;
    std::vector<uint64_t> xrunsBefore, lateBefore;
    for (Lane& lane : lanes) {
      xrunsBefore.push_back(lane.sink.Xruns());
      lateBefore.push_back(lane.source.LateCycles());
      if (lane.result.why.empty()) lane.sink.Arm(offsets);
    }
    for (Lane& lane : lanes)
      if (lane.result.why.empty()) lane.source.Arm(offsets);
    WaitFor([&] {
      for (Lane& lane : lanes)
        if (lane.result.why.empty() && !lane.source.Done()) return false;
      return true;
    }, std::chrono::seconds(10 + notes * 2 * period / static_cast<int>(rate) * 2));
    // The last notes come a few cycles later.
    std::this_thread::sleep_for(std::chrono::milliseconds(500 + 8 * 1000 * period / static_cast<int>(rate)));
    for (Lane& lane : lanes) {
      lane.source.Disarm();
      lane.sink.Disarm();
    }
    for (size_t k = 0; k < 3; ++k) {
      Lane& lane = lanes[k];
      PathResult& r = run.results[k];
      r = lane.result;
      r.xruns = lane.sink.Xruns() - xrunsBefore[k];
      // The server's missed and late cycles, as the paths that ran saw them.
      run.xruns = std::max(run.xruns, r.xruns);
      if (r.why.empty()) run.late = std::max(run.late, lane.source.LateCycles() - lateBefore[k]);
      if (!r.why.empty()) continue;
      std::vector<double> latency;
      for (int i = warmUp; i < notes; ++i) {
        ++r.sent;
        if (!lane.sink.Seen()[i]) {
          ++r.lost;
          continue;
        }
        latency.push_back(static_cast<double>(static_cast<int32_t>(lane.sink.Frames()[i] - lane.source.Frames()[i])));
      }
      r.reordered = lane.sink.Reordered();
      std::sort(latency.begin(), latency.end());
      r.measured = !latency.empty();
      r.p1 = Quantile(latency, 0.01);
      r.p50 = Quantile(latency, 0.50);
      r.p90 = Quantile(latency, 0.90);
      r.p99 = Quantile(latency, 0.99);
      for (double frames : latency) r.wide += std::fabs(frames - r.p50) > 0.05 * period;
    }
    return run;
  };
  // The quietest run counts, whatever its paths did: the choice looks at the server only.
  std::vector<Run> runs;
  size_t quietest = 0;
  std::string quiet;
  for (int n = 0; n < kRuns; ++n) {
    runs.push_back(measure());
    const Run& run = runs.back();
    if (run.xruns + run.late < runs[quietest].xruns + runs[quietest].late) quietest = runs.size() - 1;
    quiet += std::string(quiet.empty() ? "" : ", ") + std::to_string(run.xruns) + "/" + std::to_string(run.late);
    if (run.xruns + run.late == 0) break;
  }
  cable.Stop();
  for (size_t k = 0; k < 3; ++k) lanes[k].result = runs[quietest].results[k];
  const std::string chosen = "run " + std::to_string(quietest + 1) + " of " + std::to_string(runs.size()) +
                             ", the quietest (xruns/late cycles per run: " + quiet + ")";

  int status = 0;
  const auto ms = [&](double frames) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f ms", 1000.0 * frames / rate);
    return std::string(text);
  };
  const auto cycles = [&](double frames) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", frames / period);
    return std::string(text);
  };
  const PathResult& peerResult = lanes[1].result;
  for (const Lane& lane : lanes) {
    const PathResult& r = lane.result;
    bench::Row row;
    row.name = r.name;
    if (!r.measured) {
      row.note = std::string(bench::kFailed) + "not measured: " + (r.why.empty() ? "no note arrived" : r.why);
      PrintRow(row);
      status = 1;
      continue;
    }
    row.count = std::to_string(r.sent);
    row.p50Us = 1e6 * r.p50 / rate;
    row.p99Us = 1e6 * r.p99 / rate;
    const double spread = r.p99 - r.p1;
    row.note = "latency p1 " + ms(r.p1) + ", p50 " + ms(r.p50) + " (" + cycles(r.p50) + " cycle), p90 " + ms(r.p90) + ", p99 " + ms(r.p99) +
               "; spread p99-p1 " + ms(spread) + " (" + cycles(spread) + " cycle); " + std::to_string(r.wide) + " notes over 0.05 cycle off p50; " + std::to_string(r.lost) +
               " lost, " + std::to_string(r.reordered) + " reordered, " + std::to_string(r.xruns) + " xruns; " + chosen;
    if (&lane == &lanes[2]) {
      const bool lostOk = r.lost == 0 || r.xruns != 0;
      const bool spreadOk = spread <= 0.05 * period;
      const bool p50Ok = r.p50 <= 1.05 * period;
      std::string peerGoal = "no QmidiNet row to compare";
      bool peerOk = true;
      if (peerResult.measured) {
        peerOk = spread <= 0.5 * (peerResult.p99 - peerResult.p1);
        peerGoal = std::string("at most half of QmidiNet's: ") + (peerOk ? "met" : "NOT MET");
      }
      row.note += "; goals: spread " + peerGoal + ", at most 0.05 cycle: " + (spreadOk ? "met" : "NOT MET") +
                  "; p50 at most 1.05 cycles: " + (p50Ok ? "met" : "NOT MET") +
                  "; 0 lost outside xruns: " + (lostOk ? "met" : "NOT MET");
      if (!lostOk) bench::FailOnLoss(&row, r.lost);
    }
    PrintRow(row);
  }
  return status;
}
