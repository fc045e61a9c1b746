// TwoCopiesTest.cpp
// Two real copies of the program, each started with a preset and -connect: one in server mode
// forwarding from a MIDI port of the test, one in client mode receiving into another. What the test
// plays into the first port must come out of the second, exactly; when the forwarding copy is closed,
// the receiving copy's cable lets go of its port, and both copies end normally.
#include <signal.h>

#include <algorithm>

#include "Copies.h"
#include "platform/MidiServices.h"

using namespace copies;

namespace {

class TwoCopies : public CopiesTest {};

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

  WriteCablePresets(keysId, synthId, port);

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
  ASSERT_TRUE(probe::MarkerCrosses([&] { keys.Play(marker); }, synth, marker, kStartDeadline))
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
  ASSERT_TRUE(probe::RunUntilDelivered(xruns, kTries, [&] {
    synth.Clear();
    for (const Bytes& message : played) keys.Play(message);
    // Whatever is still coming, a duplicate included, comes before a marker played after it.
    received = withoutMarkers(UpToMarker(keys, synth, {0x8F, 0x01, 0x00}, kDeadline));
  }, [&] { return probe::CheckDelivery(received, played); }));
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

namespace {

std::vector<Bytes> Cat(std::vector<Bytes> a, const std::vector<Bytes>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Held notes between two copies: a chord and the sustain pedal are down when the cable stops, in
// each of the ways a copy can be stopped without the player letting go; the synth hears them let go.
TEST_F(TwoCopies, NotesHeldWhenACopyGoesAreLetGoOfAtTheSynth) {
  probe::Source keys("keys");
  probe::Sink synth("synth");
  ASSERT_TRUE(keys.Ok() && synth.Ok());
  const int keysId = InputId(keys.FullName());
  const int synthId = OutputId(synth.FullName());
  ASSERT_GE(keysId, 0) << keys.FullName();
  ASSERT_GE(synthId, 0) << synth.FullName();

  const std::vector<Bytes> chord = {
      {0x90, 0x3C, 0x64}, {0x90, 0x40, 0x64}, {0x90, 0x43, 0x64}, {0xB0, 0x40, 0x7F}};
  const std::vector<Bytes> expected = Cat(chord, {
      {0x80, 0x3C, 0x40}, {0x80, 0x40, 0x40}, {0x80, 0x43, 0x40}, {0xB0, 0x40, 0x00}});
  struct Case {
    const char* what;
    bool headless;       // the receiving copy runs without a window
    bool stopReceiving;  // the signal goes to the receiving copy, else to the forwarding one
    int signal;
  };
  const Case cases[] = {
      {"the forwarding copy is killed outright", false, false, SIGKILL},
      {"the receiving copy is asked to end", false, true, SIGTERM},
      {"the receiving copy is interrupted", false, true, SIGINT},
      {"the headless receiving copy is asked to end", true, true, SIGTERM},
  };
  // What shows that the whole way stands is a note-off for a key never struck: it holds nothing,
  // and it is left out of what is compared.
  const Bytes marker = {0x8F, 0x00, 0x00};
  auto withoutMarkers = [&] {
    std::vector<Bytes> got = synth.Messages();
    got.erase(std::remove(got.begin(), got.end(), marker), got.end());
    return got;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Bytes> received;
    ASSERT_TRUE(probe::RunUntilDelivered(xruns, kTries, [&] {
      synth.Clear();
      const int port = FreeLoopbackPort();
      ASSERT_GT(port, 0);
      WriteCablePresets(keysId, synthId, port);
      Copy forwarding("forwarding", {"-f", m_dir + "/forward.preset", "-connect"}, m_dir);
      ASSERT_TRUE(WaitFor([&] { return Listening(port) || !forwarding.Running(); }, kStartDeadline));
      ASSERT_TRUE(Listening(port)) << forwarding.Output();
      std::vector<std::string> args = {"-f", m_dir + "/receive.preset", "-connect"};
      if (c.headless) args.insert(args.begin(), "-headless");
      Copy receiving("receiving", args, m_dir);
      ASSERT_TRUE(keys.WaitConnected(kStartDeadline)) << forwarding.Output() << receiving.Output();
      ASSERT_TRUE(synth.WaitConnected(kStartDeadline)) << forwarding.Output() << receiving.Output();
      ASSERT_TRUE(probe::MarkerCrosses([&] { keys.Play(marker); }, synth, marker, kStartDeadline))
          << forwarding.Output() << receiving.Output();

      for (const Bytes& message : chord) keys.Play(message);
      // Down at the synth before the copy goes (a missed JACK cycle aside, which repeats the run).
      WaitFor([&] { return withoutMarkers().size() >= chord.size(); }, kDeadline);
      (c.stopReceiving ? receiving : forwarding).Signal(c.signal);
      // The receiving cable lets go of its port once it has played the releases: nothing more can
      // come from it then.
      ASSERT_TRUE(WaitFor([&] { return Connections(synth.FullName()) == 0; }, kDeadline)) << receiving.Output();
      xruns.Settle();
      received = withoutMarkers();

      if (c.stopReceiving) {
        ASSERT_TRUE(receiving.WaitForExit(kDeadline)) << receiving.Output();
        EXPECT_TRUE(receiving.EndedNormally()) << receiving.HowItEnded() << "\n" << receiving.Output();
      } else {
        EXPECT_TRUE(receiving.Running()) << receiving.HowItEnded() << "\n" << receiving.Output();
      }
      if (c.headless) {
        EXPECT_NE(receiving.Output().find("Cable 1: Released 3 held notes and 1 pedal\n"), std::string::npos)
            << receiving.Output();
      }
      // A copy that still runs ends normally on SIGTERM (a sanitizer's report at exit would not);
      // the one killed outright ended by its signal.
      for (Copy* copy : {&forwarding, &receiving}) {
        const bool running = copy->Running();
        copy->Signal(SIGTERM);
        EXPECT_TRUE(copy->WaitForExit(kDeadline)) << copy->Output();
        if (running) {
          EXPECT_TRUE(copy->EndedNormally()) << copy->HowItEnded() << "\n" << copy->Output();
        } else if (c.signal == SIGKILL && copy == &forwarding) {
          EXPECT_EQ("signal 9", copy->HowItEnded()) << copy->Output();
        }
      }
    }, [&] { return probe::CheckDelivery(received, expected); }));
    ASSERT_EQ(received.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(Hex(received[i]), Hex(expected[i])) << "message " << i;
  }
}

}  // namespace
