// CableEndsTest.cpp
// The forwarding and receiving ends joined over loopback TCP, between real JACK ports of the test.

#include <errno.h>
#include <jack/jack.h>
#include <poll.h>

#include <algorithm>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "JoinedCable.h"
#include "ProcessEntries.h"

using namespace std::chrono_literals;
using namespace cable;

namespace {

const int kTries = 5;

class CableEnds : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(xruns.Ok()) << "needs a JACK server: source scripts/services.sh; wirrow_start_jack 1024";
    // Its catalogue is taken at the test's first look, once the test's own ports are there.
    midi_test::UseFreshMidiLayer();
  }
  probe::XrunCounter xruns;
};

// A JACK client of the test that joins ports, as another program's patchbay would.
class Patchbay {
public:
  Patchbay() : m_client(jack_client_open("patchbay", JackNoStartServer, nullptr)) {}
  ~Patchbay() {
    if (m_client) jack_client_close(m_client);
  }
  bool Ok() const { return m_client != nullptr; }
  // The whole name of the one MIDI port whose name ends in `end`, or "" when there is not one.
  std::string Find(const std::string& end) const {
    const char** ports = jack_get_ports(m_client, (end + "$").c_str(), JACK_DEFAULT_MIDI_TYPE, 0);
    std::string found = ports && ports[0] && !ports[1] ? ports[0] : "";
    if (ports) jack_free(ports);
    return found;
  }
  bool Connect(const std::string& from, const std::string& to) {
    const int rc = jack_connect(m_client, from.c_str(), to.c_str());
    return rc == 0 || rc == EEXIST;
  }

private:
  jack_client_t* m_client;
};

}  // namespace

TEST_F(CableEnds, OwnPortsWaitUnconnectedForOtherProgramsAndCarryNotesBothWays) {
  probe::Source keys("keys");
  probe::Sink synth("synth");
  Patchbay bay;
  ASSERT_TRUE(keys.Ok() && synth.Ok() && bay.Ok());
  // What a page and a preset hold for the cable's own port; MIDI_OWN_PORT to the MIDI layer.
  const int kOwn = -1;
  ASSERT_EQ(static_cast<UINT>(kOwn), static_cast<UINT>(MIDI_OWN_PORT));
  const std::vector<Bytes> played = {{0x90, 0x3C, 0x40}, Sysex(600), {0x80, 0x3C, 0x00}};

  std::vector<Bytes> got;
  Lines forwardLines;
  bool keptWhileRunning = false;
  bool first = true;
  std::string in, out;
  ASSERT_TRUE(probe::RunUntilDelivered(xruns, kTries, [&] {
    synth.Clear();
    JoinedCable cable(kOwn, kOwn);
    ASSERT_TRUE(cable.Connected());
    // Registered under the cable's title and joined to nothing: the probe's ports wait alone (a
    // run repeated after a missed JACK cycle finds the ports as the last one left them).
    in = bay.Find(":Cable 7 in"), out = bay.Find(":Cable 7 out");
    ASSERT_FALSE(in.empty());
    ASSERT_FALSE(out.empty());
    if (first) {
      EXPECT_FALSE(keys.WaitConnected(0ms));
      EXPECT_FALSE(synth.WaitConnected(0ms));
    }
    first = false;
    // Another program joins them in its patchbay.
    ASSERT_TRUE(bay.Connect(keys.FullName(), in) && bay.Connect(out, synth.FullName()));
    ASSERT_TRUE(keys.WaitConnected(5s) && synth.WaitConnected(5s));
    for (const Bytes& m : played) keys.Play(m);
    got = synth.WaitForMessages(played.size(), 10s);
    // Those connections hold while the cable runs.
    keptWhileRunning = keys.WaitConnected(0ms) && synth.WaitConnected(0ms);
    EXPECT_TRUE(DisconnectReturns(cable.forward->thread));
    cable.End();
    forwardLines = cable.forward->page.Lines();
  }, [&] { return probe::CheckDelivery(got, played); }));
  EXPECT_EQ(played, got);
  EXPECT_TRUE(keptWhileRunning);
  EXPECT_EQ(1, std::count(forwardLines.begin(), forwardLines.end(), "MIDI input port #-1 started"));
  // What other programs joined to the cable's own ports outlives the cable: the same cable started
  // again has the same ports, joined as they were, and notes cross with no patchbay's help.
  EXPECT_TRUE(keys.WaitConnected(0ms) && synth.WaitConnected(0ms));
  const uint64_t inId = probe::PortId(in), outId = probe::PortId(out);
  JoinedCable again(kOwn, kOwn);
  ASSERT_TRUE(again.Connected());
  EXPECT_EQ(bay.Find(":Cable 7 in"), in);
  EXPECT_EQ(bay.Find(":Cable 7 out"), out);
  EXPECT_EQ(probe::PortId(in), inId);
  EXPECT_EQ(probe::PortId(out), outId);
  EXPECT_EQ(probe::Connections(in), std::vector<std::string>{keys.FullName()});
  EXPECT_EQ(probe::Connections(out), std::vector<std::string>{synth.FullName()});
  synth.Clear();
  const Bytes note = {0x90, 0x3C, 0x40};
  EXPECT_TRUE(probe::MarkerCrosses([&] { keys.Play(note); }, synth, note, 10s, 1s));
  EXPECT_TRUE(DisconnectReturns(again.forward->thread));
  again.End();
}

TEST_F(CableEnds, MessagesCrossAsTheyArePlayedAndAUserDisconnectEndsBothSides) {
  probe::Source keys("keys");
  probe::Sink synth("synth");
  ASSERT_TRUE(keys.Ok() && synth.Ok());
  const int in = InId(keys.FullName());
  const int out = OutId(synth.FullName());

  const Bytes identity = {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7};
  const Bytes dump = Sysex(3000);
  const std::vector<Bytes> played = {
      {0x90, 0x3C, 0x40}, {0xF8}, {0xC5, 0x07}, {0xE0, 0x00, 0x40}, identity,
      {0xF8},             dump,   {0xF2, 0x10, 0x20}, {0x80, 0x3C, 0x00},
  };
  // Clock and song position are not carried.
  const std::vector<Bytes> expected = {
      {0x90, 0x3C, 0x40}, {0xC5, 0x07}, {0xE0, 0x00, 0x40}, identity, dump, {0x80, 0x3C, 0x00},
  };

  std::vector<Bytes> got;
  Lines forwardLines, receiveLines;
  ASSERT_TRUE(probe::RunUntilDelivered(xruns, kTries, [&] {
    synth.Clear();
    JoinedCable cable(in, out);
    ASSERT_TRUE(cable.Connected());
    ASSERT_TRUE(keys.WaitConnected(5s) && synth.WaitConnected(5s));
    for (const Bytes& m : played) keys.Play(m);
    got = synth.WaitForMessages(expected.size(), 10s);
    // The user stops the forwarding end: its port goes, then its half-closed connection is
    // drained until the receiving end, seeing the peer gone, closes too.
    EXPECT_TRUE(DisconnectReturns(cable.forward->thread));
    cable.End();
    forwardLines = cable.forward->page.Lines();
    receiveLines = cable.receive->page.Lines();
  }, [&] { return probe::CheckDelivery(got, expected); }));

  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i)
    EXPECT_EQ(probe::Hex(got[i]), probe::Hex(expected[i])) << i;

  ASSERT_GE(forwardLines.size(), 3u);
  EXPECT_EQ(forwardLines[2].rfind("Accepted connection from 127.0.0.1 on port ", 0), 0u) << forwardLines[2];
  forwardLines.erase(forwardLines.begin() + 2);
  EXPECT_EQ(forwardLines, Join({kSetUp, kListening, "MIDI input port #" + std::to_string(in) + " started",
                                kForwardConnected, kShuttingDown},
                               kForwardExit));
  EXPECT_EQ(receiveLines, Join({kSetUp, "MIDI output port #" + std::to_string(out) + " started",
                                kReceiveConnected, SysexLine(identity), SysexLine(dump), kShuttingDown},
                               kReceiveExit));
  EXPECT_EQ(SysexLine(identity), "-16 126 127 9 1 -9 ");
}

TEST_F(CableEnds, TheFiguresCountEveryMessageAndByteEachEndMovedAndTheStatesItPassed) {
  probe::Source keys("keys");
  probe::Sink synth("synth");
  const int in = InId(keys.FullName());
  const int out = OutId(synth.FullName());
  const std::vector<Bytes> played = {{0x90, 0x3C, 0x40}, {0xF8}, {0xC5, 0x07}, {0xE0, 0x00, 0x40},
                                     Sysex(3000),        {0xF8}, {0x80, 0x3C, 0x00}};
  // The clock is not carried, so neither end counts it.
  const std::vector<Bytes> expected = {{0x90, 0x3C, 0x40}, {0xC5, 0x07}, {0xE0, 0x00, 0x40}, Sysex(3000),
                                       {0x80, 0x3C, 0x00}};
  const uint64_t kBytes = 3 + 2 + 3 + 3000 + 3;

  using State = MidiThread::CableState;
  std::vector<Bytes> got;
  MidiThread::CableFigures forward, receive, forwardUp, receiveUp;
  int port = 0, forwardNotices = 0, receiveNotices = 0;
  ASSERT_TRUE(probe::RunUntilDelivered(xruns, kTries, [&] {
    synth.Clear();
    JoinedCable cable(in, out);
    port = cable.port;
    ASSERT_TRUE(cable.Connected());
    forwardUp = cable.forward->thread->Figures();
    receiveUp = cable.receive->thread->Figures();
    ASSERT_TRUE(keys.WaitConnected(5s) && synth.WaitConnected(5s));
    for (const Bytes& m : played) keys.Play(m);
    got = synth.WaitForMessages(expected.size(), 10s);
    EXPECT_TRUE(DisconnectReturns(cable.forward->thread));
    // Read once both threads are done, before the page would delete them: the final figures.
    EXPECT_TRUE(cable.forward->page.WaitForExit() && cable.receive->page.WaitForExit());
    forward = cable.forward->thread->Figures();
    receive = cable.receive->thread->Figures();
    forwardNotices = cable.forward->page.activityNotices;
    receiveNotices = cable.receive->page.activityNotices;
    cable.End();
  }, [&] { return probe::CheckDelivery(got, expected); }));

  EXPECT_EQ(forwardUp.state, State::Connected);
  EXPECT_EQ(receiveUp.state, State::Connected);
  EXPECT_EQ(receiveUp.peer.Text(), "127.0.0.1");
  EXPECT_EQ(receiveUp.peer.Port(), port);
  EXPECT_EQ(forwardUp.peer.Text(), "127.0.0.1");
  EXPECT_GT(forwardUp.connectedSinceMs, 0);
  EXPECT_EQ(forwardUp.messages, 0u);

  EXPECT_TRUE(forward.forwarding);
  EXPECT_FALSE(receive.forwarding);
  for (const auto* f : {&forward, &receive}) {
    EXPECT_EQ(f->state, State::Idle);
    EXPECT_EQ(f->messages, expected.size());
    EXPECT_EQ(f->bytes, kBytes);
    EXPECT_EQ(f->dropped, 0u);
    EXPECT_GE(f->lastMessageMs, forwardUp.connectedSinceMs);
  }
  // Every change told the page, but never once per message unless the page had cleared the flag:
  // a page that never clears it hears once only.
  EXPECT_EQ(forwardNotices, 1);
  EXPECT_EQ(receiveNotices, 1);
}

TEST_F(CableEnds, WhenTheReceivingEndDisconnectsTheForwardingEndReportsTheConnectionLost) {
  probe::Source keys("keys");
  probe::Sink synth("synth");
  JoinedCable cable(InId(keys.FullName()), OutId(synth.FullName()));
  ASSERT_TRUE(cable.Connected());
  EXPECT_TRUE(DisconnectReturns(cable.receive->thread));
  cable.End();
  const Lines forward = cable.forward->page.Lines();
  const Lines receive = cable.receive->page.Lines();
  ASSERT_GE(forward.size(), 3u);
  EXPECT_EQ(Lines(forward.end() - 3, forward.end()), Join({kConnectionLost}, kForwardExit));
  EXPECT_EQ(Lines(receive.end() - 3, receive.end()), Join({kShuttingDown}, kReceiveExit));
}

// The synth's port goes while the cable plays into it: the receiving end says so once, with the
// MIDI service's text, rather than at every message or never.
TEST_F(CableEnds, AReceivingEndWhoseOutputPortVanishesSaysSoOnce) {
  probe::Sink synth("synth");
  ASSERT_TRUE(synth.Ok());
  midi_test::UseFreshMidiLayer();
  loopback::Socket listener = loopback::Listen();
  TestCable<MidiThreadReceive> cable(
      CableSettings{false, "127.0.0.1", loopback::PortOf(listener.fd()), 0, OutId(synth.FullName())});
  loopback::Socket peer = loopback::Accept(listener);
  ASSERT_TRUE(peer.valid());
  ASSERT_TRUE(cable.page.WaitForLine(kReceiveConnected));
  ASSERT_TRUE(synth.WaitConnected(5s));
  const std::string gone = "The MIDI port is not available. (the port " + synth.FullName() + " is gone)";
  synth.Remove();
  // The cable learns of the port's going from the server's notice: notes are played until it has.
  const unsigned char note[] = {0x90, 0x3C, 0x40};
  for (int i = 0; i < 100 && cable.page.LinesStartingWith(gone).empty(); ++i) {
    ASSERT_EQ(send(peer.fd(), note, sizeof note, MSG_NOSIGNAL), 3);
    cable.page.WaitForLine(gone, 50ms);
  }
  ASSERT_EQ(cable.page.LinesStartingWith(gone).size(), 1u);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(send(peer.fd(), note, sizeof note, MSG_NOSIGNAL), 3);
  EXPECT_TRUE(DisconnectReturns(cable.thread));
  peer.Close();
  EXPECT_TRUE(cable.End());
  // Neither the later notes nor the release at the stop said it again.
  EXPECT_EQ(cable.page.LinesStartingWith(gone).size(), 1u);
}

// The player's port goes while the cable forwards from it: the forwarding end says so once.
TEST_F(CableEnds, AForwardingEndWhoseInputPortVanishesSaysSoOnce) {
  auto keys = std::make_unique<probe::Source>("keys");
  ASSERT_TRUE(keys->Ok());
  midi_test::UseFreshMidiLayer();
  loopback::Socket listener = loopback::Listen();
  TestCable<MidiThreadForward> cable(
      CableSettings{false, "127.0.0.1", loopback::PortOf(listener.fd()), InId(keys->FullName()), 0});
  loopback::Socket peer = loopback::Accept(listener);
  ASSERT_TRUE(peer.valid());
  ASSERT_TRUE(cable.page.WaitForLine(kForwardConnected));
  ASSERT_TRUE(keys->WaitConnected(5s));
  const std::string gone = "The MIDI port is not available. (the port " + keys->FullName() + " is gone)";
  keys->Remove();
  // An idle cable looks at its port at least every 5 s; a byte from the peer makes it look at once.
  for (int i = 0; i < 40 && cable.page.LinesStartingWith(gone).empty(); ++i) {
    ASSERT_EQ(send(peer.fd(), "x", 1, MSG_NOSIGNAL), 1);
    cable.page.WaitForLine(gone, 250ms);
  }
  ASSERT_EQ(cable.page.LinesStartingWith(gone).size(), 1u) << testing::PrintToString(cable.page.Lines());
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(send(peer.fd(), "x", 1, MSG_NOSIGNAL), 1);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(DisconnectReturns(cable.thread));
  peer.Close();
  EXPECT_TRUE(cable.End());
  EXPECT_EQ(cable.page.LinesStartingWith(gone).size(), 1u) << "said once";
}

TEST_F(CableEnds, APortThatCannotBeOpenedPostsTheServiceTextAndEndsBothSides) {
  probe::Source keys("keys");
  probe::Sink synth("synth");
  auto goneIn = std::make_unique<probe::Source>("unplugged keys");
  auto goneOut = std::make_unique<probe::Sink>("unplugged synth");
  const int in = InId(keys.FullName());
  const int out = OutId(synth.FullName());
  const int missingIn = InId(goneIn->FullName());
  const int missingOut = OutId(goneOut->FullName());
  goneIn.reset();
  goneOut.reset();

  // The service's own text for the failure, as the test meets it.
  char text[MAXERRORLENGTH] = {};
  HMIDIIN inHandle = nullptr;
  midiInGetErrorTextA(midiInOpen(&inHandle, missingIn, 0, 0, CALLBACK_NULL), text, sizeof text);
  const std::string inText = text;
  HMIDIOUT outHandle = nullptr;
  midiOutGetErrorTextA(midiOutOpen(&outHandle, missingOut, 0, 0, CALLBACK_NULL), text, sizeof text);
  const std::string outText = text;
  ASSERT_FALSE(inText.empty() || outText.empty());

  {
    SCOPED_TRACE("input port");
    JoinedCable cable(missingIn, out);
    cable.End();
    Lines forward = cable.forward->page.Lines();
    ASSERT_GE(forward.size(), 3u);
    forward.erase(forward.begin() + 2);   // the accepted line
    EXPECT_EQ(forward, Join({kSetUp, kListening, "Cannot open MIDI input port #" + std::to_string(missingIn),
                             inText},
                            kForwardExit));
    EXPECT_EQ(cable.receive->page.Lines(),
              Join({kSetUp, "MIDI output port #" + std::to_string(out) + " started", kReceiveConnected,
                    kShuttingDown},
                   kReceiveExit));
  }
  {
    SCOPED_TRACE("output port");
    JoinedCable cable(in, missingOut);
    cable.End();
    Lines forward = cable.forward->page.Lines();
    ASSERT_GE(forward.size(), 3u);
    forward.erase(forward.begin() + 2);
    EXPECT_EQ(forward, Join({kSetUp, kListening, "MIDI input port #" + std::to_string(in) + " started",
                             kForwardConnected, kConnectionLost},
                            kForwardExit));
    EXPECT_EQ(cable.receive->page.Lines(),
              Join({kSetUp, "Couldn't connect receiving end of MIDI virtual cable", outText,
                    "Unable to connect receiving end of MIDI virtual cable\n"},
                   kReceiveExit));
  }
}

TEST_F(CableEnds, ClockAndTransportCrossInOrderOnlyWhenTheForwardingEndCarriesThem) {
  probe::Source keys("keys");
  probe::Sink synth("synth");
  const int in = InId(keys.FullName());
  const int out = OutId(synth.FullName());
  // Two quarter notes of a 120 BPM clock, 24 clocks each, between start and stop, with a song
  // position, a song select, a time code quarter frame and a tune request ahead of it and a note
  // in the middle; active sensing and reset never cross.
  const Bytes note = {0x90, 0x3C, 0x40}, noteOff = {0x80, 0x3C, 0x00};
  const std::vector<Bytes> before = {{0xF2, 0x00, 0x00}, {0xF3, 0x05}, {0xF1, 0x21}, {0xF6}, {0xFE}, {0xFA}};
  const int kClocks = 48;
  const auto kClockInterval = std::chrono::microseconds(20833);   // 60 s / 120 / 24
  const struct {
    const char* what;
    bool carry;
  } cases[] = {{"carried: every byte but active sensing and reset, in order", true},
               {"not carried: the notes alone, as a cable always sent", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Bytes> expected;
    for (const Bytes& m : before)
      if (c.carry && m[0] != 0xFE) expected.push_back(m);
    for (int i = 0; i < kClocks; ++i) {
      if (i == kClocks / 2) expected.push_back(note);
      if (c.carry) expected.push_back({0xF8});
    }
    expected.push_back(noteOff);
    if (c.carry) expected.push_back({0xFC});
    uint64_t expectedBytes = 0;
    for (const Bytes& m : expected) expectedBytes += m.size();

    std::vector<Bytes> got;
    MidiThread::CableFigures whileRunning;
    ASSERT_TRUE(probe::RunUntilDelivered(xruns, kTries, [&] {
      synth.Clear();
      JoinedCable cable(in, out, true, true, c.carry);
      ASSERT_TRUE(cable.Connected());
      ASSERT_TRUE(keys.WaitConnected(5s) && synth.WaitConnected(5s));
      for (const Bytes& m : before) keys.Play(m);
      auto due = std::chrono::steady_clock::now();
      for (int i = 0; i < kClocks; ++i) {
        if (i == kClocks / 2) keys.Play(note);
        keys.Play({0xF8});
        due += kClockInterval;
        std::this_thread::sleep_until(due);
      }
      keys.Play(noteOff);
      keys.Play({0xFF});
      keys.Play({0xFC});
      got = synth.WaitForMessages(expected.size(), 10s);
      whileRunning = cable.receive->thread->Figures();
      EXPECT_TRUE(DisconnectReturns(cable.forward->thread));
      cable.End();
    }, [&] { return probe::CheckDelivery(got, expected); }));
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(probe::Hex(got[i]), probe::Hex(expected[i])) << i;
    // The receiving end counts the real-time and system common bytes it played, and shows the
    // tempo while the clock flows (read within a second of the last clock).
    EXPECT_EQ(whileRunning.messages, expected.size());
    EXPECT_EQ(whileRunning.bytes, expectedBytes);
    EXPECT_EQ(whileRunning.clock.running, c.carry);
    if (c.carry) {
      // JACK moves MIDI once a cycle (21 ms at 1024 frames), so the tempo is read over clocks
      // that arrive a cycle apart at most: near 120, not exactly.
      EXPECT_NEAR(whileRunning.clock.bpm, 120.0, 15.0);
      EXPECT_EQ(MidiClockText(whileRunning.clock).rfind("Clock 1", 0), 0u) << MidiClockText(whileRunning.clock);
    }
  }
}

TEST_F(CableEnds, WithSystemExclusiveOffAtEitherEndOnlyTheShortMessagesCross) {
  probe::Source keys("keys");
  probe::Sink synth("synth");
  const int in = InId(keys.FullName());
  const int out = OutId(synth.FullName());
  const struct {
    const char* what;
    bool forwardSysex;
    bool receiveSysex;
  } cases[] = {
      {"the forwarding end queues no buffer and sends no system-exclusive byte", false, true},
      {"the receiving end throws the system-exclusive bytes away", true, false},
  };
  const std::vector<Bytes> expected = {{0x90, 0x3C, 0x40}, {0x80, 0x3C, 0x00}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Bytes> got;
    Lines receiveLines;
    ASSERT_TRUE(probe::RunUntilDelivered(xruns, kTries, [&] {
      synth.Clear();
      JoinedCable cable(in, out, c.forwardSysex, c.receiveSysex);
      ASSERT_TRUE(cable.Connected());
      ASSERT_TRUE(keys.WaitConnected(5s) && synth.WaitConnected(5s));
      keys.Play(expected[0]);
      keys.Play(Sysex(9));
      keys.Play(Sysex(1500));
      keys.Play(expected[1]);
      got = synth.WaitForMessages(expected.size(), 10s);
      EXPECT_TRUE(DisconnectReturns(cable.forward->thread));
      cable.End();
      receiveLines = cable.receive->page.Lines();
    }, [&] { return probe::CheckDelivery(got, expected); }));
    EXPECT_EQ(got, expected);
    EXPECT_EQ(receiveLines,
              Join({kSetUp, "MIDI output port #" + std::to_string(out) + " started", kReceiveConnected,
                    kShuttingDown},
                   kReceiveExit));
  }
}

TEST_F(CableEnds, APeerThatStopsReadingCostsMessagesButNeitherHoldsUpTheCableNorCutsOneInTwo) {
  probe::Source keys("keys");
  // Far more than the connection holds, until the cable is dropping what comes.
  StalledPeer stalled(InId(keys.FullName()));
  const Bytes message = Sysex(1000);
  const size_t kMessages = 600;
  ASSERT_NO_FATAL_FAILURE(stalled.Fill(keys, xruns, message, kMessages));
  TestCable<MidiThreadForward>& forward = stalled.forward;
  // The user disconnects while the connection is full and the peer still reads nothing: the
  // port closes at once and the drain gives up on the peer.
  EXPECT_TRUE(DisconnectReturns(forward.thread));
  ASSERT_TRUE(forward.End());
  // What the connection held reaches the peer, then the end of the stream.
  std::string stream;
  EXPECT_TRUE(loopback::ReadUntilClosed(stalled.peer.fd(), &stream, 20s));

  // Whole messages, one after the other; only the last may stop short, where the cable stopped.
  const std::string whole(message.begin(), message.end());
  EXPECT_GT(stream.size(), 0u);
  EXPECT_LT(stream.size(), kMessages * message.size());
  size_t torn = 0;
  for (size_t at = 0; at < stream.size(); at += message.size())
    torn += stream.compare(at, message.size(), whole, 0, std::min(message.size(), stream.size() - at)) != 0;
  EXPECT_EQ(torn, 0u);
}

TEST_F(CableEnds, ADisconnectAtAnyMomentOfTheSetUpLeavesNoPortOpen) {
  probe::Source keys("keys");
  probe::Sink synth("synth");
  const int in = InId(keys.FullName());
  const int out = OutId(synth.FullName());
  // An open port holds threads of its own (the delivery thread, JACK's client threads).
  auto cycle = [&](int i) {
    JoinedCable cable(in, out);
    switch (i % 4) {
      case 0:   // the forwarding end while its peer is connecting
        cable.forward->thread->Disconnect(true);
        break;
      case 1:   // the receiving end before its connection is up
        cable.receive->thread->Disconnect(true);
        break;
      case 2:   // the forwarding end just as it opens its port
        EXPECT_TRUE(cable.forward->page.WaitForLineStartingWith("Accepted connection from "));
        cable.forward->thread->Disconnect(true);
        break;
      default:   // both running
        EXPECT_TRUE(cable.Connected());
        cable.forward->thread->Disconnect(true);
        break;
    }
    cable.End();
  };
  cycle(3);
  const size_t tasks = CountEntries("/proc/self/task");
  const size_t fds = CountEntries("/proc/self/fd");
  for (int i = 0; i < 24 && !HasFailure(); ++i) {
    SCOPED_TRACE(i);
    cycle(i);
  }
  EXPECT_EQ(SettledThreadCount(tasks), tasks);
  EXPECT_EQ(CountEntries("/proc/self/fd"), fds);
}

TEST_F(CableEnds, TenThousandNotesArriveWholeAndInOrder) {
  probe::Source keys("keys");
  probe::Sink synth("synth");
  const int in = InId(keys.FullName());
  const int out = OutId(synth.FullName());
  const size_t kNotes = 10000;
  // As fast as the input port takes them: a few hundred in flight at most, so that no JACK cycle
  // gets more events than its buffer holds.
  const size_t kInFlight = 256;
  const std::vector<Bytes> expected = midi_test::Notes(kNotes);

  std::vector<Bytes> got;
  ASSERT_TRUE(probe::RunUntilDelivered(xruns, kTries, [&] {
    synth.Clear();
    JoinedCable cable(in, out);
    ASSERT_TRUE(cable.Connected());
    ASSERT_TRUE(keys.WaitConnected(5s) && synth.WaitConnected(5s));
    for (size_t i = 0; i < kNotes; ++i) {
      if (i >= kInFlight && i % (kInFlight / 2) == 0 &&
          synth.WaitForMessages(i - kInFlight, 10s).size() < i - kInFlight)
        break;
      keys.Play(expected[i]);
    }
    got = synth.WaitForMessages(kNotes, 10s);
    EXPECT_TRUE(DisconnectReturns(cable.forward->thread));
    cable.End();
  }, [&] { return probe::CheckDelivery(got, expected); }));
  ASSERT_EQ(got.size(), kNotes);
  size_t wrong = 0;
  for (size_t i = 0; i < kNotes; ++i) wrong += got[i] != expected[i];
  EXPECT_EQ(wrong, 0u);
}

TEST_F(CableEnds, ADisconnectAtEachStageOfTheSetUpEndsTheCableAndLeavesNothingBehind) {
  probe::Source keys("keys");
  probe::Sink synth("synth");
  const int in = InId(keys.FullName());
  const int out = OutId(synth.FullName());
  using Stage = MidiThread::SetUpStage;
  const std::string unable = "Unable to connect receiving end of MIDI virtual cable\n";
  struct Case {
    const char* what;
    bool forward;   // the forwarding end as a server, else the receiving end as a client
    Stage stage;
  };
  const Case cases[] = {
      {"a client looking its host up", false, Stage::Resolving},
      {"a client whose connect is under way", false, Stage::Connecting},
      {"a client about to open its port", false, Stage::OpeningPort},
      {"a server about to listen", true, Stage::Listening},
      {"a server waiting for its peer", true, Stage::Accepting},
      {"a server about to open its port", true, Stage::OpeningPort},
  };
  // The user disconnects while the cable thread is held at the stage; the call returns without
  // waiting for the thread, which then goes on and ends.
  auto run = [&](const Case& c) {
    SCOPED_TRACE(c.what);
    StageGate gate(c.stage);
    Lines expected;
    if (c.forward) {
      const int port = loopback::FreePort();
      TestCable<MidiThreadForward> cable(CableSettings{true, "", port, in, 0, true, gate.Hook()});
      loopback::Socket peer;
      expected = {kSetUp, kListening};
      if (c.stage == Stage::OpeningPort) {
        ASSERT_TRUE(cable.page.WaitForLine(kListening));
        peer = loopback::Connect(port);
        ASSERT_TRUE(peer.valid());
        expected.push_back(kAccepted + std::to_string(loopback::PortOf(peer.fd())));
      }
      ASSERT_TRUE(gate.WaitReached());
      cable.thread->Disconnect(true);
      // A peer that leaves spares the cable's drain its wait.
      peer.Close();
      gate.Release();
      ASSERT_TRUE(cable.End());
      EXPECT_EQ(cable.page.Lines(), Join(expected, kForwardExit));
    } else {
      loopback::Socket listener = loopback::Listen();
      const int port = loopback::PortOf(listener.fd());
      TestCable<MidiThreadReceive> cable(CableSettings{false, "127.0.0.1", port, 0, out, true, gate.Hook()});
      if (c.stage == Stage::OpeningPort)
        expected = {kSetUp, unable};
      else
        expected = {kSetUp, "Cannot connect to port " + std::to_string(port) + " on 127.0.0.1 (127.0.0.1)",
                    unable};
      ASSERT_TRUE(gate.WaitReached());
      cable.thread->Disconnect(true);
      if (c.stage == Stage::OpeningPort) loopback::Accept(listener).Close();
      gate.Release();
      ASSERT_TRUE(cable.End());
      EXPECT_EQ(cable.page.Lines(), Join(expected, kReceiveExit));
    }
  };
  for (const Case& c : cases) run(c);   // the libraries' own descriptors and threads are there now
  const size_t tasks = CountEntries("/proc/self/task");
  const size_t fds = CountEntries("/proc/self/fd");
  for (int round = 0; round < 2 && !HasFailure(); ++round)
    for (const Case& c : cases) run(c);
  EXPECT_EQ(SettledThreadCount(tasks), tasks);
  EXPECT_EQ(CountEntries("/proc/self/fd"), fds);
  // No port of the program is left on the test's ports.
  EXPECT_TRUE(keys.WaitUnconnected(5s));
}

namespace {

// A note as the MIDI layer hands it to the forwarding end (packed, status lowest) and its bytes.
uint32_t PackedNote(int i) { return 0x90u | (static_cast<uint32_t>(i % 128) << 8) | (static_cast<uint32_t>(i / 128 % 128) << 16); }
std::string NoteBytes(int i) {
  unsigned char b[3];
  EncodeShortMessage(PackedNote(i), b);
  return std::string(reinterpret_cast<char*>(b), 3);
}

// Hands a short message to the forwarding end as the MIDI layer's delivery thread does.
void Deliver(MidiThreadForward* thread, uint32_t packed) {
  ForwardMidiInProc(nullptr, MIM_DATA, reinterpret_cast<DWORD_PTR>(thread), packed, 0);
}

// Reads from the peer until `size` bytes have come, or the deadline passes.
std::string ReadBytes(int fd, size_t size, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  std::string data;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buffer[4096];
  while (data.size() < size && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) != 1) continue;
    const ssize_t n = recv(fd, buffer, std::min(sizeof buffer, size - data.size()), 0);
    if (n <= 0) break;
    data.append(buffer, static_cast<size_t>(n));
  }
  return data;
}

// A forwarding end in server mode on the keys, with its peer connected (a small window when
// `small`, so that the connection fills up soon).
struct ForwardWithPeer {
  int port = loopback::FreePort();
  TestCable<MidiThreadForward> cable;
  loopback::Socket peer;
  ForwardWithPeer(int in, bool small) : cable(CableSettings{true, "", port, in, 0, true}) {
    EXPECT_TRUE(cable.page.WaitForLine(kListening));
    peer = small ? loopback::ConnectSmall(port) : loopback::Connect(port);
    EXPECT_TRUE(peer.valid());
    EXPECT_TRUE(cable.page.WaitForLine(kForwardConnected));
  }
};

}  // namespace

TEST_F(CableEnds, AStalledPeerOnOneCableDoesNotHoldUpAnotherCableOnTheSameDeliveryThread) {
  probe::Source keys("keys");
  const int in = InId(keys.FullName());
  ForwardWithPeer stalled(in, true);
  ForwardWithPeer flowing(in, false);
  // This thread plays the MIDI layer's one delivery thread for both cables: far more for the
  // stalled cable than its connection and queue hold, and a steady line of notes for the other.
  const int kNotes = 1000;
  const int kFloodPerNote = 100;
  std::string expected;
  for (int i = 0; i < kNotes; ++i) {
    for (int k = 0; k < kFloodPerNote; ++k) Deliver(stalled.cable.thread, PackedNote(k));
    Deliver(flowing.cable.thread, PackedNote(i));
    expected += NoteBytes(i);
  }
  EXPECT_EQ(ReadBytes(flowing.peer.fd(), expected.size()), expected);
  // The stalled cable dropped what did not fit instead of waiting for room.
  EXPECT_GT(stalled.cable.thread->DroppedUnits(), 0u);
  EXPECT_EQ(flowing.cable.thread->DroppedUnits(), 0u);
  stalled.cable.thread->Disconnect(false);
  flowing.cable.thread->Disconnect(false);
}

TEST_F(CableEnds, WhatTheConnectionCouldNotTakeGoesOutWholeOnceThePeerReadsWithoutAnotherMessage) {
  probe::Source keys("keys");
  ForwardWithPeer cable(InId(keys.FullName()), true);
  MidiThreadForward* thread = cable.cable.thread;
  // Notes until the connection is full and the cable has begun to queue, then a few more; the
  // queue holds them all.
  std::string expected;
  int played = 0;
  while (thread->QueuedBytes() == 0 && played < 1000000) {
    Deliver(thread, PackedNote(played));
    expected += NoteBytes(played++);
  }
  ASSERT_GT(thread->QueuedBytes(), 0u) << "the connection never filled up";
  for (int k = 0; k < 100; ++k, ++played) {
    Deliver(thread, PackedNote(played));
    expected += NoteBytes(played);
  }
  EXPECT_EQ(thread->DroppedUnits(), 0u);
  // Nothing more is played: the peer reads, and every note arrives whole and in order, the one the
  // connection took only in part included.
  const std::string got = ReadBytes(cable.peer.fd(), expected.size());
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected) << "the stream differs from what was played";
  EXPECT_EQ(thread->QueuedBytes(), 0u);
}

// A receiving end in server mode that lets in 127.0.0.2 only: a peer from 127.0.0.1 is turned
// away, then the listed peer connects and its notes reach the synth.
TEST_F(CableEnds, ARefusedPeerIsTurnedAwayAndTheAllowedPeerIsAcceptedAndCarriesNotes) {
  probe::Sink synth("synth");
  ASSERT_TRUE(synth.Ok());
  const int out = OutId(synth.FullName());
  const std::vector<Bytes> notes = {{0x90, 0x3C, 0x40}, {0x90, 0x40, 0x40}, {0x80, 0x3C, 0x00}, {0x80, 0x40, 0x00}};
  std::string stream;
  for (const Bytes& n : notes) stream.append(n.begin(), n.end());

  std::vector<Bytes> got;
  ASSERT_TRUE(probe::RunUntilDelivered(xruns, kTries, [&] {
    synth.Clear();
    const int port = loopback::FreePort();
    CableSettings settings{true, "", port, 0, out};
    settings.allow = "127.0.0.2";
    TestCable<MidiThreadReceive> cable(settings);
    ASSERT_TRUE(cable.page.WaitForLine(kListening));

    loopback::Socket stranger = loopback::ConnectFrom("127.0.0.1", "127.0.0.1", port);
    ASSERT_TRUE(stranger.valid());
    EXPECT_TRUE(loopback::WaitForRefusal(stranger.fd()));
    EXPECT_TRUE(cable.page.WaitForLine("Refused connection from 127.0.0.1"));

    loopback::Socket peer = loopback::ConnectFrom("127.0.0.2", "127.0.0.1", port);
    ASSERT_TRUE(peer.valid());
    ASSERT_TRUE(cable.page.WaitForLine(kReceiveConnected));
    ASSERT_TRUE(synth.WaitConnected(5s));
    ASSERT_EQ(::send(peer.fd(), stream.data(), stream.size(), MSG_NOSIGNAL), static_cast<ssize_t>(stream.size()));
    got = synth.WaitForMessages(notes.size(), 10s);
    peer.Close();
    cable.End();
    const Lines lines = cable.page.Lines();
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[2], "Refused connection from 127.0.0.1");
    EXPECT_EQ(lines[3].rfind("Accepted connection from 127.0.0.2 on port ", 0), 0u) << lines[3];
  }, [&] { return probe::CheckDelivery(got, notes); }));
}
