// CableSilenceTest.cpp
// Cables whose peer falls silent (no close, no reset: a power cut, a dropped Wi-Fi), in a network
// namespace of the test's own where the peer's address is taken away.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "JoinedCable.h"
#include "NetNamespace.h"

using namespace std::chrono_literals;
using namespace cable;
using loopback::Socket;

// ---------------------------------------------------------------------------------------------
// declarations
// ---------------------------------------------------------------------------------------------

namespace {

const int kTries = 5;
// The peer's address, which it loses when it vanishes.
const char* const kPeer = "10.200.0.3";
const std::string kSilent = "No answer from the other end for 8 s";
// Within this of the last word from the peer, a cable must have noticed that it went silent.
constexpr auto kNoticeBound = 10s;
const MidiThread::RetryTiming kRetry{500ms, 500ms, 5000ms};

// What the peer does to the connection: falls silent (every packet dropped from now on), or
// closes it, as the reference for everything but the line that says why.
enum class Loss { Silence, Close };

std::string Text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }
// Listens on `address` at a port the kernel picks.
Socket ListenOn(const char* address);

class CableSilence : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(xruns.Ok()) << "needs a JACK server: source scripts/services.sh; wirrow_start_jack 1024";
    WIRROW_SKIP_WITHOUT_NAMESPACE(ns);
    ASSERT_TRUE(ns.AddLoopbackAddress("10.200.0.2/32"));
    ASSERT_TRUE(ns.AddLoopbackAddress(std::string(kPeer) + "/32"));
  }
  // The peer's computer vanishes: what the cable sends it is dropped on arrival, without a reply,
  // and nothing comes from it. The cable's own packets still leave (a queue that drops them would
  // tell the sender, which then takes it for congestion and waits on).
  void FallSilent() {
    ASSERT_TRUE(ns.RemoveLoopbackAddress(std::string(kPeer) + "/32")) << "needs ip (iproute2)";
    silent = true;
  }
  void SpeakAgain() {
    if (silent) {
      ASSERT_TRUE(ns.AddLoopbackAddress(std::string(kPeer) + "/32"));
    }
    silent = false;
  }

  probe::XrunCounter xruns;
  NetNamespace ns;
  bool silent = false;   // the peer's address is gone
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// implementation
// ---------------------------------------------------------------------------------------------

namespace {

Socket ListenOn(const char* address) {
  Socket s(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, address, &a.sin_addr);
  if (bind(s.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s.fd(), 4) != 0) s.Close();
  return s;
}


}  // namespace

// A receiving cable only reads: without a watch of its own it would never learn that its peer
// vanished, and the chord, the pedal and the bend it played would sound for ever.
TEST_F(CableSilence, AReceivingClientWhosePeerFallsSilentLetsGoWithinTheBoundAsOnAClose) {
  probe::Sink synth("synth");
  ASSERT_TRUE(synth.Ok());
  midi_test::UseFreshMidiLayer();
  const int out = OutId(synth.FullName());
  const std::vector<Bytes> played = {
      {0x90, 0x3C, 0x40}, {0x90, 0x40, 0x40}, {0xB0, 0x40, 0x7F}, {0xE0, 0x00, 0x50}, {0xB0, 0x01, 0x20}};
  // The chord and the pedal released, then the bend centred and the modulation put back.
  const std::vector<Bytes> released = {
      {0x80, 0x3C, 0x40}, {0x80, 0x40, 0x40}, {0xB0, 0x40, 0x00}, {0xE0, 0x00, 0x40}, {0xB0, 0x01, 0x00}};
  std::vector<Bytes> expected = played;
  expected.insert(expected.end(), released.begin(), released.end());
  const std::string releasedLine = "Released 2 held notes and 1 pedal";
  const std::string started = "MIDI output port #" + std::to_string(out) + " started";

  struct Case {
    const char* what;
    Loss loss;
    bool reconnect;
    Lines lines;   // the first lines of the cable
  };
  const Case cases[] = {
      {"silence, reconnect off", Loss::Silence, false,
       Join({kSetUp, started, kReceiveConnected, kSilent, kShuttingDown, releasedLine}, kReceiveExit)},
      {"a close, reconnect off", Loss::Close, false,
       Join({kSetUp, started, kReceiveConnected, kShuttingDown, releasedLine}, kReceiveExit)},
      {"silence, reconnect on", Loss::Silence, true,
       {kSetUp, started, kReceiveConnected, kSilent, releasedLine, "Connection lost; trying again in 0.5 s"}},
      {"a close, reconnect on", Loss::Close, true,
       {kSetUp, started, kReceiveConnected, releasedLine, "Connection lost; trying again in 0.5 s"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Bytes> got;
    Lines lines;
    ASSERT_TRUE(probe::RunUntilDelivered(xruns, kTries, [&] {
      synth.Clear();
      SpeakAgain();
      Socket listener;
      std::unique_ptr<TestCable<MidiThreadReceive>> receive;
      {
        NetNamespace::Inside inside(ns);
        ASSERT_TRUE(inside.Ok());
        listener = ListenOn(kPeer);
        CableSettings settings{false, kPeer, loopback::PortOf(listener.fd()), 0, out, true};
        settings.reconnect = c.reconnect;
        settings.retry = kRetry;
        receive = std::make_unique<TestCable<MidiThreadReceive>>(settings);
      }
      Socket peer = loopback::Accept(listener);
      ASSERT_TRUE(peer.valid());
      listener.Close();   // a try to connect again finds nobody
      ASSERT_TRUE(receive->page.WaitForLine(kReceiveConnected));
      ASSERT_TRUE(synth.WaitConnected(5s));
      std::string bytes;
      for (const Bytes& m : played) bytes += Text(m);
      ASSERT_EQ(send(peer.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
      ASSERT_EQ(synth.WaitForMessages(played.size(), 10s).size(), played.size());

      const auto lost = std::chrono::steady_clock::now();
      if (c.loss == Loss::Silence) {
        FallSilent();
      } else {
        peer.Close();
      }
      EXPECT_TRUE(receive->page.WaitForLine(releasedLine, 20s));
      if (c.loss == Loss::Silence) {
        EXPECT_LE(std::chrono::steady_clock::now() - lost, kNoticeBound);
      }
      got = synth.WaitForMessages(expected.size(), 5s);
      if (c.reconnect) {
        ASSERT_TRUE(receive->page.WaitForLine(c.lines.back()));
        EXPECT_TRUE(DisconnectReturns(receive->thread));
      }
      ASSERT_TRUE(receive->End());
      lines = receive->page.Lines();
      SpeakAgain();
    }, [&] { return probe::CheckDelivery(got, expected); }));
    EXPECT_EQ(got, expected);
    ASSERT_GE(lines.size(), c.lines.size());
    EXPECT_EQ(Lines(lines.begin(), lines.begin() + c.lines.size()), c.lines);
    if (!c.reconnect) {
      EXPECT_EQ(lines.size(), c.lines.size());
    }
  }
}

// A forwarding server whose peer fell silent must neither hold its connection while the system
// retries for a quarter of an hour nor keep its port from the next peer; the next peer gets the
// player's set-up first, and no note.
TEST_F(CableSilence, AForwardingServerWhosePeerFallsSilentLetsGoWithinTheBoundAndServesTheNextPeer) {
  probe::Source keys("keys");
  ASSERT_TRUE(keys.Ok());
  midi_test::UseFreshMidiLayer();
  const int in = InId(keys.FullName());
  const std::vector<Bytes> setUp = {{0xC0, 0x05}, {0xB0, 0x40, 0x7F}, {0xE0, 0x00, 0x50}, {0x90, 0x3C, 0x40}};
  const Bytes lateNote = {0x90, 0x3E, 0x40};   // played into the dead connection
  // What a new peer is sent first: the program, the bend, then the pedal; no note.
  const std::vector<Bytes> replay = {{0xC0, 0x05}, {0xE0, 0x00, 0x50}, {0xB0, 0x40, 0x7F}};
  std::string replayBytes;
  for (const Bytes& m : replay) replayBytes += Text(m);
  const Bytes nextNote = {0x90, 0x41, 0x40};

  struct Case {
    const char* what;
    Loss loss;
    bool reconnect;
    Lines tail;   // the lines after the cable's first "connected"
  };
  const Case cases[] = {
      {"silence, reconnect off", Loss::Silence, false, Join({kSilent, kConnectionLost}, kForwardExit)},
      {"a close, reconnect off", Loss::Close, false, Join({kConnectionLost}, kForwardExit)},
      {"silence, reconnect on", Loss::Silence, true,
       {kSilent, "Connection lost; listening again", kSetUp, kListening}},
      {"a close, reconnect on", Loss::Close, true, {"Connection lost; listening again", kSetUp, kListening}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string first, next;
    Lines lines;
    std::vector<Bytes> expectFirst = setUp, expectNext;
    ASSERT_TRUE(probe::RunUntilDelivered(xruns, kTries, [&] {
      SpeakAgain();
      const int port = loopback::FreePort();
      std::unique_ptr<TestCable<MidiThreadForward>> forward;
      Socket peer;
      {
        NetNamespace::Inside inside(ns);
        ASSERT_TRUE(inside.Ok());
        CableSettings settings{true, "", port, in, 0, true};
        settings.reconnect = c.reconnect;
        settings.retry = kRetry;
        forward = std::make_unique<TestCable<MidiThreadForward>>(settings);
        ASSERT_TRUE(forward->page.WaitForLine(kListening));
        peer = loopback::ConnectFrom(kPeer, "127.0.0.1", port);
      }
      ASSERT_TRUE(peer.valid());
      ASSERT_TRUE(forward->page.WaitForLine(kForwardConnected));
      ASSERT_TRUE(keys.WaitConnected(5s));
      for (const Bytes& m : setUp) keys.Play(m);
      size_t setUpSize = 0;
      for (const Bytes& m : setUp) setUpSize += m.size();
      first = ReadBytes(peer.fd(), setUpSize);

      const auto lost = std::chrono::steady_clock::now();
      if (c.loss == Loss::Silence) {
        FallSilent();
      } else {
        peer.Close();
      }
      // Data that is never acknowledged: the system's retransmissions must give up within the
      // bound too. (After a close the note would race the next peer's connection instead.)
      if (c.loss == Loss::Silence) keys.Play(lateNote);
      const std::string noticed = c.reconnect ? "Connection lost; listening again" : kConnectionLost;
      EXPECT_TRUE(forward->page.WaitForLine(noticed, 20s));
      if (c.loss == Loss::Silence) {
        EXPECT_LE(std::chrono::steady_clock::now() - lost, kNoticeBound);
      }
      if (c.reconnect) {
        // A peer from another address is served at once, and set up as the player left things.
        SpeakAgain();
        ASSERT_TRUE(forward->page.WaitForLineCount(kListening, 2));
        Socket other;
        {
          NetNamespace::Inside inside(ns);
          other = loopback::ConnectFrom("10.200.0.2", "127.0.0.1", port);
        }
        ASSERT_TRUE(other.valid());
        ASSERT_TRUE(forward->page.WaitForLineCount(kForwardConnected, 2));
        EXPECT_TRUE(forward->page.WaitForLineStartingWith("Accepted connection from 10.200.0.2 on port "));
        keys.Play(nextNote);
        next = ReadBytes(other.fd(), replayBytes.size() + nextNote.size());
        EXPECT_TRUE(DisconnectReturns(forward->thread));
      }
      ASSERT_TRUE(forward->End());
      lines = forward->page.Lines();
      SpeakAgain();
    }, [&] {
      if (!c.reconnect) return probe::CheckDelivery(first, setUp);
      std::string both = first + next;
      std::vector<Bytes> sent = setUp;
      sent.insert(sent.end(), replay.begin(), replay.end());
      sent.push_back(nextNote);
      return probe::CheckDelivery(both, sent);
    }));
    std::string setUpBytes;
    for (const Bytes& m : setUp) setUpBytes += Text(m);
    EXPECT_EQ(probe::Hex(Bytes(first.begin(), first.end())), probe::Hex(Bytes(setUpBytes.begin(), setUpBytes.end())));
    SCOPED_TRACE("first peer read " + probe::Hex(Bytes(first.begin(), first.end())) + ", next " +
                 probe::Hex(Bytes(next.begin(), next.end())));
    if (c.reconnect) {
      const std::string want = replayBytes + Text(nextNote);
      EXPECT_EQ(probe::Hex(Bytes(next.begin(), next.end())), probe::Hex(Bytes(want.begin(), want.end())))
          << "the next peer gets the program, the bend and the pedal first, and no note";
    }
    const auto connected = std::find(lines.begin(), lines.end(), kForwardConnected);
    ASSERT_NE(connected, lines.end());
    const Lines after(connected + 1, lines.end());
    ASSERT_GE(after.size(), c.tail.size());
    EXPECT_EQ(Lines(after.begin(), after.begin() + c.tail.size()), c.tail);
    if (!c.reconnect) {
      EXPECT_EQ(after.size(), c.tail.size());
    }
  }
}
