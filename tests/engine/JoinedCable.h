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
  MIDIINCAPSA caps;
  for (UINT i = 0; i < midiInGetNumDevs(); ++i)
    if (midiInGetDevCapsA(i, &caps, sizeof caps) == MMSYSERR_NOERROR && name == caps.szPname)
      return static_cast<int>(i);
  ADD_FAILURE() << name << " is not listed";
  return -1;
}

inline int OutId(const std::string& name) {
  MIDIOUTCAPSA caps;
  for (UINT i = 0; i < midiOutGetNumDevs(); ++i)
    if (midiOutGetDevCapsA(i, &caps, sizeof caps) == MMSYSERR_NOERROR && name == caps.szPname)
      return static_cast<int>(i);
  ADD_FAILURE() << name << " is not listed";
  return -1;
}

// A system-exclusive message of `size` bytes, end byte included.
inline Bytes Sysex(size_t size) {
  Bytes message(size);
  message.front() = 0xF0;
  for (size_t i = 1; i + 1 < size; ++i) message[i] = static_cast<uint8_t>(i % 0x80);
  message.back() = 0xF7;
  return message;
}

// A forwarding end in server mode reading `inId` and a receiving end in client mode playing on
// `outId`, joined over loopback (of the calling thread's network namespace).
struct JoinedCable {
  int port = loopback::FreePort();
  std::unique_ptr<TestCable<MidiThreadForward>> forward;
  std::unique_ptr<TestCable<MidiThreadReceive>> receive;

  JoinedCable(int inId, int outId, bool forwardSysex = true, bool receiveSysex = true) {
    forward = std::make_unique<TestCable<MidiThreadForward>>(
        CableSettings{true, "", port, inId, 0, forwardSysex});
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
