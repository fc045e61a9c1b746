// CableReleaseTest.cpp
// Notes never hang: a receiving end lets go of what it played however it stops, and a forwarding
// end whose peer lags never loses a release. Over loopback TCP, between real JACK ports.
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "JoinedCable.h"

using namespace std::chrono_literals;
using namespace cable;

// ---------------------------------------------------------------------------------------------
// declarations
// ---------------------------------------------------------------------------------------------

namespace {

const int kTries = 5;

Bytes Cat(const std::vector<Bytes>& parts);
// Hands a short message to the forwarding end as the MIDI layer's delivery thread does.
void Deliver(MidiThreadForward* thread, uint32_t packed);
constexpr uint32_t Msg(uint32_t status, uint32_t data1, uint32_t data2) { return status | data1 << 8 | data2 << 16; }
// Reads from `fd` until what was read ends with `tail` or the deadline passes.
bool ReadUntilTail(int fd, std::string& data, const std::string& tail, std::chrono::milliseconds limit);
// Walks a stream of short messages as a synth would hear it. Empty when every message is whole
// (a status byte, then as many data bytes as it takes), every note-off and pedal-off follows its
// note-on or press, and nothing is left held at the end; otherwise what is wrong first.
std::string NothingCutNorLeftHeld(const std::string& stream);

class CableRelease : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(xruns.Ok()) << "needs a JACK server: source scripts/services.sh; wirrow_start_jack 1024";
    // Its catalogue is taken at the test's first look, once the test's own ports are there.
    midi_test::UseFreshMidiLayer();
  }
  probe::XrunCounter xruns;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// implementation
// ---------------------------------------------------------------------------------------------

namespace {

Bytes Cat(const std::vector<Bytes>& parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

void Deliver(MidiThreadForward* thread, uint32_t packed) {
  ForwardMidiInProc(nullptr, MIM_DATA, reinterpret_cast<DWORD_PTR>(thread), packed, 0);
}

bool ReadUntilTail(int fd, std::string& data, const std::string& tail, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buffer[4096];
  auto done = [&] { return data.size() >= tail.size() && data.compare(data.size() - tail.size(), tail.size(), tail) == 0; };
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) != 1) continue;
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    data.append(buffer, static_cast<size_t>(n));
  }
  return true;
}

std::string NothingCutNorLeftHeld(const std::string& stream) {
  std::map<int, int> notes;    // channel * 128 + key -> times struck and not let go
  std::map<int, bool> pedals;  // channel * 128 + controller -> pressed
  for (size_t at = 0; at < stream.size();) {
    const int status = static_cast<unsigned char>(stream[at]);
    if (status < 0x80) return "a data byte where a status byte is due at " + std::to_string(at);
    const size_t length = (status & 0xF0) == 0xC0 || (status & 0xF0) == 0xD0 ? 2 : 3;
    if (at + length > stream.size()) return "the last message is cut at " + std::to_string(at);
    for (size_t i = 1; i < length; ++i)
      if (static_cast<unsigned char>(stream[at + i]) >= 0x80) return "a message cut in two at " + std::to_string(at);
    const int slot = (status & 0x0F) * 128 + stream[at + 1];
    const int value = length == 3 ? stream[at + 2] : 0;
    const int kind = status & 0xF0;
    if (kind == 0x90 && value > 0) {
      ++notes[slot];
    } else if (kind == 0x80 || kind == 0x90) {
      if (notes[slot]-- == 0) return "a note-off with no note-on before it at " + std::to_string(at);
    } else if (kind == 0xB0) {
      if (value > 0) pedals[slot] = true;
      else if (!pedals[slot]) return "a pedal-off with no press before it at " + std::to_string(at);
      else pedals[slot] = false;
    }
    at += length;
  }
  for (const auto& n : notes)
    if (n.second != 0) return "channel " + std::to_string(n.first / 128) + " key " + std::to_string(n.first % 128) + " is left held";
  for (const auto& p : pedals)
    if (p.second) return "controller " + std::to_string(p.first % 128) + " is left held";
  return std::string();
}

}  // namespace

// The test plays the forwarding side's bytes straight into the connection of a receiving end
// (server mode) on the synth; the cable then stops in each of the ways it can.
TEST_F(CableRelease, AReceivingEndLetsGoOfExactlyWhatItLeftHeldHoweverItStops) {
  probe::Sink synth("synth");
  ASSERT_TRUE(synth.Ok());
  const int out = OutId(synth.FullName());

  const Bytes identity = {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7};
  // A chord on channel 1 with one key let go by a zero-velocity note-on, the sustain pedal down,
  // a note on channel 2, and between them a system-exclusive message, a program change, a pitch
  // bend, and a pedal pressed and let go on channel 2: none of those hold anything.
  const std::vector<Bytes> holding = {
      {0x90, 0x3C, 0x64}, {0x90, 0x40, 0x64}, identity, {0x90, 0x43, 0x64}, {0xB0, 0x40, 0x7F},
      {0xC0, 0x05},       {0xE0, 0x00, 0x40}, {0x91, 0x48, 0x50}, {0x90, 0x40, 0x00},
      {0xB1, 0x40, 0x7F}, identity,           {0xB1, 0x40, 0x00},
  };
  const std::vector<Bytes> holdingReleased = {
      {0x80, 0x3C, 0x40}, {0x80, 0x43, 0x40}, {0xB0, 0x40, 0x00}, {0x81, 0x48, 0x40}};
  // Everything played is let go of before the cable stops.
  const std::vector<Bytes> quiet = {
      {0x90, 0x3C, 0x64}, {0xB0, 0x40, 0x7F}, identity, {0x80, 0x3C, 0x00}, {0xB0, 0x40, 0x00}};

  enum class Ending { PeerCloses, PeerResets, UserDisconnects };
  const std::string released = "Released 3 held notes and 1 pedal";
  const Lines exitLines = {"Server receiving thread shutting down", "Goodbye....\n"};
  struct Case {
    const char* what;
    Ending ending;
    std::vector<Bytes> stream;
    std::vector<Bytes> releases;
    Lines last;   // the page's last lines
  };
  const Case cases[] = {
      {"the peer closes", Ending::PeerCloses, holding, holdingReleased, Join({kShuttingDown, released}, exitLines)},
      // A reset is a read error: no shutdown line, and the release all the same.
      {"the peer resets the connection", Ending::PeerResets, holding, holdingReleased,
       Join({SysexLine(identity), released}, exitLines)},
      {"the user disconnects", Ending::UserDisconnects, holding, holdingReleased,
       Join({kShuttingDown, released}, exitLines)},
      {"nothing is held when the peer closes: no message, no line", Ending::PeerCloses, quiet, {},
       Join({SysexLine(identity), kShuttingDown}, exitLines)},
      {"nothing is held when the user disconnects: no message, no line", Ending::UserDisconnects, quiet, {},
       Join({SysexLine(identity), kShuttingDown}, exitLines)},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Bytes> expected = c.stream;
    expected.insert(expected.end(), c.releases.begin(), c.releases.end());
    std::vector<Bytes> got;
    Lines lines;
    ASSERT_TRUE(probe::RunUntilDelivered(xruns, kTries, [&] {
      synth.Clear();
      const int port = loopback::FreePort();
      TestCable<MidiThreadReceive> receive(CableSettings{true, "", port, 0, out, true});
      ASSERT_TRUE(receive.page.WaitForLine(kListening));
      loopback::Socket peer = loopback::Connect(port);
      ASSERT_TRUE(peer.valid());
      ASSERT_TRUE(receive.page.WaitForLine(kReceiveConnected));
      ASSERT_TRUE(synth.WaitConnected(5s));
      const Bytes bytes = Cat(c.stream);
      ASSERT_EQ(send(peer.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
      // Everything is played before the cable stops (a missed JACK cycle aside, which repeats the run).
      synth.WaitForMessages(c.stream.size(), 10s);
      switch (c.ending) {
        case Ending::PeerCloses:
          peer.Close();
          break;
        case Ending::PeerResets: {
          const linger reset{1, 0};
          setsockopt(peer.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
          peer.Close();
          break;
        }
        case Ending::UserDisconnects:
          EXPECT_TRUE(DisconnectReturns(receive.thread));
          // The cable half-closes after letting go of its port; the peer answers with its close.
          EXPECT_TRUE(loopback::ReadUntilClosed(peer.fd()));
          peer.Close();
          break;
      }
      ASSERT_TRUE(receive.End());
      // The port is closed once the exit event has come, after what it played went out; two more
      // JACK cycles and anything still on its way would have arrived.
      xruns.Settle();
      got = synth.Messages();
      lines = receive.page.Lines();
    }, [&] { return probe::CheckDelivery(got, expected); }));
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(probe::Hex(got[i]), probe::Hex(expected[i])) << i;
    ASSERT_GE(lines.size(), c.last.size());
    EXPECT_EQ(Lines(lines.end() - static_cast<long>(c.last.size()), lines.end()), c.last);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("Released", 0) == 0; }),
              c.releases.empty() ? 0 : 1);
  }
}

TEST_F(CableRelease, APeerThatStopsReadingGetsEveryReleaseOfWhatWentOutAndNoMessageCut) {
  probe::Source keys("keys");
  ASSERT_TRUE(keys.Ok());
  const int port = loopback::FreePort();
  TestCable<MidiThreadForward> forward(CableSettings{true, "", port, InId(keys.FullName()), 0, true});
  ASSERT_TRUE(forward.page.WaitForLine(kListening));
  // A small window and small segments: the connection fills up soon once the peer stops reading.
  loopback::Socket peer = loopback::ConnectSmall(port);
  ASSERT_TRUE(peer.valid());
  ASSERT_TRUE(forward.page.WaitForLine(kForwardConnected));
  MidiThreadForward* thread = forward.thread;

  // A chord with the sustain pedal down goes out while the peer still has room.
  const uint32_t chord[] = {Msg(0x90, 60, 100), Msg(0x90, 64, 100), Msg(0x90, 67, 100), Msg(0xB0, 64, 127)};
  for (uint32_t m : chord) Deliver(thread, m);

  // Short notes on the other channels, each let go at once; the peer reads nothing meanwhile.
  int pairs = 0;
  auto playPairs = [&](int count) {
    for (int i = 0; i < count; ++i, ++pairs) {
      const uint32_t channel = 1 + pairs / 128 % 15;
      const uint32_t key = pairs % 128;
      Deliver(thread, Msg(0x90 | channel, key, 90));
      Deliver(thread, Msg(0x80 | channel, key, 0));
    }
  };
  const auto started = std::chrono::steady_clock::now();
  while (thread->DroppedUnits() == 0 && pairs < 1000000) playPairs(1);
  ASSERT_GT(thread->DroppedUnits(), 0u) << "the queue never filled up";
  // The system's buffers may still take a little more for a while; once they take nothing, the
  // queue is filled up again, and nothing leaves it until the peer reads.
  EXPECT_TRUE(loopback::WaitForSteadySendQueue(port, 20s)) << "the connection never filled up";
  const uint64_t before = thread->DroppedUnits();
  while (thread->DroppedUnits() == before && pairs < 1000000) playPairs(1);
  // The chord is let go of while the queue is full: those releases are owed, not dropped.
  for (uint32_t m : {Msg(0x80, 60, 0), Msg(0x90, 64, 0), Msg(0x80, 67, 0), Msg(0xB0, 64, 0)}) Deliver(thread, m);
  // Playing goes on while the peer still reads nothing, until the page has said three times that
  // messages were dropped, which takes two seconds at least: it says so once a second at most.
  // Faster than the system's send buffer grows, so the queue keeps filling up.
  const std::string dropped = "Dropped ";
  while (!forward.page.WaitForLinesStartingWith(dropped, 3, 20ms)) {
    playPairs(200);
    ASSERT_LT(std::chrono::steady_clock::now() - started, 30s) << "the drops were not reported";
  }
  EXPECT_GE(std::chrono::steady_clock::now() - started, 2s);

  // The peer reads again: what was queued and the owed releases come, then a last note played
  // once the queue is empty, which goes straight out.
  std::string stream;
  const std::string marker = "\x9F\x7F\x01\x8F\x7F";
  auto reader = std::async(std::launch::async, [&] { return ReadUntilTail(peer.fd(), stream, marker + '\0', 20s); });
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (thread->QueuedBytes() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);   // a look every few milliseconds until the deadline
  EXPECT_EQ(thread->QueuedBytes(), 0u);
  Deliver(thread, Msg(0x9F, 0x7F, 0x01));
  Deliver(thread, Msg(0x8F, 0x7F, 0x00));
  ASSERT_TRUE(reader.get()) << "the last note never came";

  EXPECT_EQ(NothingCutNorLeftHeld(stream), "");
  // The chord's releases are there, each after its note-on.
  const std::string releases[] = {"\x80\x3C\x40", "\x80\x40\x40", "\x80\x43\x40", std::string("\xB0\x40\x00", 3)};
  for (const std::string& release : releases)
    EXPECT_NE(stream.find(release), std::string::npos) << probe::Hex(Bytes(release.begin(), release.end()));

  // Nothing is lost without being counted: every message of the pairs played either came or is
  // among the drops (the chord and its releases, on channel 1, are never dropped; the marker, the
  // stream's last six bytes, is no pair).
  const uint64_t droppedUnits = thread->DroppedUnits();
  uint64_t pairMessages = 0;
  for (size_t i = 0; i + 2 < stream.size() - (marker.size() + 1);) {
    const uint8_t status = static_cast<uint8_t>(stream[i]);
    const size_t length = (status & 0xF0) == 0xC0 || (status & 0xF0) == 0xD0 ? 2 : 3;
    const bool note = (status & 0xE0) == 0x80;   // note-on or note-off
    if (note && (status & 0x0F) != 0) ++pairMessages;
    i += length;
  }
  EXPECT_EQ(2 * static_cast<uint64_t>(pairs), pairMessages + droppedUnits)
      << pairs << " pairs played, " << pairMessages << " of their messages came, " << droppedUnits << " dropped";
  EXPECT_TRUE(DisconnectReturns(thread));
  EXPECT_TRUE(loopback::ReadUntilClosed(peer.fd()));
  ASSERT_TRUE(forward.End());
  // Every drop is told, in lines that add up to the count.
  uint64_t told = 0;
  for (const std::string& line : forward.page.Lines()) {
    unsigned long long n = 0;
    char rest[64] = {};
    if (std::sscanf(line.c_str(), "Dropped %llu message%63[^\n]", &n, rest) == 2) {
      told += n;
      EXPECT_TRUE(std::string(rest) == "s: the connection is too slow" || std::string(rest) == ": the connection is too slow")
          << line;
    }
  }
  EXPECT_EQ(told, droppedUnits);
}
