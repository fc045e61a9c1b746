// MidiPortsTest.cpp
// The port catalogue filled from the MIDI services, with ports the test makes on JACK.
#include <gtest/gtest.h>

#include "JackProbe.h"
#include "engine/MidiPorts.h"
#include "platform/MidiLayer.h"

namespace {

TEST(MidiPorts, TwoInputsAndNoOutputsGiveTwoNamesInIdOrderAndNoOutputs) {
  // Two ports with the same port name, on two clients, both appear.
  probe::Source first("keyboard");
  probe::Source second("keyboard");
  ASSERT_TRUE(first.Ok() && second.Ok()) << "needs a JACK server: source scripts/services.sh; wirrow_start_jack 1024";
  // The layer the program chooses at start-up; its catalogue is taken at InitMidi.
  UseMidiLayer(MakeSystemMidiLayer());

  MidiPorts ports;
  EXPECT_EQ(ports.NumOutPorts(), 0u);
  EXPECT_EQ(ports.NumInPorts(), 0u);
  ports.InitMidi();
  EXPECT_EQ(ports.NumOutPorts(), 0u);
  ASSERT_EQ(ports.NumInPorts(), 2u);
  EXPECT_EQ(ports.InPortName(0), first.FullName());
  EXPECT_EQ(ports.InPortName(1), second.FullName());
  // An id outside the catalogue has no name, and is no fault.
  EXPECT_EQ(ports.InPortName(2), "");
  EXPECT_EQ(ports.OutPortName(0), "");

  // A port made after the layer took its catalogue is not seen.
  probe::Sink late("late");
  MidiPorts again;
  again.InitMidi();
  EXPECT_EQ(again.NumOutPorts(), 0u);
  EXPECT_EQ(again.NumInPorts(), 2u);
}

}  // namespace
