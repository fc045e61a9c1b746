// TwoCopiesTest.cpp
// Two real copies of the program, each started with a preset and -connect: one in server mode
// forwarding from a MIDI port of the test, one in client mode receiving into another. What the test
// plays into the first port must come out of the second, exactly; when the forwarding copy is closed,
// the receiving copy's cable lets go of its port, and both copies end normally.
#include <gtest/gtest.h>
#include <jack/jack.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "JackProbe.h"
#include "platform/MidiServices.h"

extern char** environ;

// ---------------------------------------------------------------------------------------------
// declarations
// ---------------------------------------------------------------------------------------------

namespace {

using probe::Bytes;
using probe::Hex;
using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::seconds;

// Generous: a copy under AddressSanitizer takes a few seconds to show its window.
const Seconds kStartDeadline(60);
const Seconds kDeadline(30);
const int kTries = 5;

// A copy of the program, with its output in a file. Killed, if it still runs, when it goes.
class Copy {
public:
  Copy(const std::string& name, const std::vector<std::string>& args, const std::string& dir);
  ~Copy();
  bool Started() const { return m_pid > 0; }
  bool Running();
  void Signal(int signal) const;
  // Waits until the copy has ended or the deadline passes: false if it still runs.
  bool WaitForExit(Seconds deadline);
  // "exit code N" or "signal N" once ended.
  std::string HowItEnded() const;
  bool EndedNormally() const { return m_ended && WIFEXITED(m_status) && WEXITSTATUS(m_status) == 0; }
  // What it printed, for a failure's message.
  std::string Output() const;

private:
  std::string m_name, m_log;
  pid_t m_pid = -1;
  bool m_ended = false;
  int m_status = 0;
};

// A loopback port that nothing listened on a moment ago, picked by the kernel.
int FreeLoopbackPort();
// True when some socket of this machine listens on the TCP port.
bool Listening(int port);
// Waits until `done` holds or the deadline passes, looking again every few milliseconds.
template <class F>
bool WaitFor(F done, Seconds deadline);
// The device id of the port of that name in the catalogue the program reads, or -1.
int InputId(const std::string& name);
int OutputId(const std::string& name);
// The number of connections of a JACK port.
int Connections(const std::string& port);
void WriteFile(const std::string& path, const std::string& bytes);

}  // namespace

// ---------------------------------------------------------------------------------------------
// implementation
// ---------------------------------------------------------------------------------------------

namespace {

Copy::Copy(const std::string& name, const std::vector<std::string>& args, const std::string& dir)
    : m_name(name), m_log(dir + "/" + name + ".log") {
  std::vector<std::string> argv = {WIRROW_PROGRAM};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, m_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (posix_spawn(&m_pid, WIRROW_PROGRAM, &actions, nullptr, cargv.data(), environ) != 0) m_pid = -1;
  posix_spawn_file_actions_destroy(&actions);
}

Copy::~Copy() {
  if (m_pid > 0 && !m_ended) {
    kill(m_pid, SIGKILL);
    waitpid(m_pid, &m_status, 0);
  }
}

bool Copy::Running() {
  if (m_pid <= 0 || m_ended) return false;
  if (waitpid(m_pid, &m_status, WNOHANG) == m_pid) m_ended = true;
  return !m_ended;
}

void Copy::Signal(int signal) const {
  if (m_pid > 0 && !m_ended) kill(m_pid, signal);
}

bool Copy::WaitForExit(Seconds deadline) {
  return WaitFor([&] { return !Running(); }, deadline);
}

std::string Copy::HowItEnded() const {
  if (!m_ended) return "still running";
  if (WIFEXITED(m_status)) return "exit code " + std::to_string(WEXITSTATUS(m_status));
  if (WIFSIGNALED(m_status)) return "signal " + std::to_string(WTERMSIG(m_status));
  return "status " + std::to_string(m_status);
}

std::string Copy::Output() const {
  std::ifstream in(m_log);
  std::ostringstream text;
  text << in.rdbuf();
  return "--- output of the " + m_name + " copy:\n" + text.str() + "---\n";
}

int FreeLoopbackPort() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  int port = -1;
  if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  close(s);
  return port;
}

bool Listening(int port) {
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
      if (colon == std::string::npos) continue;
      if (std::stoi(local.substr(colon + 1), nullptr, 16) == port && state == "0A") return true;
    }
  }
  return false;
}

template <class F>
bool WaitFor(F done, Seconds deadline) {
  const auto end = Clock::now() + deadline;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

int InputId(const std::string& name) {
  MIDIINCAPSA caps;
  for (UINT id = 0; id < midiInGetNumDevs(); ++id)
    if (midiInGetDevCapsA(id, &caps, sizeof caps) == MMSYSERR_NOERROR && name == caps.szPname) return int(id);
  return -1;
}

int OutputId(const std::string& name) {
  MIDIOUTCAPSA caps;
  for (UINT id = 0; id < midiOutGetNumDevs(); ++id)
    if (midiOutGetDevCapsA(id, &caps, sizeof caps) == MMSYSERR_NOERROR && name == caps.szPname) return int(id);
  return -1;
}

int Connections(const std::string& port) {
  static jack_client_t* client = jack_client_open("two-copies-test", JackNoStartServer, nullptr);
  if (client == nullptr) return -1;
  jack_port_t* handle = jack_port_by_name(client, port.c_str());
  return handle ? jack_port_connected(handle) : -1;
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

class TwoCopies : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(xruns.Ok()) << "needs a JACK server: source scripts/services.sh; wirrow_start_jack 1024";
    ASSERT_NE(nullptr, std::getenv("DISPLAY")) << "needs a display: source scripts/services.sh; wirrow_start_xvfb";
    char dir[] = "/tmp/wirrow-two-copies-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    m_dir = dir;
  }
  void TearDown() override {
    for (const char* name : {"/forward.preset", "/receive.preset", "/forwarding.log", "/receiving.log"})
      std::remove((m_dir + name).c_str());
    rmdir(m_dir.c_str());
  }
  probe::XrunCounter xruns;
  std::string m_dir;
};

TEST_F(TwoCopies, WhatIsPlayedOnOneSideComesOutOfTheOtherUntilTheForwardingCopyCloses) {
  probe::Source keys("keys");
  probe::Sink synth("synth");
  ASSERT_TRUE(keys.Ok() && synth.Ok());
  // Device ids are positions in the catalogue, which every copy reads as this process does.
  const int keysId = InputId(keys.FullName());
  const int synthId = OutputId(synth.FullName());
  ASSERT_GE(keysId, 0) << keys.FullName();
  ASSERT_GE(synthId, 0) << synth.FullName();
  const int port = FreeLoopbackPort();
  ASSERT_GT(port, 0);

  WriteFile(m_dir + "/forward.preset",
            "Server\r\nlocalhost " + std::to_string(port) + " IN " + std::to_string(keysId) + "\r\n");
  WriteFile(m_dir + "/receive.preset",
            "Client\r\n127.0.0.1 " + std::to_string(port) + " OUT " + std::to_string(synthId) + "\r\n");

  // The client connects once: the server must listen first.
  Copy forwarding("forwarding", {"-f", m_dir + "/forward.preset", "-connect"}, m_dir);
  ASSERT_TRUE(forwarding.Started());
  ASSERT_TRUE(WaitFor([&] { return Listening(port) || !forwarding.Running(); }, kStartDeadline));
  ASSERT_TRUE(forwarding.Running()) << forwarding.HowItEnded() << "\n" << forwarding.Output();
  ASSERT_TRUE(Listening(port)) << forwarding.Output();

  Copy receiving("receiving", {"-f", m_dir + "/receive.preset", "-connect"}, m_dir);
  ASSERT_TRUE(receiving.Started());
  // Each copy opens its MIDI port once the network connection stands.
  ASSERT_TRUE(keys.WaitConnected(kStartDeadline)) << forwarding.Output() << receiving.Output();
  ASSERT_TRUE(synth.WaitConnected(kStartDeadline)) << forwarding.Output() << receiving.Output();

  // A port is connected before its cable takes MIDI in: a marker played until one comes through
  // tells that the whole way stands. Markers still on their way are left out of what is compared.
  const Bytes marker = {0x8F, 0x00, 0x00};
  auto withoutMarkers = [&](std::vector<Bytes> messages) {
    messages.erase(std::remove(messages.begin(), messages.end(), marker), messages.end());
    return messages;
  };
  ASSERT_TRUE(WaitFor(
      [&] {
        keys.Play(marker);
        return !synth.WaitForMessages(1, std::chrono::milliseconds(50)).empty();
      },
      kStartDeadline))
      << forwarding.Output() << receiving.Output();

  const std::vector<Bytes> played = {
      {0x90, 0x3C, 0x64},                          // note on, middle C
      {0x90, 0x40, 0x50},                          // note on, E
      {0xC5, 0x07},                                // program change, channel 6
      {0xE0, 0x00, 0x40},                          // pitch bend, centre
      {0xE3, 0x7F, 0x7F},                          // pitch bend, top, channel 4
      {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7},        // identity request
      {0x80, 0x3C, 0x00},                          // note off
      {0x80, 0x40, 0x40},                          // note off
      {0xF0, 0x43, 0x10, 0x4C, 0x00, 0x00, 0x7E, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
       0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0xF7},
      {0x99, 0x24, 0x7F},                          // drum note on, channel 10
      {0x89, 0x24, 0x00},                          // and off
  };
  std::vector<Bytes> received;
  ASSERT_TRUE(probe::RunWithoutXrun(xruns, kTries, [&] {
    synth.Clear();
    for (const Bytes& message : played) keys.Play(message);
    synth.WaitForMessages(played.size(), kDeadline);
    // Anything more would have come by now: the copies sent everything in the same cycles.
    xruns.Settle();
    received = withoutMarkers(synth.Messages());
  })) << "JACK missed a cycle in every try";
  ASSERT_EQ(played.size(), received.size()) << forwarding.Output() << receiving.Output();
  for (size_t i = 0; i < played.size(); ++i) EXPECT_EQ(Hex(played[i]), Hex(received[i])) << "message " << i;

  // Closed as the system closes a program: its window closes, its cable stops, it ends.
  forwarding.Signal(SIGTERM);
  ASSERT_TRUE(forwarding.WaitForExit(kDeadline)) << forwarding.Output();
  EXPECT_TRUE(forwarding.EndedNormally()) << forwarding.HowItEnded() << "\n" << forwarding.Output();

  // The receiving copy sees its peer go, and its cable lets go of the MIDI port; the copy runs on.
  EXPECT_TRUE(WaitFor([&] { return Connections(synth.FullName()) == 0; }, kDeadline)) << receiving.Output();
  EXPECT_TRUE(receiving.Running()) << receiving.HowItEnded() << "\n" << receiving.Output();
  receiving.Signal(SIGTERM);
  ASSERT_TRUE(receiving.WaitForExit(kDeadline)) << receiving.Output();
  EXPECT_TRUE(receiving.EndedNormally()) << receiving.HowItEnded() << "\n" << receiving.Output();
}

}  // namespace
