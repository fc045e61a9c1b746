// Copies.h
// End-to-end tests: copies of the program run as child processes, and what the tests ask of the
// machine about them (ports listened on, MIDI ids, JACK connections).
#pragma once
#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "JackProbe.h"
#include "tests/support/MidiTestHelpers.h"

namespace copies {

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
  pid_t Pid() const { return m_pid; }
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
bool WaitFor(F done, Seconds deadline) {
  const auto end = Clock::now() + deadline;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}
// What came out of `synth` before `marker`, played at `keys` once a stream has been played, every
// marker left out; `markers` counts the markers that came. The way keeps the order, so anything
// of the stream still on its way, a duplicate included, comes before the marker. The marker is
// played again every second while none has come (a missed JACK cycle may drop it); when none has
// come by `deadline`, all that came is returned.
inline std::vector<probe::Bytes> UpToMarker(probe::Source& keys, const probe::Sink& synth,
                                            const probe::Bytes& marker, Seconds deadline,
                                            size_t* markers = nullptr) {
  std::vector<probe::Bytes> got;
  int polls = 0;
  WaitFor([&] {
    if (polls++ % 200 == 0) keys.Play(marker);
    got = synth.Messages();
    return std::find(got.begin(), got.end(), marker) != got.end();
  }, deadline);
  const auto first = std::find(got.begin(), got.end(), marker);
  if (markers) *markers = static_cast<size_t>(std::count(got.begin(), got.end(), marker));
  got.erase(first, got.end());
  got.erase(std::remove(got.begin(), got.end(), marker), got.end());
  return got;
}
// The device id of the port of that name in the catalogue the program reads, or -1.
using midi_test::InputId;
using midi_test::OutputId;
// The number of connections of a JACK port.
int Connections(const std::string& port);
void WriteFile(const std::string& path, const std::string& bytes);


// A folder of the test's own for presets and logs, and the runner's JACK server and display.
class CopiesTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(xruns.Ok()) << "needs a JACK server: source scripts/services.sh; wirrow_start_jack 1024";
    ASSERT_NE(nullptr, std::getenv("DISPLAY")) << "needs a display: source scripts/services.sh; wirrow_start_xvfb";
    // A MIDI layer here, for the ids the copies will give the test's ports: its catalogue is taken
    // at the test's first look, once those ports are there, as the copies take theirs.
    midi_test::UseFreshMidiLayer();
    char dir[] = "/tmp/wirrow-two-copies-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    m_dir = dir;
  }
  void TearDown() override {
    if (DIR* d = opendir(m_dir.c_str())) {
      while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') std::remove((m_dir + "/" + e->d_name).c_str());
      closedir(d);
    }
    rmdir(m_dir.c_str());
  }
  // The presets of one cable between two copies, in m_dir: forward.preset, a forwarding cable in
  // server mode reading input `keysId`, and receive.preset, a receiving cable in client mode
  // playing on output `synthId`, both on `port`.
  void WriteCablePresets(int keysId, int synthId, int port) const {
    WriteFile(m_dir + "/forward.preset",
              "Server\r\nlocalhost " + std::to_string(port) + " IN " + std::to_string(keysId) + "\r\n");
    WriteFile(m_dir + "/receive.preset",
              "Client\r\n127.0.0.1 " + std::to_string(port) + " OUT " + std::to_string(synthId) + "\r\n");
  }
  probe::XrunCounter xruns;
  std::string m_dir;
};

}  // namespace copies
