// HeadlessTest.cpp
// The program with no display: "-headless" runs a preset's cables with every line a cable writes on
// standard output under its title and ends on SIGTERM with status 0; a preset it cannot run ends it
// with status 2; "--help" and "--version" answer without a display.
#include <cstdio>
#include <fcntl.h>
#include <spawn.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

#include "Copies.h"
#include "platform/MidiServices.h"

using namespace copies;

namespace {

std::string ReadLog(const std::string& dir, const std::string& name) {
  std::ifstream in(dir + "/" + name + ".log");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A folder of the test's own; no display, whatever the runner has.
class Headless : public ::testing::Test {
protected:
  void SetUp() override {
    // The copies inherit the environment: none of them may find a display.
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    // A MIDI layer here, for the ids the copies will give the test's ports: its catalogue is taken
    // at the test's first look, once those ports are there, as the copies take theirs.
    midi_test::UseFreshMidiLayer();
    char dir[] = "/tmp/wirrow-headless-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    m_dir = dir;
  }
  void TearDown() override { std::system(("rm -rf '" + m_dir + "'").c_str()); }
  std::string m_dir;
};

// A peer of the test's own on loopback: it listens, accepts the cable and sends it bytes.
class TestPeer {
public:
  // On a port the kernel picks, or on `port`.
  explicit TestPeer(int port = 0) {
    m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int reuse = 1;
    setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(m_listen, 1) == 0 &&
        getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      m_port = ntohs(address.sin_port);
  }
  ~TestPeer() {
    if (m_peer >= 0) close(m_peer);
    if (m_listen >= 0) close(m_listen);
  }
  int Port() const { return m_port; }
  bool Accept(Seconds deadline) {
    pollfd p{m_listen, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(deadline.count() * 1000)) != 1) return false;
    m_peer = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
    return m_peer >= 0;
  }
  bool Send(const Bytes& bytes) {
    return send(m_peer, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // True once the cable has closed its side of the connection (whatever it sent first is read and dropped).
  bool WaitForClose(Seconds deadline) {
    const auto end = Clock::now() + deadline;
    char buffer[256];
    while (Clock::now() < end) {
      pollfd p{m_peer, POLLIN, 0};
      if (poll(&p, 1, 100) == 1 && recv(m_peer, buffer, sizeof buffer, 0) <= 0) return true;
    }
    return false;
  }

private:
  int m_listen = -1;
  int m_peer = -1;
  int m_port = -1;
};

TEST_F(Headless, AClientCablePlaysWhatItsPeerSendsTellsOnStandardOutputAndStopsOnSigterm) {
  probe::XrunCounter xruns;
  ASSERT_TRUE(xruns.Ok()) << "needs a JACK server: source scripts/services.sh; wirrow_start_jack 1024";
  probe::Sink synth("headless-synth");
  ASSERT_TRUE(synth.Ok());
  const int synthId = OutputId(synth.FullName());
  ASSERT_GE(synthId, 0) << synth.FullName();
  TestPeer peer;
  ASSERT_GT(peer.Port(), 0);
  WriteFile(m_dir + "/rack.preset",
            "Client\r\n127.0.0.1 " + std::to_string(peer.Port()) + " OUT " + std::to_string(synthId) + "\r\n");

  Copy copy("headless", {"-headless", "-f", m_dir + "/rack.preset", "-connect"}, m_dir);
  ASSERT_TRUE(copy.Started());
  ASSERT_TRUE(peer.Accept(kStartDeadline)) << copy.HowItEnded() << "\n" << copy.Output();
  ASSERT_TRUE(synth.WaitConnected(kStartDeadline)) << copy.Output();

  // The output port is connected a moment before the cable plays on it: a marker sent until one
  // comes through tells that the whole way stands.
  const Bytes marker = {0x8F, 0x00, 0x00};
  ASSERT_TRUE(probe::MarkerCrosses([&] { peer.Send(marker); }, synth, marker, kStartDeadline))
      << copy.Output();

  const std::vector<Bytes> notes = {{0x90, 0x3C, 0x64}, {0x90, 0x40, 0x50}, {0x80, 0x3C, 0x00}, {0x80, 0x40, 0x40}};
  std::vector<Bytes> received;
  ASSERT_TRUE(probe::RunUntilDelivered(xruns, kTries, [&] {
    synth.WaitForMessages(1000, std::chrono::milliseconds(100));   // markers still on their way
    synth.Clear();
    for (const Bytes& note : notes) peer.Send(note);
    received = synth.WaitForMessages(notes.size(), std::chrono::milliseconds(kDeadline));
  }, [&] { return probe::CheckDelivery(received, notes); }));
  EXPECT_EQ(notes, received);

  copy.Signal(SIGTERM);
  ASSERT_TRUE(copy.WaitForExit(kDeadline)) << copy.Output();
  EXPECT_TRUE(copy.EndedNormally()) << copy.HowItEnded() << "\n" << copy.Output();
  // The cable let go of its end: the peer reads the end of the stream.
  EXPECT_TRUE(peer.WaitForClose(kDeadline));

  // Every line is the cable's, under its title, these and no other, in this order; the engine's own
  // blank framing lines are left out.
  const std::string log = ReadLog(m_dir, "headless");
  std::istringstream lines(log);
  std::vector<std::string> got;
  for (std::string line; std::getline(lines, line);) got.push_back(line);
  const std::vector<std::string> expected = {
      "Cable 1: **********************",
      "Cable 1: Setting up connection",
      "Cable 1: MIDI output port #" + std::to_string(synthId) + " started",
      "Cable 1: Receiving end of MIDI virtual cable now connected",
      "Cable 1: *** Shutting down ***",
      "Cable 1: Client receiving thread shutting down",
      "Cable 1: Goodbye....",
      "Cable 1: Virtual MIDI cable now disconnected"};
  // Last, the summary of what the cable played: markers until one came through, then the notes of
  // every try, each message three bytes.
  ASSERT_EQ(got.size(), expected.size() + 1) << log;
  const std::string summary = got.back();
  got.pop_back();
  EXPECT_EQ(expected, got) << log;
  unsigned messages = 0, bytes = 0;
  char tail = 0;
  ASSERT_EQ(std::sscanf(summary.c_str(), "Cable 1: Received %u messages (%u bytes%c", &messages, &bytes, &tail), 3)
      << summary;
  EXPECT_EQ(tail, ')') << summary;
  EXPECT_GE(messages, notes.size() + 1) << summary;
  EXPECT_EQ(bytes, 3 * messages) << summary;
}

// The figures are written only when SIGUSR1 asks, a line for each cable, the clock's tempo on it
// while a clock is played; once the clock has stopped for a second the line has none.
TEST_F(Headless, SigusrOneWritesEachCablesFiguresWithTheClocksTempoWhileItFlows) {
  probe::XrunCounter xruns;
  ASSERT_TRUE(xruns.Ok()) << "needs a JACK server: source scripts/services.sh; wirrow_start_jack 1024";
  probe::Sink synth("figures-synth");
  ASSERT_TRUE(synth.Ok());
  midi_test::UseFreshMidiLayer();
  const int synthId = OutputId(synth.FullName());
  ASSERT_GE(synthId, 0) << synth.FullName();
  TestPeer peer;
  ASSERT_GT(peer.Port(), 0);
  WriteFile(m_dir + "/rack.preset",
            "Client\r\n127.0.0.1 " + std::to_string(peer.Port()) + " OUT " + std::to_string(synthId) + "\r\n");
  Copy copy("figures", {"-headless", "-f", m_dir + "/rack.preset", "-connect"}, m_dir);
  ASSERT_TRUE(peer.Accept(kStartDeadline)) << copy.Output();
  ASSERT_TRUE(synth.WaitConnected(kStartDeadline)) << copy.Output();
  const Bytes marker = {0x8F, 0x00, 0x00};
  ASSERT_TRUE(probe::MarkerCrosses([&] { peer.Send(marker); }, synth, marker, kStartDeadline)) << copy.Output();

  // The lines of figures so far: those that carry the receiving counts without being the summary
  // of a cable that ended.
  auto figuresLines = [&] {
    std::vector<std::string> found;
    std::istringstream lines(ReadLog(m_dir, "figures"));
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("Cable 1: Connected to 127.0.0.1:", 0) == 0) found.push_back(line);
    return found;
  };
  // Two quarter notes of a 120 BPM clock between start and stop: nothing is written unasked.
  peer.Send({0xFA});
  auto due = std::chrono::steady_clock::now();
  for (int i = 0; i < 48; ++i) {
    peer.Send({0xF8});
    due += std::chrono::microseconds(20833);
    std::this_thread::sleep_until(due);
  }
  EXPECT_TRUE(figuresLines().empty()) << copy.Output();
  copy.Signal(SIGUSR1);
  ASSERT_TRUE(WaitFor([&] { return figuresLines().size() == 1; }, kDeadline)) << copy.Output();
  const std::string flowing = figuresLines()[0];
  EXPECT_NE(std::string::npos, flowing.find("; Received ")) << flowing;
  // Loopback keeps the clock's spacing: the tempo read is the one sent.
  double bpm = 0, spread = 0;
  const size_t at = flowing.find("; Clock ");
  ASSERT_NE(std::string::npos, at) << flowing;
  ASSERT_EQ(2, std::sscanf(flowing.c_str() + at, "; Clock %lf BPM, steady within %lf ms", &bpm, &spread)) << flowing;
  EXPECT_NEAR(120.0, bpm, 10.0) << flowing;

  // A stopped clock leaves the figures a second later; each signal gets its own line.
  peer.Send({0xFC});
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  copy.Signal(SIGUSR1);
  ASSERT_TRUE(WaitFor([&] { return figuresLines().size() == 2; }, kDeadline)) << copy.Output();
  EXPECT_EQ(std::string::npos, figuresLines()[1].find("Clock")) << figuresLines()[1];
  copy.Signal(SIGTERM);
  ASSERT_TRUE(copy.WaitForExit(kDeadline)) << copy.Output();
  EXPECT_TRUE(copy.EndedNormally()) << copy.HowItEnded() << "\n" << copy.Output();
  EXPECT_EQ(2u, figuresLines().size()) << copy.Output();
}

// The local address, as /proc/net/tcp writes it ("0100007F" for 127.0.0.1), of the socket that
// listens on the port; empty when none does.
std::string ListeningAddress(int port) {
  char suffix[8];
  std::snprintf(suffix, sizeof suffix, ":%04X", port);
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);   // heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (state == "0A" && local.size() > 5 && local.compare(local.size() - 5, 5, suffix) == 0)
      return local.substr(0, local.size() - 5);
  }
  return std::string();
}

TEST_F(Headless, BindAndAllowNarrowWhoReachesAServerCable) {
  const int port = FreeLoopbackPort();
  WriteFile(m_dir + "/stage.preset", "Server\r\nlocalhost " + std::to_string(port) + " IN 0\r\n");
  Copy copy("narrow", {"-headless", "-f", m_dir + "/stage.preset", "-connect", "-bind", "127.0.0.1", "-allow",
                       "127.0.0.2"},
            m_dir);
  ASSERT_TRUE(WaitFor([&] { return !ListeningAddress(port).empty(); }, kStartDeadline)) << copy.Output();
  EXPECT_EQ("0100007F", ListeningAddress(port)) << "listens on 127.0.0.1 alone";

  // A peer from 127.0.0.1 is not on the list: turned away, and the cable listens on.
  const int stranger = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, connect(stranger, reinterpret_cast<sockaddr*>(&to), sizeof to));
  EXPECT_TRUE(WaitFor([&] { return ReadLog(m_dir, "narrow").find("Cable 1: Refused connection from 127.0.0.1\n") !=
                                   std::string::npos; },
                      kDeadline))
      << ReadLog(m_dir, "narrow");
  close(stranger);
  EXPECT_EQ("0100007F", ListeningAddress(port));

  copy.Signal(SIGTERM);
  ASSERT_TRUE(copy.WaitForExit(kDeadline)) << copy.Output();
  EXPECT_TRUE(copy.EndedNormally()) << copy.HowItEnded() << "\n" << copy.Output();
}

TEST_F(Headless, WithReconnectAClientCableComesBackAfterItsPeerLeavesAndNeverEndsByItself) {
  probe::Sink synth("headless-synth");
  ASSERT_TRUE(synth.Ok()) << "needs a JACK server: source scripts/services.sh; wirrow_start_jack 1024";
  const int synthId = OutputId(synth.FullName());
  ASSERT_GE(synthId, 0) << synth.FullName();
  auto peer = std::make_unique<TestPeer>();
  const int port = peer->Port();
  ASSERT_GT(port, 0);
  WriteFile(m_dir + "/rack.preset",
            "Client\r\n127.0.0.1 " + std::to_string(port) + " OUT " + std::to_string(synthId) + "\r\n");

  Copy copy("headless", {"-headless", "-f", m_dir + "/rack.preset", "-connect", "-reconnect"}, m_dir);
  ASSERT_TRUE(copy.Started());
  ASSERT_TRUE(peer->Accept(kStartDeadline)) << copy.HowItEnded() << "\n" << copy.Output();
  ASSERT_TRUE(synth.WaitConnected(kStartDeadline)) << copy.Output();
  // The peer goes away (listener and all), and comes back on the same port.
  peer.reset();
  ASSERT_TRUE(WaitFor([&] { return ReadLog(m_dir, "headless").find("Cable 1: Connection lost; trying again in ") !=
                                   std::string::npos; },
                      kDeadline))
      << copy.Output();
  TestPeer again(port);
  ASSERT_EQ(again.Port(), port);
  ASSERT_TRUE(again.Accept(kDeadline)) << copy.Output();
  EXPECT_TRUE(copy.Running()) << copy.HowItEnded() << "\n" << copy.Output();
  // The port stayed connected through the gap, and the way stands again.
  const Bytes marker = {0x8F, 0x00, 0x00};
  EXPECT_TRUE(probe::MarkerCrosses([&] { again.Send(marker); }, synth, marker, kDeadline))
      << copy.Output();

  copy.Signal(SIGTERM);
  ASSERT_TRUE(copy.WaitForExit(kDeadline)) << copy.Output();
  EXPECT_TRUE(copy.EndedNormally()) << copy.HowItEnded() << "\n" << copy.Output();
}

// Two copies of many cables each on one JACK server: the forwarding one is stopped, and the
// receiving one's cables all end at that moment as their peer goes. Each copy closes its JACK client
// as it ends, while the other's ports change by the dozen; neither may hang there, nor leave the
// server hung.
TEST_F(Headless, TwoCopiesOfManyCablesEndWhileTheOtherTearsDownAndLeaveTheServerAnswering) {
  {
    probe::Sink check("headless-check");
    ASSERT_TRUE(check.Ok()) << "needs a JACK server: source scripts/services.sh; wirrow_start_jack 1024";
  }
  const int kCables = 64;
  std::string forward = "Server\r\n", receive = "Client\r\n";
  std::set<int> ports;
  while (static_cast<int>(ports.size()) < kCables) {
    const int port = FreeLoopbackPort();
    ASSERT_GT(port, 0);
    ports.insert(port);
  }
  // Each cable on a port of its own program's: no other port is needed.
  for (int port : ports) {
    forward += "localhost " + std::to_string(port) + " IN -1\r\n";
    receive += "127.0.0.1 " + std::to_string(port) + " OUT -1\r\n";
  }
  WriteFile(m_dir + "/forward.preset", forward);
  WriteFile(m_dir + "/receive.preset", receive);

  Copy forwarding("forward", {"-headless", "-f", m_dir + "/forward.preset", "-connect"}, m_dir);
  ASSERT_TRUE(forwarding.Started());
  ASSERT_TRUE(WaitFor([&] { return std::all_of(ports.begin(), ports.end(), Listening); }, kStartDeadline))
      << forwarding.Output();
  Copy receiving("receive", {"-headless", "-f", m_dir + "/receive.preset", "-connect"}, m_dir);
  ASSERT_TRUE(receiving.Started());
  auto connected = [&] {
    const std::string log = ReadLog(m_dir, "receive");
    int n = 0;
    for (size_t at = 0; (at = log.find("Receiving end of MIDI virtual cable now connected", at)) != std::string::npos; ++at)
      ++n;
    return n == kCables;
  };
  ASSERT_TRUE(WaitFor(connected, kStartDeadline)) << receiving.Output();

  forwarding.Signal(SIGTERM);
  ASSERT_TRUE(forwarding.WaitForExit(kDeadline)) << forwarding.Output();
  EXPECT_TRUE(forwarding.EndedNormally()) << forwarding.HowItEnded() << "\n" << forwarding.Output();
  // Without a peer and without -reconnect every cable of the receiving copy ends, and so does it.
  ASSERT_TRUE(receiving.WaitForExit(kDeadline)) << receiving.Output();
  EXPECT_EQ("exit code 1", receiving.HowItEnded()) << receiving.Output();
  EXPECT_NE(std::string::npos, ReadLog(m_dir, "receive").find("Every cable has ended"));

  // The server still takes a new client and runs its cycles.
  probe::Sink after("headless-after");
  EXPECT_TRUE(after.Ok());
}

// A preset over the cable limit: the first 1024 cables run, and standard error says the rest did not.
TEST_F(Headless, APresetOverTheCableLimitRunsTheFirst1024AndSaysSo) {
  std::string preset = "Client\r\n";
  // Each cable connects to a port nothing listens on and gives up: nothing else is needed.
  const int port = FreeLoopbackPort();
  for (int n = 0; n < 1025; ++n) preset += "127.0.0.1 " + std::to_string(port) + " OUT -1\r\n";
  WriteFile(m_dir + "/big.preset", preset);
  Copy copy("big", {"-headless", "-f", m_dir + "/big.preset", "-connect"}, m_dir);
  ASSERT_TRUE(copy.WaitForExit(kStartDeadline)) << copy.Output();
  const std::string log = ReadLog(m_dir, "big");
  EXPECT_NE(std::string::npos, log.find("big.preset: This preset has more than 1024 cables; the rest were not loaded\n"))
      << log.substr(0, 2000);
  EXPECT_NE(std::string::npos, log.find("Cable 1024: ")) << log.substr(0, 2000);
  EXPECT_EQ(std::string::npos, log.find("Cable 1025: "));
}

// Without -allow, headless running takes the allowed peers the window stored, as the window does.
TEST_F(Headless, WithoutAllowTheStoredSettingDecidesWhoReachesAServerCable) {
  const int port = FreeLoopbackPort();
  WriteFile(m_dir + "/stage.preset", "Server\r\nlocalhost " + std::to_string(port) + " IN -1\r\n");
  WriteFile(m_dir + "/.Wirrow", "[Connection]\nAllowedPeers=127.0.0.2\n");
  const char* home = getenv("HOME");
  const std::string savedHome = home ? home : "";
  setenv("HOME", m_dir.c_str(), 1);
  Copy copy("stored", {"-headless", "-f", m_dir + "/stage.preset", "-connect"}, m_dir);
  setenv("HOME", savedHome.c_str(), 1);
  ASSERT_TRUE(WaitFor([&] { return Listening(port); }, kStartDeadline)) << copy.Output();
  const int stranger = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, connect(stranger, reinterpret_cast<sockaddr*>(&to), sizeof to));
  EXPECT_TRUE(WaitFor([&] { return ReadLog(m_dir, "stored").find("Cable 1: Refused connection from 127.0.0.1\n") !=
                                   std::string::npos; },
                      kDeadline))
      << ReadLog(m_dir, "stored");
  close(stranger);
  copy.Signal(SIGTERM);
  ASSERT_TRUE(copy.WaitForExit(kDeadline)) << copy.Output();
  EXPECT_TRUE(copy.EndedNormally()) << copy.HowItEnded() << "\n" << copy.Output();
}

// A copy whose standard output is a pipe of the test's own, already full (its reader has stopped),
// and whose standard error goes to a file.
class StalledCopy {
public:
  StalledCopy(const std::vector<std::string>& args, const std::string& errLog) {
    if (pipe2(m_out, O_CLOEXEC) != 0) return;
    fcntl(m_out[1], F_SETPIPE_SZ, 4096);
    fcntl(m_out[1], F_SETFL, O_NONBLOCK);
    const std::string filler(4096, '.');
    while (write(m_out[1], filler.data(), filler.size()) > 0) {
    }
    fcntl(m_out[1], F_SETFL, 0);
    std::vector<std::string> argv = {WIRROW_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, m_out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, errLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (posix_spawn(&m_pid, WIRROW_PROGRAM, &actions, nullptr, cargv.data(), environ) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(m_out[1]);
    m_out[1] = -1;
  }
  ~StalledCopy() {
    if (m_pid > 0 && !m_ended) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, &m_status, 0);
    }
    if (m_out[0] >= 0) close(m_out[0]);
  }
  bool Started() const { return m_pid > 0; }
  void Signal(int signal) const { kill(m_pid, signal); }
  // Reads what has come so far (the reader starts again).
  std::string Read() {
    char buffer[4096];
    for (;;) {
      pollfd p{m_out[0], POLLIN, 0};
      if (poll(&p, 1, 0) != 1) break;
      const ssize_t n = read(m_out[0], buffer, sizeof buffer);
      if (n <= 0) break;
      m_text.append(buffer, static_cast<size_t>(n));
    }
    return m_text;
  }
  bool WaitForExit(Seconds deadline) {
    return WaitFor([&] {
      Read();
      if (waitpid(m_pid, &m_status, WNOHANG) == m_pid) m_ended = true;
      return m_ended;
    }, deadline);
  }
  bool EndedNormally() const { return m_ended && WIFEXITED(m_status) && WEXITSTATUS(m_status) == 0; }

private:
  int m_out[2] = {-1, -1};
  pid_t m_pid = -1;
  int m_status = 0;
  bool m_ended = false;
  std::string m_text;
};

TEST_F(Headless, NotesCrossWhileStandardOutputIsNotReadAndSighupReleasesTheHeldNotes) {
  probe::XrunCounter xruns;
  ASSERT_TRUE(xruns.Ok()) << "needs a JACK server: source scripts/services.sh; wirrow_start_jack 1024";
  probe::Sink synth("stalled-synth");
  ASSERT_TRUE(synth.Ok());
  midi_test::UseFreshMidiLayer();
  const int synthId = OutputId(synth.FullName());
  ASSERT_GE(synthId, 0) << synth.FullName();
  TestPeer peer;
  ASSERT_GT(peer.Port(), 0);
  WriteFile(m_dir + "/rack.preset",
            "Client\r\n127.0.0.1 " + std::to_string(peer.Port()) + " OUT " + std::to_string(synthId) + "\r\n");

  StalledCopy copy({"-headless", "-f", m_dir + "/rack.preset", "-connect"}, m_dir + "/stalled.err");
  ASSERT_TRUE(copy.Started());
  ASSERT_TRUE(peer.Accept(kStartDeadline));
  ASSERT_TRUE(synth.WaitConnected(kStartDeadline));
  // Its lines have nowhere to go, yet the way stands and notes cross.
  const Bytes marker = {0x8F, 0x00, 0x00};
  ASSERT_TRUE(WaitFor(
      [&] {
        peer.Send(marker);
        return !synth.WaitForMessages(1, std::chrono::milliseconds(50)).empty();
      },
      kStartDeadline));
  const std::vector<Bytes> notes = {{0x90, 0x3C, 0x64}, {0x90, 0x40, 0x50}, {0x80, 0x40, 0x40}};
  std::vector<Bytes> received;
  ASSERT_TRUE(probe::RunUntilDelivered(xruns, kTries, [&] {
    synth.WaitForMessages(1000, std::chrono::milliseconds(100));
    synth.Clear();
    for (const Bytes& note : notes) peer.Send(note);
    received = synth.WaitForMessages(notes.size(), std::chrono::milliseconds(30000));
  }, [&] { return probe::CheckDelivery(received, notes); }));
  EXPECT_EQ(notes, received);

  // The output is read again: the lines held back come, in order, under the cable's title.
  ASSERT_TRUE(WaitFor([&] { return copy.Read().find("Cable 1: Receiving end of MIDI virtual cable now connected\n") !=
                                   std::string::npos; },
                      kDeadline))
      << copy.Read();
  EXPECT_EQ(std::string(4096, '.'), copy.Read().substr(0, 4096));

  // A hang-up ends the run as SIGTERM does: the note still held (60) is released at the synth.
  synth.Clear();
  copy.Signal(SIGHUP);
  const std::vector<Bytes> released = synth.WaitForMessages(1, std::chrono::milliseconds(30000));
  EXPECT_EQ((std::vector<Bytes>{{0x80, 0x3C, 0x40}}), released);
  ASSERT_TRUE(copy.WaitForExit(kDeadline)) << copy.Read();
  EXPECT_TRUE(copy.EndedNormally()) << copy.Read();
  const std::string out = copy.Read();
  for (const char* expected : {"Cable 1: Released 1 held note\n", "Cable 1: Virtual MIDI cable now disconnected\n",
                               "Cable 1: Received "})
    EXPECT_NE(std::string::npos, out.find(expected)) << expected << "\n" << out.substr(4096);
}

// A second stop request does not wait for the drains: the held notes are released, and the program
// ends before a peer that never closes has let the drain run out (its last lines never come).
TEST_F(Headless, ASecondSigtermEndsTheRunOnceTheHeldNotesAreReleased) {
  probe::XrunCounter xruns;
  ASSERT_TRUE(xruns.Ok()) << "needs a JACK server: source scripts/services.sh; wirrow_start_jack 1024";
  probe::Sink synth("second-synth");
  ASSERT_TRUE(synth.Ok());
  midi_test::UseFreshMidiLayer();
  const int synthId = OutputId(synth.FullName());
  ASSERT_GE(synthId, 0) << synth.FullName();
  TestPeer peer;
  ASSERT_GT(peer.Port(), 0);
  WriteFile(m_dir + "/rack.preset",
            "Client\r\n127.0.0.1 " + std::to_string(peer.Port()) + " OUT " + std::to_string(synthId) + "\r\n");
  Copy copy("second", {"-headless", "-f", m_dir + "/rack.preset", "-connect"}, m_dir);
  ASSERT_TRUE(peer.Accept(kStartDeadline)) << copy.Output();
  ASSERT_TRUE(synth.WaitConnected(kStartDeadline)) << copy.Output();
  const Bytes marker = {0x8F, 0x00, 0x00};
  ASSERT_TRUE(WaitFor(
      [&] {
        peer.Send(marker);
        return !synth.WaitForMessages(1, std::chrono::milliseconds(50)).empty();
      },
      kStartDeadline));
  const Bytes held = {0x90, 0x3C, 0x64};
  std::vector<Bytes> received;
  ASSERT_TRUE(probe::RunUntilDelivered(xruns, kTries, [&] {
    synth.WaitForMessages(1000, std::chrono::milliseconds(100));
    synth.Clear();
    peer.Send(held);
    received = synth.WaitForMessages(1, std::chrono::milliseconds(30000));
  }, [&] { return probe::CheckDelivery(received, {held}); }));
  synth.Clear();

  // The peer neither sends nor closes: the stop's drain waits two seconds for it. The second request
  // comes while it waits (two signals sent at once could merge into one).
  copy.Signal(SIGTERM);
  EXPECT_EQ((std::vector<Bytes>{{0x80, 0x3C, 0x40}}), synth.WaitForMessages(1, std::chrono::milliseconds(30000)));
  copy.Signal(SIGTERM);
  ASSERT_TRUE(copy.WaitForExit(kDeadline)) << copy.Output();
  EXPECT_TRUE(copy.EndedNormally()) << copy.HowItEnded() << "\n" << copy.Output();
  const std::string log = ReadLog(m_dir, "second");
  EXPECT_NE(std::string::npos, log.find("Cable 1: Released 1 held note\n")) << log;
  EXPECT_EQ(std::string::npos, log.find("Cable 1: Goodbye....")) << log;
}

struct RefusedCase {
  const char* what;
  const char* preset;   // nullptr: no file at all
  std::vector<std::string> args;   // after "-headless"; "PRESET" stands for the file's path
  const char* message;
};

TEST_F(Headless, APresetItCannotRunEndsItWithStatusTwoAndTheReason) {
  const RefusedCase kCases[] = {
      {"a file that is not there", nullptr, {"-f", "PRESET", "-connect"}, "Cannot open preset file "},
      {"a file that is not a preset", "Hello\r\n", {"-f", "PRESET", "-connect"},
       ": File does not appear to be a Wirrow preset"},
      {"an empty file", "", {"-f", "PRESET", "-connect"}, ": File does not appear to be a Wirrow preset"},
      {"a port that is not a number", "Client\r\nlocalhost 12a OUT 0\r\n", {"-f", "PRESET", "-connect"},
       ": Invalid service port parameter: 12a"},
      {"a MIDI port that is not a number", "Server\r\nlocalhost 13949 IN x\r\n", {"-f", "PRESET", "-connect"},
       ": Invalid midi port parameter"},
      {"a preset with no cables", "Server\r\n", {"-f", "PRESET", "-connect"}, "no cables"},
      {"no preset named", nullptr, {"-connect"}, "wirrow -headless -f PRESET -connect"},
      {"a good preset without -connect", "Client\r\nlocalhost 13949 OUT 0\r\n", {"-f", "PRESET"},
       "headless without -connect does nothing useful"},
      {"a -bind that is no address", "Server\r\nlocalhost 13949 IN 0\r\n",
       {"-f", "PRESET", "-connect", "-bind", "localhost"}, "-bind wants an IPv4 or IPv6 address"},
      {"a -bind without its address", "Server\r\nlocalhost 13949 IN 0\r\n",
       {"-f", "PRESET", "-connect", "-bind"}, "-bind wants an IPv4 or IPv6 address"},
      {"a -bind after the preset's name, where -f took its second argument once", "Server\r\nlocalhost 13949 IN 0\r\n",
       {"-f", "PRESET", "-bind", "localhost"}, "-bind wants an IPv4 or IPv6 address"},
      {"an -allow entry that is no peer", "Server\r\nlocalhost 13949 IN 0\r\n",
       {"-f", "PRESET", "-connect", "-allow", "127.0.0.2, 192.168.1.*"}, "-allow: \"192.168.1.*\" is not an allowed peer"},
      {"an -allow without its list", "Server\r\nlocalhost 13949 IN 0\r\n",
       {"-f", "PRESET", "-connect", "-allow"}, "-allow needs a list of hosts"},
      {"-f without its preset", nullptr, {"-f", "-reconnect"}, "-f needs the name of a preset file"},
  };
  int n = 0;
  for (const RefusedCase& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string path = m_dir + "/case" + std::to_string(++n) + ".preset";
    if (c.preset) WriteFile(path, c.preset);
    std::vector<std::string> args = {"-headless"};
    for (const std::string& a : c.args) args.push_back(a == "PRESET" ? path : a);
    Copy copy("refused" + std::to_string(n), args, m_dir);
    ASSERT_TRUE(copy.WaitForExit(kDeadline));
    EXPECT_EQ("exit code 2", copy.HowItEnded()) << copy.Output();
    EXPECT_NE(std::string::npos, copy.Output().find(c.message)) << copy.Output();
  }
}

TEST_F(Headless, HelpAndVersionAnswerWithoutADisplay) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> expected;
  };
  const Case kCases[] = {
      {{"--version"}, {"Wirrow 0.7.1\n"}},
      {{"--help"}, {"Usage: wirrow", "\n  -f PRESET ", "\n  -connect ", "\n  -ul ", "\n  -headless ",
                    "\n  -reconnect ", "\n  -bind ADDRESS ", "\n  -allow HOST", "\n  -h, --help ",
                    "\n  --version "}},
      {{"-h"}, {"Usage: wirrow"}},
      // Switches it does not know are passed over, as they always were.
      {{"-X", "--version", "-connect"}, {"Wirrow 0.7.1\n"}},
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.args[0]);
    const std::string name = "answer" + std::to_string(++n);
    Copy copy(name, c.args, m_dir);
    ASSERT_TRUE(copy.WaitForExit(kDeadline));
    EXPECT_TRUE(copy.EndedNormally()) << copy.HowItEnded() << "\n" << copy.Output();
    const std::string out = ReadLog(m_dir, name);
    for (const std::string& e : c.expected) EXPECT_NE(std::string::npos, out.find(e)) << e << "\n" << out;
  }
  // Exactly the version line, and nothing else.
  EXPECT_EQ("Wirrow 0.7.1\n", ReadLog(m_dir, "answer1"));
}

}  // namespace
