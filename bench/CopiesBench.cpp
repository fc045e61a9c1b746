// CopiesBench.cpp
// Many cables across two processes of the program, as a user would run them: one copy started with
// a preset of forwarding cables in server mode, the other with a preset of receiving cables in
// client mode, both with -connect and -ul. A JACK client of the benchmark owns a source port and a
// sink port per cable and plays 1,000 notes a second into every source; each note is timed from
// the process call that writes it to the process call that reads it at the far sink. Meanwhile the
// CPU of both processes is read from /proc, then their resident memory, then their CPU with every
// cable connected and idle. Prints its rows as ROW lines for the main benchmark program.
#include <fcntl.h>
#include <jack/jack.h>
#include <jack/midiport.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchTable.h"
#include "platform/MidiPortList.h"
#include "platform/MidiServices.h"
#include "tests/support/MidiTestHelpers.h"

// ---------------------------------------------------------------------------------------------
// declarations
// ---------------------------------------------------------------------------------------------
namespace {

using bench::NowNs;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kSeqMask = 0x3FFF;           // 14 bits: the note number and the velocity
constexpr unsigned char kMarker[3] = {0x8F, 0x00, 0x00};

// One JACK client with a source and a sink port per cable. Until every sink has seen one, each
// source plays a marker a cycle; then, while a run lasts, every source plays `rate` notes a second
// at their frame in the cycle, each stamped as the process call writes it, and every sink times
// each note as its process call reads it. Nothing is allocated in the process call.
class ScaleProbe {
public:
  ScaleProbe(int cables, int capacity);
  ~ScaleProbe();
  bool Ok() const { return m_active; }
  std::string SourceName(int cable) const { return jack_port_name(m_sources[cable]); }
  std::string SinkName(int cable) const { return jack_port_name(m_sinks[cable]); }
  int ConnectedPorts() const;
  // How many of the sources (the forwarding copy's inputs) and sinks are connected.
  int ConnectedSources() const;
  // The JACK clients of the program's copies ("Wirrow", "Wirrow-01", ...) that own ports now.
  std::set<std::string> ProgramClients() const;
  uint64_t Xruns() const { return m_xruns.load(); }
  jack_nframes_t Period() const { return jack_get_buffer_size(m_client); }
  jack_nframes_t Rate() const { return jack_get_sample_rate(m_client); }

  int MarkedSinks() const { return m_marked.load(); }
  // Starts the notes: `rate` per second per source, from the next cycle on.
  void Start(int rate);
  void Stop() { m_sending.store(false, std::memory_order_release); }
  uint64_t Sent() const { return m_sent.load(); }
  uint64_t Received() const { return m_received.load(); }
  uint64_t Duplicates() const { return m_duplicates.load(); }
  // After Stop and the last note in: every latency, and how many notes came out of order.
  bench::Latencies Result() const;

private:
  struct Cable {
    std::vector<int64_t> sentNs;      // by sequence number
    std::vector<int64_t> latencies;   // as they came, up to capacity
    std::vector<uint8_t> seen;        // by sequence number: a run stays under the numbers' wrap
    uint32_t next = 0;                // the next note's number at the source
    int64_t lastSeq = -1;             // the last note's number at the sink
    uint64_t reordered = 0;
    bool marked = false;
  };
  static int Process(jack_nframes_t frames, void* probe);
  static int Xrun(void* probe);

  jack_client_t* m_client = nullptr;
  std::vector<jack_port_t*> m_sources, m_sinks;
  std::vector<Cable> m_cables;
  bool m_active = false;
  std::atomic<uint64_t> m_xruns{0};
  std::atomic<int> m_marked{0};
  std::atomic<bool> m_sending{false};
  std::atomic<int> m_rate{0};
  bool m_started = false;              // the process call's own
  jack_nframes_t m_startFrame = 0;     // the process call's own
  uint64_t m_notesDue = 0;             // per source, so far
  std::atomic<uint64_t> m_sent{0};
  std::atomic<uint64_t> m_received{0};
  std::atomic<uint64_t> m_duplicates{0};
};

// A copy of the program, its output in a file. Ended with SIGTERM, then SIGKILL, when it goes.
class Copy {
public:
  Copy(const std::string& program, const std::vector<std::string>& args, const std::string& log);
  ~Copy();
  bool Running();
  pid_t Pid() const { return m_pid; }
  // SIGTERM, then waits: true when it ended with status 0 in time.
  bool End(std::chrono::seconds limit);
  // "ended with status N", "was killed by signal N" or "did not end".
  std::string HowItEnded() const;

private:
  pid_t m_pid = -1;
  bool m_ended = false;
  int m_status = 0;
};

// CPU time (user and system) of a process in seconds, and a line of /proc/PID/status in KiB
// ("VmRSS", "RssAnon", "RssShmem").
double CpuSeconds(pid_t pid);
long StatusKiB(pid_t pid, const std::string& key);
// The private memory of a process's heap, stacks and other anonymous mappings in KiB, from
// /proc/PID/smaps: what its own allocations hold. The private pages of the libraries' mappings are
// left out: they do not grow with cables, and some libraries come into one copy and not another
// (the toolkit loads a GL driver of about 8 MB into some copies only), which would otherwise be
// counted against or for the cables.
long HeapKiB(pid_t pid);
// Resident memory of a process in KiB: all of it, its private part and its shared memory.
struct Memory {
  long rss = -1, anon = -1, shmem = -1;
  explicit Memory(pid_t pid = 0)
      : rss(pid ? StatusKiB(pid, "VmRSS") : -1),
        anon(pid ? HeapKiB(pid) : -1),
        shmem(pid ? StatusKiB(pid, "RssShmem") : -1) {}
  bool Ok() const { return rss > 0 && anon > 0 && shmem >= 0; }
};
// `count` consecutive loopback ports that nothing uses now; 0 if none found.
int FreePortRange(int count);
// The TCP ports some socket of this machine listens on.
std::set<int> ListeningPorts();
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit);
void PrintRow(const bench::Row& row);
std::string Percent(double share);

}  // namespace

// ---------------------------------------------------------------------------------------------
// implementation
// ---------------------------------------------------------------------------------------------
namespace {

ScaleProbe::ScaleProbe(int cables, int capacity) : m_cables(static_cast<size_t>(cables)) {
  for (Cable& c : m_cables) {
    c.sentNs.assign(kSeqMask + 1, 0);
    c.seen.assign(kSeqMask + 1, 0);
    c.latencies.reserve(static_cast<size_t>(capacity));
  }
  jack_status_t status;
  m_client = jack_client_open("wbench-scale", JackNoStartServer, &status);
  if (!m_client) return;
  jack_set_process_callback(m_client, &ScaleProbe::Process, this);
  jack_set_xrun_callback(m_client, &ScaleProbe::Xrun, this);
  char name[32];
  for (int i = 0; i < cables; ++i) {
    std::snprintf(name, sizeof name, "out-%02d", i);
    m_sources.push_back(jack_port_register(m_client, name, JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0));
    std::snprintf(name, sizeof name, "in-%02d", i);
    m_sinks.push_back(jack_port_register(m_client, name, JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0));
    if (!m_sources.back() || !m_sinks.back()) return;
  }
  m_active = jack_activate(m_client) == 0;
}

ScaleProbe::~ScaleProbe() {
  if (m_client) jack_client_close(m_client);
}

int ScaleProbe::ConnectedPorts() const {
  int n = 0;
  for (size_t i = 0; i < m_sources.size(); ++i)
    n += (jack_port_connected(m_sources[i]) > 0) + (jack_port_connected(m_sinks[i]) > 0);
  return n;
}

int ScaleProbe::ConnectedSources() const {
  int n = 0;
  for (jack_port_t* port : m_sources) n += jack_port_connected(port) > 0;
  return n;
}

std::set<std::string> ScaleProbe::ProgramClients() const {
  std::set<std::string> clients;
  if (const char** ports = jack_get_ports(m_client, "^Wirrow", nullptr, 0)) {
    for (const char** p = ports; *p != nullptr; ++p)
      if (IsOwnMidiPort(*p)) clients.insert(std::string(*p).substr(0, std::string(*p).find(':')));
    jack_free(ports);
  }
  return clients;
}

void ScaleProbe::Start(int rate) {
  m_rate.store(rate, std::memory_order_relaxed);
  m_sending.store(true, std::memory_order_release);
}

bench::Latencies ScaleProbe::Result() const {
  bench::Latencies result;
  for (const Cable& c : m_cables) {
    result.ns.insert(result.ns.end(), c.latencies.begin(), c.latencies.end());
    result.reordered += c.reordered;
  }
  result.sent = m_sent.load();
  result.lost = result.sent - std::min(result.sent, m_received.load());
  return result;
}

int ScaleProbe::Process(jack_nframes_t frames, void* data) {
  auto* p = static_cast<ScaleProbe*>(data);
  const int64_t now = NowNs();
  const jack_nframes_t cycleStart = jack_last_frame_time(p->m_client);
  const jack_nframes_t sampleRate = jack_get_sample_rate(p->m_client);

  // Notes due before the end of this cycle, by the frame they fall on.
  const bool sending = p->m_sending.load(std::memory_order_acquire);
  if (sending && !p->m_started) {
    p->m_started = true;
    p->m_startFrame = cycleStart;
    p->m_notesDue = 0;
  }
  const uint64_t rate = static_cast<uint64_t>(p->m_rate.load(std::memory_order_relaxed));
  const uint64_t base = static_cast<uint64_t>(cycleStart - p->m_startFrame);   // this cycle's first frame
  uint64_t firstNote = p->m_notesDue, endNote = p->m_notesDue;
  if (sending) {
    const uint64_t framesEnd = base + frames;
    endNote = (framesEnd * rate + sampleRate - 1) / sampleRate;
    p->m_notesDue = endNote;
  }

  const bool allMarked = p->m_marked.load(std::memory_order_relaxed) == static_cast<int>(p->m_cables.size());
  for (size_t i = 0; i < p->m_cables.size(); ++i) {
    Cable& c = p->m_cables[i];
    void* out = jack_port_get_buffer(p->m_sources[i], frames);
    jack_midi_clear_buffer(out);
    if (!allMarked && !c.marked) {
      jack_midi_event_write(out, 0, kMarker, 3);
    } else {
      for (uint64_t k = firstNote; k < endNote; ++k) {
        const uint64_t frame = k * sampleRate / rate;
        const jack_nframes_t offset =
            frame > base ? static_cast<jack_nframes_t>(std::min<uint64_t>(frame - base, frames - 1)) : 0;
        const uint32_t seq = c.next & kSeqMask;
        const jack_midi_data_t note[3] = {0x90, static_cast<jack_midi_data_t>(seq >> 7),
                                          static_cast<jack_midi_data_t>(seq & 0x7F)};
        if (jack_midi_event_write(out, offset, note, 3) != 0) break;
        c.sentNs[seq] = now;
        ++c.next;
        p->m_sent.fetch_add(1, std::memory_order_relaxed);
      }
    }

    void* in = jack_port_get_buffer(p->m_sinks[i], frames);
    const uint32_t events = jack_midi_get_event_count(in);
    for (uint32_t e = 0; e < events; ++e) {
      jack_midi_event_t event;
      if (jack_midi_event_get(&event, in, e) != 0 || event.size != 3) continue;
      if (std::memcmp(event.buffer, kMarker, 3) == 0) {
        if (!c.marked) {
          c.marked = true;
          p->m_marked.fetch_add(1, std::memory_order_relaxed);
        }
        continue;
      }
      // Only the probe's own note-ons count: the note-offs a receiving copy plays for the notes
      // still held as its cables stop are no notes of the run.
      if (event.buffer[0] != 0x90) continue;
      const uint32_t seq = (uint32_t(event.buffer[1]) << 7) | event.buffer[2];
      // A cycle JACK missed can hand a port's events of the cycle before once more.
      if (c.seen[seq]) {
        p->m_duplicates.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      c.seen[seq] = 1;
      // A note that is not the one after the last, and from before it, came late.
      if (c.lastSeq >= 0 && ((seq - static_cast<uint32_t>(c.lastSeq)) & kSeqMask) > kSeqMask / 2)
        ++c.reordered;
      else
        c.lastSeq = seq;
      if (c.latencies.size() < c.latencies.capacity()) c.latencies.push_back(NowNs() - c.sentNs[seq]);
      p->m_received.fetch_add(1, std::memory_order_relaxed);
    }
  }
  return 0;
}

int ScaleProbe::Xrun(void* data) {
  ++static_cast<ScaleProbe*>(data)->m_xruns;
  return 0;
}

Copy::Copy(const std::string& program, const std::vector<std::string>& args, const std::string& log) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Client pages look for cables on the network: a copy of the benchmark asks no daemon, so that
  // nothing leaves the machine (and no lookup costs the copies anything). Set before the fork: the
  // child of a process with threads only execs.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/wirrow-bench-bus", 1);
  m_pid = fork();
  if (m_pid == 0) {
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
      close(fd);
    }
    execv(program.c_str(), argv.data());
    _exit(127);
  }
}

Copy::~Copy() {
  if (m_pid > 0 && Running()) {
    kill(m_pid, SIGKILL);
    waitpid(m_pid, &m_status, 0);
  }
}

bool Copy::Running() {
  if (m_pid <= 0 || m_ended) return false;
  if (waitpid(m_pid, &m_status, WNOHANG) == m_pid) m_ended = true;
  return !m_ended;
}

bool Copy::End(std::chrono::seconds limit) {
  if (!Running()) return m_ended && WIFEXITED(m_status) && WEXITSTATUS(m_status) == 0;
  kill(m_pid, SIGTERM);
  WaitFor([this] { return !Running(); }, limit);
  return m_ended && WIFEXITED(m_status) && WEXITSTATUS(m_status) == 0;
}

std::string Copy::HowItEnded() const {
  if (!m_ended) return "did not end";
  if (WIFSIGNALED(m_status)) return "was killed by signal " + std::to_string(WTERMSIG(m_status));
  return "ended with status " + std::to_string(WEXITSTATUS(m_status));
}

double CpuSeconds(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The command name in parentheses may hold blanks: the fields are counted after its end.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long user = 0, system = 0;
  // State is field 3; utime and stime are fields 14 and 15.
  for (int n = 3; fields >> field; ++n) {
    if (n == 14) user = std::strtoull(field.c_str(), nullptr, 10);
    if (n == 15) {
      system = std::strtoull(field.c_str(), nullptr, 10);
      break;
    }
  }
  return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long StatusKiB(pid_t pid, const std::string& key) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(file, line))
    if (line.compare(0, key.size() + 1, key + ":") == 0)
      return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
  return -1;
}

long HeapKiB(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/smaps");
  if (!file) return -1;
  std::string line;
  long total = 0;
  bool own = false;
  while (std::getline(file, line)) {
    std::istringstream fields(line);
    std::string first;
    fields >> first;
    if (!first.empty() && first.back() == ':') {
      // A field of the mapping above ("Anonymous:      12 kB").
      if (own && first == "Anonymous:") total += std::strtol(line.c_str() + first.size(), nullptr, 10);
      continue;
    }
    // A mapping's header: "start-end perms offset dev inode [path]"; the heap and the stacks have
    // their path in brackets, an anonymous mapping has none.
    std::string perms, offset, device, inode, path;
    fields >> perms >> offset >> device >> inode >> path;
    own = path.empty() || path[0] == '[';
  }
  return total;
}

std::set<int> ListeningPorts() {
  std::set<int> ports;
  // Lines of "sl local_address rem_address st ...", addresses as HEXADDR:HEXPORT, state 0A = listen.
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      const size_t colon = local.rfind(':');
      if (colon != std::string::npos && state == "0A")
        ports.insert(static_cast<int>(std::strtol(local.c_str() + colon + 1, nullptr, 16)));
    }
  }
  return ports;
}

int FreePortRange(int count) {
  auto bindable = [](int port) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(s);
    return ok;
  };
  // Below the range the kernel hands out for outgoing connections, from a start of this process's.
  for (int base = 20000 + (getpid() % 50) * 200; base + count < 32000; base += count) {
    bool free = true;
    for (int port = base; port < base + count && free; ++port) free = bindable(port);
    if (free) return base;
  }
  return 0;
}

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

void PrintRow(const bench::Row& row) {
  std::printf("%s\n", bench::Serialise(row).c_str());
  std::fflush(stdout);
}

std::string Percent(double share) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f%%", share * 100);
  return text;
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string Tail(const std::string& path) {
  std::ifstream file(path);
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  return text.size() > 600 ? text.substr(text.size() - 600) : text;
}

}  // namespace

int main(int argc, char** argv) {
  std::string program;
  int cables = 64;
  double seconds = 10, idleSeconds = 10;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--program") program = argv[i + 1];
    else if (a == "--cables") cables = std::clamp(std::atoi(argv[i + 1]), 1, 100);
    else if (a == "--seconds") seconds = std::clamp(std::atof(argv[i + 1]), 1.0, 15.0);
    else if (a == "--idle-seconds") idleSeconds = std::max(std::atof(argv[i + 1]), 1.0);
  }
  const std::string name = std::to_string(cables) + " cables, two program processes";
  auto fail = [&](const std::string& why) {
    bench::Row row;
    row.name = name;
    row.note = std::string(bench::kFailed) + "not measured: " + why;
    PrintRow(row);
    return 1;
  };
  if (program.empty() || access(program.c_str(), X_OK) != 0) return fail("no program to run");
  if (!std::getenv("DISPLAY")) return fail("no display (DISPLAY)");

  const int rate = 1000;
  ScaleProbe probe(cables, static_cast<int>(seconds * rate) + 1000);
  if (!probe.Ok()) return fail("no JACK server (JACK_DEFAULT_SERVER) answered");
  char period[96];
  std::snprintf(period, sizeof period, "period %u @ %u Hz = %.2f ms", probe.Period(), probe.Rate(),
                1000.0 * probe.Period() / probe.Rate());

  // Device ids are positions in the catalogue, which the copies read as this process's layer does.
  midi_test::UseFreshMidiLayer();
  auto forwardLine = [](int port, int in) { return "localhost " + std::to_string(port) + " IN " + std::to_string(in) + "\r\n"; };
  auto receiveLine = [](int port, int out) { return "127.0.0.1 " + std::to_string(port) + " OUT " + std::to_string(out) + "\r\n"; };
  std::string forward = "Server\r\n", receive = "Client\r\n";
  const int base = FreePortRange(cables);
  if (base == 0) return fail("no range of free loopback ports");
  for (int i = 0; i < cables; ++i) {
    const int in = midi_test::InputId(probe.SourceName(i));
    const int out = midi_test::OutputId(probe.SinkName(i));
    if (in < 0 || out < 0) return fail("the MIDI layer does not list the probe's ports");
    forward += forwardLine(base + i, in);
    receive += receiveLine(base + i, out);
  }
  char dir[] = "/tmp/wirrow-bench-XXXXXX";
  if (!mkdtemp(dir)) return fail("no folder for the presets");
  const std::string folder = dir;
  WriteFile(folder + "/forward.preset", forward);
  WriteFile(folder + "/receive.preset", receive);

  // What one more cable costs: the memory of a pair of copies with one cable each (ports of a probe
  // of their own, left alone), to take away from the copies with every cable. A copy's fixed costs
  // (the page in view with its controls and lists, the catalogue) are then not counted per cable.
  Memory fwdOne, recvOne;
  if (cables > 1) {
    std::fprintf(stderr, "two copies of the program with one cable each...\n");
    ScaleProbe one(1, 1);
    midi_test::UseFreshMidiLayer();   // the copies read theirs with this probe's ports in it
    const int in = midi_test::InputId(one.SourceName(0));
    const int out = midi_test::OutputId(one.SinkName(0));
    if (!one.Ok() || in < 0 || out < 0) return fail("no ports for the copies of one cable");
    WriteFile(folder + "/forward-one.preset", "Server\r\n" + forwardLine(base, in));
    WriteFile(folder + "/receive-one.preset", "Client\r\n" + receiveLine(base, out));
    Copy forwardOne(program, {"-f", folder + "/forward-one.preset", "-connect", "-ul"}, folder + "/forward-one.log");
    if (WaitFor([&] { return ListeningPorts().count(base) > 0; }, std::chrono::seconds(30))) {
      Copy receiveOne(program, {"-f", folder + "/receive-one.preset", "-connect", "-ul"}, folder + "/receive-one.log");
      if (WaitFor([&] { return one.MarkedSinks() == 1; }, std::chrono::seconds(30))) {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        fwdOne = Memory(forwardOne.Pid());
        recvOne = Memory(receiveOne.Pid());
      }
      receiveOne.End(std::chrono::seconds(20));
    }
    forwardOne.End(std::chrono::seconds(20));
    // The port is listened on again by the copy with every cable.
    WaitFor([&] { return ListeningPorts().count(base) == 0; }, std::chrono::seconds(10));
  }

  std::fprintf(stderr, "starting two copies of the program with %d cables each...\n", cables);
  // Start-up as the user sees it: from a copy's launch until every cable is up.
  const auto forwardLaunch = Clock::now();
  Copy forwarding(program, {"-f", folder + "/forward.preset", "-connect", "-ul"}, folder + "/forward.log");
  // The receiving copy connects once: every cable of the forwarding copy must listen first.
  const bool listening = WaitFor(
      [&] {
        const std::set<int> ports = ListeningPorts();
        for (int i = 0; i < cables; ++i)
          if (!ports.count(base + i)) return false;
        return true;
      },
      std::chrono::seconds(60));
  if (!listening) return fail("the forwarding copy did not listen: " + Tail(folder + "/forward.log"));
  const double forwardListening = std::chrono::duration<double>(Clock::now() - forwardLaunch).count();
  const auto receiveLaunch = Clock::now();
  Copy receiving(program, {"-f", folder + "/receive.preset", "-connect", "-ul"}, folder + "/receive.log");
  if (!WaitFor([&] { return probe.ConnectedPorts() == 2 * cables; }, std::chrono::seconds(90)))
    return fail("the cables did not all connect (" + std::to_string(probe.ConnectedPorts()) +
                " probe ports connected, " + std::to_string(probe.ConnectedSources()) + " sources)");
  const double portsUp = std::chrono::duration<double>(Clock::now() - receiveLaunch).count();
  if (!WaitFor([&] { return probe.MarkedSinks() == cables; }, std::chrono::seconds(30)))
    return fail("the cables did not all carry a marker (" + std::to_string(probe.MarkedSinks()) + ")");
  const double notesThrough = std::chrono::duration<double>(Clock::now() - receiveLaunch).count();
  const std::set<std::string> clients = probe.ProgramClients();
  {
    char text[320];
    std::snprintf(text, sizeof text,
                  "forwarding copy listening on every cable %.2f s after its launch; from the receiving "
                  "copy's launch every port of both copies connected after %.2f s, a note through every "
                  "cable after %.2f s; %zu program clients on JACK",
                  forwardListening, portsUp, notesThrough, clients.size());
    bench::Row startup;
    startup.name = std::to_string(cables) + " cables, two processes: start-up";
    startup.note = text;
    PrintRow(startup);
  }

  std::fprintf(stderr, "%d busy cables for %.0f s...\n", cables, seconds);
  const uint64_t xrunsBefore = probe.Xruns();
  const double fwdBusy0 = CpuSeconds(forwarding.Pid()), recvBusy0 = CpuSeconds(receiving.Pid());
  const auto busyStart = Clock::now();
  probe.Start(rate);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double busyWall = std::chrono::duration<double>(Clock::now() - busyStart).count();
  const double fwdBusy = (CpuSeconds(forwarding.Pid()) - fwdBusy0) / busyWall;
  const double recvBusy = (CpuSeconds(receiving.Pid()) - recvBusy0) / busyWall;
  probe.Stop();
  const Memory fwdMemory(forwarding.Pid()), recvMemory(receiving.Pid());
  // The last notes in, or two seconds with nothing more.
  uint64_t seen = probe.Received();
  auto lastProgress = Clock::now();
  while (probe.Received() < probe.Sent() && Clock::now() - lastProgress < std::chrono::seconds(2)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (probe.Received() != seen) {
      seen = probe.Received();
      lastProgress = Clock::now();
    }
  }
  const uint64_t xruns = probe.Xruns() - xrunsBefore;

  std::fprintf(stderr, "%d idle cables for %.0f s...\n", cables, idleSeconds);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double fwdIdle0 = CpuSeconds(forwarding.Pid()), recvIdle0 = CpuSeconds(receiving.Pid());
  const auto idleStart = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(idleSeconds));
  const double idleWall = std::chrono::duration<double>(Clock::now() - idleStart).count();
  const double fwdIdle = (CpuSeconds(forwarding.Pid()) - fwdIdle0) / idleWall;
  const double recvIdle = (CpuSeconds(receiving.Pid()) - recvIdle0) / idleWall;

  // Both copies close every cable and end normally.
  const bool fwdEnded = forwarding.End(std::chrono::seconds(30));
  const bool recvEnded = receiving.End(std::chrono::seconds(30));

  bench::Row busy = bench::LatencyRow(std::to_string(cables) + " busy cables, two processes", probe.Result());
  busy.note += ", CPU fwd " + Percent(fwdBusy) + " recv " + Percent(recvBusy);
  // Per cable: what each further cable adds to a copy (beyond the copy with one cable), and the two
  // ends of a cable together.
  if (fwdOne.Ok() && recvOne.Ok() && fwdMemory.Ok() && recvMemory.Ok()) {
    auto perCable = [&](const Memory& all, const Memory& one, long Memory::*part) {
      return (all.*part - one.*part) / (cables - 1);
    };
    const long fwdAnon = perCable(fwdMemory, fwdOne, &Memory::anon);
    const long recvAnon = perCable(recvMemory, recvOne, &Memory::anon);
    // Every MIDI client maps JACK's shared memory anew: resident, but the same pages each time.
    busy.note += ", KiB/cable private in heap and stacks fwd " + std::to_string(fwdAnon) + " recv " +
                 std::to_string(recvAnon) + " (" + std::to_string(fwdAnon + recvAnon) + " both ends; " +
                 std::to_string(perCable(fwdMemory, fwdOne, &Memory::rss) + perCable(recvMemory, recvOne, &Memory::rss)) +
                 " resident, with the libraries' pages and JACK's shared memory)";
  }
  // Through JACK a note waits for the ports' cycles: its latency is counted in periods.
  const double periodUs = 1e6 * probe.Period() / probe.Rate();
  busy.ratio = bench::Ratio(busy.p50Us, periodUs) + " / " + bench::Ratio(busy.p99Us, periodUs) + " period";
  if (probe.Duplicates() > 0) busy.note += ", " + std::to_string(probe.Duplicates()) + " twice";
  busy.note += ", " + std::to_string(xruns) + " xruns, " + period;
  PrintRow(busy);
  bench::Row idle;
  idle.name = std::to_string(cables) + " idle cables, two processes";
  idle.note = "CPU fwd " + Percent(fwdIdle) + " recv " + Percent(recvIdle) + " of a core";
  if (!fwdEnded) idle.note += "; the forwarding copy " + forwarding.HowItEnded();
  if (!recvEnded) idle.note += "; the receiving copy " + receiving.HowItEnded();
  PrintRow(idle);

  const bool ok = fwdEnded && recvEnded && busy.p50Us >= 0;
  if (!ok) {
    std::fprintf(stderr, "the copies' presets and output stay in %s\n", folder.c_str());
    return 1;
  }
  for (const char* file : {"forward.preset", "receive.preset", "forward.log", "receive.log", "forward-one.preset",
                           "receive-one.preset", "forward-one.log", "receive-one.log"})
    std::remove((folder + "/" + file).c_str());
  rmdir(folder.c_str());
  return 0;
}
