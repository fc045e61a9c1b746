// ReconnectCopiesTest.cpp
// Two real copies of the program, the receiving one started with -reconnect before its server
// exists: it connects as soon as the server copy appears, and comes back by itself after the
// server copy is killed and started again, its MIDI port connected throughout.
#include <signal.h>

#include <algorithm>
#include <memory>

#include "Copies.h"

using namespace copies;

namespace {

class ReconnectCopies : public CopiesTest {};

TEST_F(ReconnectCopies, AClientStartedBeforeItsServerConnectsWhenItAppearsAndComesBackAfterItRestarts) {
  probe::Source keys("keys");
  probe::Sink synth("synth");
  ASSERT_TRUE(keys.Ok() && synth.Ok());
  const int keysId = InputId(keys.FullName());
  const int synthId = OutputId(synth.FullName());
  ASSERT_GE(keysId, 0) << keys.FullName();
  ASSERT_GE(synthId, 0) << synth.FullName();
  const int port = FreeLoopbackPort();
  ASSERT_GT(port, 0);
  WriteCablePresets(keysId, synthId, port);

  // A marker played until one comes through tells that the whole way stands.
  const Bytes marker = {0x8F, 0x00, 0x00};
  auto crosses = [&] {
    return probe::MarkerCrosses([&] { keys.Play(marker); }, synth, marker, kStartDeadline);
  };

  // The client first: nobody listens yet, and it keeps trying.
  Copy receiving("receiving", {"-f", m_dir + "/receive.preset", "-connect", "-reconnect"}, m_dir);
  ASSERT_TRUE(receiving.Started());
  auto forwarding = std::make_unique<Copy>("forwarding", std::vector<std::string>{"-f", m_dir + "/forward.preset", "-connect"}, m_dir);
  ASSERT_TRUE(forwarding->Started());
  ASSERT_TRUE(synth.WaitConnected(kStartDeadline)) << receiving.Output();
  ASSERT_TRUE(crosses()) << forwarding->Output() << receiving.Output();

  // The server copy dies without a word, as a machine that loses power. The client's port stays
  // connected through the gap.
  forwarding->Signal(SIGKILL);
  ASSERT_TRUE(forwarding->WaitForExit(kDeadline));
  forwarding.reset();
  synth.Clear();
  EXPECT_EQ(1, Connections(synth.FullName()));

  forwarding = std::make_unique<Copy>("forwarding2", std::vector<std::string>{"-f", m_dir + "/forward.preset", "-connect"}, m_dir);
  ASSERT_TRUE(forwarding->Started());
  EXPECT_TRUE(crosses()) << forwarding->Output() << receiving.Output();
  EXPECT_EQ(1, Connections(synth.FullName()));
  EXPECT_TRUE(receiving.Running()) << receiving.HowItEnded() << "\n" << receiving.Output();

  // Both still end normally: a stop ends the reconnecting cable as any other.
  receiving.Signal(SIGTERM);
  ASSERT_TRUE(receiving.WaitForExit(kDeadline)) << receiving.Output();
  EXPECT_TRUE(receiving.EndedNormally()) << receiving.HowItEnded() << "\n" << receiving.Output();
  forwarding->Signal(SIGTERM);
  ASSERT_TRUE(forwarding->WaitForExit(kDeadline)) << forwarding->Output();
  EXPECT_TRUE(forwarding->EndedNormally()) << forwarding->HowItEnded() << "\n" << forwarding->Output();
}

}  // namespace
