// CableEndsTest.cpp
// The forwarding and receiving ends joined over loopback TCP, between real JACK ports of the test.

#include <algorithm>
#include <future>
#include <memory>
#include <string>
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
  }
  probe::XrunCounter xruns;
};

}  // namespace

TEST_F(CableEnds, MessagesCrossAsTheyArePlayedAndAUserDisconnectEndsBothSides) {
  probe::Source keys("keys");
  probe::Sink synth("synth");
  ASSERT_TRUE(keys.Ok() && synth.Ok());
  midiTestOnlyRereadCatalogue();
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

TEST_F(CableEnds, WhenTheReceivingEndDisconnectsTheForwardingEndReportsTheConnectionLost) {
  probe::Source keys("keys");
  probe::Sink synth("synth");
  midiTestOnlyRereadCatalogue();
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

TEST_F(CableEnds, APortThatCannotBeOpenedPostsTheServiceTextAndEndsBothSides) {
  probe::Source keys("keys");
  probe::Sink synth("synth");
  auto goneIn = std::make_unique<probe::Source>("unplugged keys");
  auto goneOut = std::make_unique<probe::Sink>("unplugged synth");
  midiTestOnlyRereadCatalogue();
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

TEST_F(CableEnds, WithSystemExclusiveOffAtEitherEndOnlyTheShortMessagesCross) {
  probe::Source keys("keys");
  probe::Sink synth("synth");
  midiTestOnlyRereadCatalogue();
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
  midiTestOnlyRereadCatalogue();
  const int port = loopback::FreePort();
  TestCable<MidiThreadForward> forward(CableSettings{true, "", port, InId(keys.FullName()), 0, true});
  ASSERT_TRUE(forward.page.WaitForLine(kListening));
  // The peer takes nothing for now. Its small window and small segments keep the cable's send
  // buffer small, so the connection fills up soon.
  loopback::Socket peer = loopback::ConnectSmall(port);
  ASSERT_TRUE(peer.valid());
  ASSERT_TRUE(forward.page.WaitForLine(kForwardConnected));
  ASSERT_TRUE(keys.WaitConnected(5s));

  // Far more than the connection holds, played no faster than JACK's cycles take them.
  const Bytes message = Sysex(1000);
  const size_t kMessages = 600;
  for (size_t i = 0; i < kMessages; ++i) {
    if (i % 8 == 0) xruns.Settle();
    keys.Play(message);
  }
  // Wait until the cable is dropping what comes: the bytes its connection holds stop growing.
  EXPECT_TRUE(loopback::WaitForSteadySendQueue(port, 20s)) << "the connection never filled up";
  // The user disconnects while the connection is full and the peer still reads nothing: the
  // port closes at once and the drain gives up on the peer.
  EXPECT_TRUE(DisconnectReturns(forward.thread));
  ASSERT_TRUE(forward.End());
  // What the connection held reaches the peer, then the end of the stream.
  std::string stream;
  EXPECT_TRUE(loopback::ReadUntilClosed(peer.fd(), &stream, 20s));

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
  midiTestOnlyRereadCatalogue();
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
  EXPECT_EQ(CountEntries("/proc/self/task"), tasks);
  EXPECT_EQ(CountEntries("/proc/self/fd"), fds);
}

TEST_F(CableEnds, TenThousandNotesArriveWholeAndInOrder) {
  probe::Source keys("keys");
  probe::Sink synth("synth");
  midiTestOnlyRereadCatalogue();
  const int in = InId(keys.FullName());
  const int out = OutId(synth.FullName());
  const size_t kNotes = 10000;
  // As fast as the input port takes them: a few hundred in flight at most, so that no JACK cycle
  // gets more events than its buffer holds.
  const size_t kInFlight = 256;
  std::vector<Bytes> expected;
  for (size_t i = 0; i < kNotes; ++i)
    expected.push_back({static_cast<uint8_t>((i % 2 ? 0x80 : 0x90) | (i / 2) % 16),
                        static_cast<uint8_t>((i / 32) % 128), static_cast<uint8_t>(1 + i % 127)});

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
