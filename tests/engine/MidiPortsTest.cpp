// MidiPortsTest.cpp
// The port catalogue filled from the MIDI services, with ports the test makes on JACK.
#include <gtest/gtest.h>

#include "JackProbe.h"
#include "engine/MidiPorts.h"

namespace {

TEST(MidiPorts, TwoInputsAndNoOutputsGiveTwoNamesInIdOrderAndNoOutputArray) {
  // Two ports with the same port name, on two clients, both appear.
  probe::Source first("keyboard");
  probe::Source second("keyboard");
  ASSERT_TRUE(first.Ok() && second.Ok()) << "needs a JACK server: source scripts/services.sh; wirrow_start_jack 1024";

  MidiPorts ports;
  EXPECT_EQ(ports.numOutPorts, 0u);
  EXPECT_EQ(ports.inPortCaps, nullptr);
  ports.InitMidi();
  EXPECT_EQ(ports.numOutPorts, 0u);
  EXPECT_EQ(ports.outPortCaps, nullptr);
  ASSERT_EQ(ports.numInPorts, 2u);
  ASSERT_NE(ports.inPortCaps, nullptr);
  EXPECT_STREQ(ports.inPortCaps[0].szPname, first.FullName().c_str());
  EXPECT_STREQ(ports.inPortCaps[1].szPname, second.FullName().c_str());

  // A port made after start-up is not seen.
  probe::Sink late("late");
  MidiPorts again;
  again.InitMidi();
  EXPECT_EQ(again.numOutPorts, 0u);
  EXPECT_EQ(again.numInPorts, 2u);
}

}  // namespace
