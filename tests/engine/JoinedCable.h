// JoinedCable.h
// Engine tests over JACK: the program's ids of the test's probe ports, MIDI messages written out,
// the system messages of the two ends, and both ends of one cable joined over loopback.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/SysexLine.h"
#include "JackProbe.h"
#include "tests/support/MidiTestHelpers.h"
#include "Loopback.h"
#include "TestCable.h"
#include "platform/MidiServices.h"

namespace cable {

using probe::Bytes;
using Lines = std::vector<std::string>;

const std::string kSetUp = "\n**********************\nSetting up connection\n";
const std::string kListening = "\n*** Listening on server socket ***\n";
const std::string kShuttingDown = "\n*** Shutting down ***\n";
const std::string kConnectionLost = "\n*** Connection lost -- shutting down ***\n";
const std::string kForwardConnected = "Forwarding end of MIDI virtual cable now connected";
const std::string kReceiveConnected = "Receiving end of MIDI virtual cable now connected";
const Lines kForwardExit = {"Server forwarding thread shutting down", "Goodbye....\n"};
const Lines kReceiveExit = {"Client receiving thread shutting down", "Goodbye....\n"};
const std::string kAccepted = "Accepted connection from 127.0.0.1 on port ";

// The device id under which the program lists a probe port.
inline int InId(const std::string& name) {
  const int id = midi_test::InputId(name);
  if (id < 0) ADD_FAILURE() << name << " is not listed";
  return id;
}

inline int OutId(const std::string& name) {
  const int id = midi_test::OutputId(name);
  if (id < 0) ADD_FAILURE() << name << " is not listed";
  return id;
}

using midi_test::Sysex;

// A forwarding end in server mode whose peer reads nothing. The peer's small window and small
// segments keep the cable's send buffer small, so that the messages Fill plays at the input port
// soon fill the connection, after which the cable drops what comes.
struct StalledPeer {
  const int port = loopback::FreePort();
  TestCable<MidiThreadForward> forward;
  loopback::Socket peer;

  explicit StalledPeer(int in) : forward(CableSettings{true, "", port, in, 0, true}) {}

  // Connects the peer, plays `count` copies of `message` no faster than JACK's cycles take them,
  // and waits until the bytes the connection holds stop growing.
  void Fill(probe::Source& keys, const probe::XrunCounter& xruns, const Bytes& message, size_t count) {
    Fill(keys, xruns, std::vector<Bytes>(count, message));
  }
  // The same with messages of their own, played in order.
  void Fill(probe::Source& keys, const probe::XrunCounter& xruns, const std::vector<Bytes>& messages) {
    ASSERT_TRUE(forward.page.WaitForLine(kListening));
    peer = loopback::ConnectSmall(port);
    ASSERT_TRUE(peer.valid());
    ASSERT_TRUE(forward.page.WaitForLine(kForwardConnected));
    ASSERT_TRUE(keys.WaitConnected(std::chrono::seconds(5)));
    for (size_t i = 0; i < messages.size(); ++i) {
      if (i % 8 == 0) xruns.Settle();
      keys.Play(messages[i]);
    }
    ASSERT_TRUE(loopback::WaitForSteadySendQueue(port, std::chrono::seconds(20)))
        << "the connection never filled up";
  }
};

// A forwarding end in server mode reading `inId` and a receiving end in client mode playing on
// `outId`, joined over loopback (of the calling thread's network namespace).
struct JoinedCable {
  int port = loopback::FreePort();
  std::unique_ptr<TestCable<MidiThreadForward>> forward;
  std::unique_ptr<TestCable<MidiThreadReceive>> receive;

  JoinedCable(int inId, int outId, bool forwardSysex = true, bool receiveSysex = true, bool carryClock = false) {
    CableSettings forwardSettings{true, "", port, inId, 0, forwardSysex};
    forwardSettings.carryClock = carryClock;
    forward = std::make_unique<TestCable<MidiThreadForward>>(forwardSettings);
    EXPECT_TRUE(forward->page.WaitForLine(kListening));
    receive = std::make_unique<TestCable<MidiThreadReceive>>(
        CableSettings{false, "127.0.0.1", port, 0, outId, receiveSysex});
  }
  bool Connected() {
    return forward->page.WaitForLine(kForwardConnected) && receive->page.WaitForLine(kReceiveConnected);
  }
  void End() {
    receive->End();
    forward->End();
  }
};

}  // namespace cable
