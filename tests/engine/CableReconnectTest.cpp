// CableReconnectTest.cpp
// Cables that reconnect: a client that tries again until its server is back, a server that
// listens again for its next peer, the MIDI port kept through the gap, a stop during a wait, and
// many drops leaving nothing behind.

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <utility>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "JackRestart.h"
#include "JoinedCable.h"
#include "ProcessEntries.h"

using namespace std::chrono_literals;
using namespace cable;

namespace {

const std::string kLostListening = "Connection lost; listening again";
const std::string kReceiveUnable = "Unable to connect receiving end of MIDI virtual cable\n";

class Reconnect : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(xruns.Ok()) << "needs a JACK server: source scripts/services.sh; wirrow_start_jack 1024";
    // Its catalogue is taken at the test's first look, once the test's own ports are there.
    midi_test::UseFreshMidiLayer();
  }
  probe::XrunCounter xruns;
};

// The whole JACK name of the program's port that is connected to the test's port `probe` (ports
// are reused under new names, so a port is found by what it is connected to).
std::string CablePortOf(const std::string& probe) {
  const std::vector<std::string> names = probe::Connections(probe);
  EXPECT_EQ(names.size(), 1u);
  return names.empty() ? std::string() : names.front();
}

// Plays `note` until that very note arrives at `synth` (a missed JACK cycle may drop one); true if
// it did.
bool NoteCrosses(probe::Source& keys, probe::Sink& synth, const Bytes& note) {
  synth.Clear();
  return probe::MarkerCrosses([&] { keys.Play(note); }, synth, note, 10s, 2s);
}


long ResidentKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // The peak is what can only grow: a leak shows in it, a freed block does not lower it.
  return usage.ru_maxrss;
}

}  // namespace

TEST_F(Reconnect, AClientWhoseServerGoesAwayComesBackWithinTheBackoffOnTheSamePortAndConnections) {
  probe::Source keys("keys");
  probe::Sink synth("synth");
  ASSERT_TRUE(keys.Ok() && synth.Ok());
  const int in = InId(keys.FullName());
  const int out = OutId(synth.FullName());
  const int port = loopback::FreePort();

  auto server = std::make_unique<TestCable<MidiThreadForward>>(CableSettings{true, "", port, in, 0});
  ASSERT_TRUE(server->page.WaitForLine(kListening));
  CableSettings client{false, "127.0.0.1", port, 0, out};
  client.reconnect = true;
  // The tries, counted as each one starts looking its host up.
  std::atomic<int> tries{0};
  client.stageHook = [&tries](MidiThread::SetUpStage stage) {
    if (stage == MidiThread::SetUpStage::Resolving) ++tries;
  };
  TestCable<MidiThreadReceive> receive(client);
  ASSERT_TRUE(receive.page.WaitForLine(kReceiveConnected));
  ASSERT_TRUE(keys.WaitConnected(5s) && synth.WaitConnected(5s));
  ASSERT_TRUE(NoteCrosses(keys, synth, {0x90, 0x3C, 0x40}));
  const std::string outPort = CablePortOf(synth.FullName());
  const uint64_t outId = probe::PortId(outPort);
  const std::vector<std::string> connections = probe::Connections(outPort);
  ASSERT_NE(outId, 0u);
  ASSERT_EQ(connections, std::vector<std::string>{synth.FullName()});

  // The server goes away; the client waits 0.5 s, 1 s, then 2 s between its tries, so once its
  // second try after the loss has failed (the same failure again, so without a line) the server
  // has been gone about two seconds.
  EXPECT_TRUE(DisconnectReturns(server->thread));
  server.reset();
  const int triesBefore = tries.load();
  ASSERT_TRUE(receive.page.WaitForLine("Connection lost; trying again in 0.5 s"));
  ASSERT_TRUE(receive.page.WaitForLine("Trying again in 1 s", 5s));
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (tries.load() < triesBefore + 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(tries.load(), triesBefore + 2);
  std::this_thread::sleep_for(100ms);   // the try fails at once on loopback: the cable waits 2 s now
  EXPECT_TRUE(receive.page.LinesStartingWith("Trying again in 2 s").empty())
      << "a failure like the last one is not written again";
  // Through the gap the port stays, with its connections.
  EXPECT_EQ(probe::PortId(outPort), outId);
  EXPECT_EQ(probe::Connections(outPort), connections);

  server = std::make_unique<TestCable<MidiThreadForward>>(CableSettings{true, "", port, in, 0});
  // Back within the longest wait it had announced, with room for a slow machine.
  EXPECT_TRUE(receive.page.WaitForLineCount(kReceiveConnected, 2, 4s));
  ASSERT_TRUE(server->page.WaitForLine(kForwardConnected));
  ASSERT_TRUE(keys.WaitConnected(5s));
  EXPECT_TRUE(NoteCrosses(keys, synth, {0x90, 0x40, 0x50}));
  EXPECT_EQ(probe::PortId(outPort), outId);
  EXPECT_EQ(probe::Connections(outPort), connections);
  EXPECT_EQ(receive.page.ExitEvents(), 0);

  EXPECT_TRUE(DisconnectReturns(receive.thread));
  EXPECT_TRUE(receive.End());
  const Lines lines = receive.page.Lines();
  // The note played on the second connection is still held as the cable stops (once, or more
  // often when a missed JACK cycle made the test play it again).
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(*(lines.end() - 4), kShuttingDown);
  EXPECT_EQ((lines.end() - 3)->rfind("Released ", 0), 0u) << *(lines.end() - 3);
  EXPECT_EQ(Lines(lines.end() - 2, lines.end()), kReceiveExit);
  // A refused try writes the usual set-up lines before it says how long it waits.
  const auto refused = std::find(lines.begin(), lines.end(), "Trying again in 1 s");
  ASSERT_NE(refused, lines.end());
  EXPECT_EQ(*(refused - 2), kSetUp);
  EXPECT_EQ((refused - 1)->rfind("Cannot connect to port " + std::to_string(port) + " on 127.0.0.1", 0), 0u);
}

// A server whose queue of waiting peers is full drops a connect without a word, as a host that
// has gone silent does. A client that reconnects gives such a try up, says so and tries again on
// its own waits (left to the system, the connect would be asked again ever more rarely for two
// minutes), and is served as soon as a server listens there.
TEST_F(Reconnect, AClientWhoseTryGoesUnansweredGivesItUpSaysSoAndTriesAgain) {
  probe::Source keys("keys");
  probe::Sink synth("synth");
  ASSERT_TRUE(keys.Ok() && synth.Ok());
  const int in = InId(keys.FullName());
  const int out = OutId(synth.FullName());
  loopback::Socket deaf = loopback::Listen(0);
  ASSERT_TRUE(deaf.valid());
  const int port = loopback::PortOf(deaf.fd());
  // Backlog 0 holds one peer, this one: the connects after it go unanswered.
  loopback::Socket filler = loopback::Connect(port);
  ASSERT_TRUE(filler.valid());

  CableSettings client{false, "127.0.0.1", port, 0, out};
  client.reconnect = true;
  TestCable<MidiThreadReceive> receive(client);
  ASSERT_TRUE(receive.page.WaitForLine("Trying again in 0.5 s", 20s));
  const Lines lines = receive.page.Lines();
  const auto wait = std::find(lines.begin(), lines.end(), "Trying again in 0.5 s");
  ASSERT_NE(wait, lines.begin());
  EXPECT_EQ((wait - 1)->rfind("Cannot connect to port " + std::to_string(port) + " on 127.0.0.1", 0), 0u)
      << *(wait - 1);
  EXPECT_TRUE(receive.page.LinesStartingWith(kReceiveConnected).empty());

  deaf.Close();
  filler.Close();
  TestCable<MidiThreadForward> server(CableSettings{true, "", port, in, 0});
  EXPECT_TRUE(receive.page.WaitForLine(kReceiveConnected, 20s));
  EXPECT_TRUE(server.page.WaitForLine(kForwardConnected, 20s));
  EXPECT_TRUE(DisconnectReturns(receive.thread));
  EXPECT_TRUE(receive.End());
  EXPECT_TRUE(server.End());
}

// The synth's port goes and comes back under its name while a receiving cable that reconnects
// holds a note in it: the cable says once that the port went and that it started again, and then
// releases the note, whose note-off went with the port.
TEST_F(Reconnect, AReceivingEndSaysItsPortWentAndReleasesWhatItHeldWhenThePortComesBack) {
  auto synth = std::make_unique<jack_restart::FixedPort>("returning-synth", false);
  ASSERT_FALSE(synth->Name().empty());
  const std::string synthName = synth->Name();
  midi_test::UseFreshMidiLayer();
  const int out = OutId(synthName);
  loopback::Socket listener = loopback::Listen();
  CableSettings settings{false, "127.0.0.1", loopback::PortOf(listener.fd()), 0, out};
  settings.reconnect = true;
  TestCable<MidiThreadReceive> cable(settings);
  loopback::Socket peer = loopback::Accept(listener);
  ASSERT_TRUE(peer.valid());
  ASSERT_TRUE(cable.page.WaitForLine(kReceiveConnected));
  // Played until the synth has it (the port is connected a moment before the cable plays on it).
  const unsigned char note[] = {0x90, 0x3C, 0x40};
  for (int i = 0; i < 200 && synth->Received() == 0; ++i) {
    ASSERT_EQ(send(peer.fd(), note, sizeof note, MSG_NOSIGNAL), 3);
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_GT(synth->Received(), 0);

  const std::string gone = "The MIDI port is not available. (the port " + synthName + " is gone)";
  const std::string started = "MIDI output port #" + std::to_string(out) + " started";
  synth.reset();
  ASSERT_TRUE(cable.page.WaitForLine(gone, 20s));
  EXPECT_TRUE(cable.page.LinesStartingWith("Released ").empty()) << "nothing can be released into a port that has gone";
  synth = std::make_unique<jack_restart::FixedPort>("returning-synth", false);
  ASSERT_EQ(synth->Name(), synthName);
  ASSERT_TRUE(cable.page.WaitForLineCount(started, 2, 20s));
  ASSERT_TRUE(cable.page.WaitForLineStartingWith("Released ", 5s));
  // The release reaches the synth that came back.
  for (int i = 0; i < 100 && synth->Received() == 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_GT(synth->Received(), 0);
  const Lines lines = cable.page.Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), gone), 1);
  const auto back = std::find(lines.rbegin(), lines.rend(), started);
  ASSERT_NE(back, lines.rend());
  ASSERT_NE(back, lines.rbegin());
  EXPECT_EQ((back - 1)->rfind("Released ", 0), 0u) << *(back - 1);
  EXPECT_EQ(cable.page.ExitEvents(), 0);

  EXPECT_TRUE(DisconnectReturns(cable.thread));
  peer.Close();
  EXPECT_TRUE(cable.End());
}

TEST_F(Reconnect, AServerWhosePeerLeavesListensAgainAndTheNextPeerGetsTheNotesAndNothingOfTheOldQueue) {
  probe::Source keys("keys");
  ASSERT_TRUE(keys.Ok());
  const int in = InId(keys.FullName());
  const int port = loopback::FreePort();
  CableSettings settings{true, "", port, in, 0};
  settings.reconnect = true;
  TestCable<MidiThreadForward> server(settings);
  ASSERT_TRUE(server.page.WaitForLine(kListening));

  // The first peer reads nothing: what the cable sends piles up in its queue. Then it goes.
  {
    loopback::Socket first = loopback::ConnectSmall(port);
    ASSERT_TRUE(first.valid());
    ASSERT_TRUE(server.page.WaitForLine(kForwardConnected));
    ASSERT_TRUE(keys.WaitConnected(5s));
    const std::string inPort = CablePortOf(keys.FullName());
    const uint64_t inId = probe::PortId(inPort);
    const Bytes filler = Sysex(1000);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (server.thread->QueuedBytes() == 0 && std::chrono::steady_clock::now() < deadline) keys.Play(filler);
    ASSERT_GT(server.thread->QueuedBytes(), 0u) << "the queue never filled: the test proves nothing";
    // Everything played has come through the port (queued, or dropped as the queue is full) once
    // the queue and the drop count hold still for a while.
    int still = 0;
    std::pair<size_t, uint64_t> last{0, 0};
    while (still < 5 && std::chrono::steady_clock::now() < deadline + 10s) {
      const std::pair<size_t, uint64_t> now{server.thread->QueuedBytes(), server.thread->DroppedUnits()};
      still = now == last ? still + 1 : 0;
      last = now;
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(still, 5) << "the port kept delivering";
    ASSERT_GT(server.thread->QueuedBytes(), 0u);
    // The peer closes its side: the cable reads the end while its queue still holds bytes.
    shutdown(first.fd(), SHUT_WR);
    ASSERT_TRUE(server.page.WaitForLine(kLostListening));
    ASSERT_TRUE(server.page.WaitForLineCount(kListening, 2));
    // Nothing is held for the next peer, and the port stayed.
    EXPECT_EQ(server.thread->QueuedBytes(), 0u);
    EXPECT_EQ(probe::PortId(inPort), inId);
    EXPECT_EQ(probe::Connections(inPort), std::vector<std::string>{keys.FullName()});
  }

  loopback::Socket second = loopback::Connect(port);
  ASSERT_TRUE(second.valid());
  ASSERT_TRUE(server.page.WaitForLineCount(kForwardConnected, 2));
  // Played until it crosses: a missed JACK cycle may drop a note, and the peer must see whole
  // notes only, none of the old peer's system-exclusive bytes.
  const Bytes note = {0x90, 0x3C, 0x40};
  std::string got;
  for (int i = 0; i < 5 && got.empty(); ++i) {
    keys.Play(note);
    pollfd p{second.fd(), POLLIN, 0};
    if (poll(&p, 1, 2000) != 1) continue;
    char buffer[4096];
    const ssize_t n = recv(second.fd(), buffer, sizeof buffer, 0);
    if (n > 0) got.assign(buffer, static_cast<size_t>(n));
  }
  ASSERT_FALSE(got.empty());
  ASSERT_EQ(got.size() % 3, 0u) << probe::Hex(Bytes(got.begin(), got.end()));
  for (size_t i = 0; i < got.size(); i += 3) EXPECT_EQ(got.substr(i, 3), "\x90\x3C\x40");

  EXPECT_TRUE(DisconnectReturns(server.thread));
  EXPECT_TRUE(server.End());
}

// A forwarding server between two peers: what the player plays meanwhile is counted as dropped and
// said once; the next peer gets the player's state (sound, bend, pedal down) before anything newer,
// and no note.
TEST_F(Reconnect, AForwardingEndCountsWhatIsPlayedWithoutAPeerAndSetsTheNextPeerUpFirst) {
  probe::Source keys("keys");
  ASSERT_TRUE(keys.Ok());
  midi_test::UseFreshMidiLayer();
  const int port = loopback::FreePort();
  CableSettings settings{true, "", port, InId(keys.FullName()), 0};
  settings.reconnect = true;
  TestCable<MidiThreadForward> server(settings);
  ASSERT_TRUE(server.page.WaitForLine(kListening));
  auto deliver = [&](uint32_t packed) {
    ForwardMidiInProc(nullptr, MIM_DATA, reinterpret_cast<DWORD_PTR>(server.thread), packed, 0);
  };
  {
    loopback::Socket first = loopback::Connect(port);
    ASSERT_TRUE(first.valid());
    ASSERT_TRUE(server.page.WaitForLine(kForwardConnected));
    for (uint32_t m : {0x05C1u, 0x7F40B1u, 0x403C91u}) deliver(m);   // program, pedal down, a note
    ASSERT_EQ(ReadBytes(first.fd(), 8).size(), 8u);
  }
  ASSERT_TRUE(server.page.WaitForLine(kLostListening));
  // The listening line comes once the socket listens again: a peer that came sooner is refused.
  ASSERT_TRUE(server.page.WaitForLineCount(kListening, 2));
  // Without a peer: a bend, a note and its release.
  for (uint32_t m : {0x6000E1u, 0x403E91u, 0x3E81u}) deliver(m);
  EXPECT_EQ(server.thread->Figures().dropped, 3u);

  loopback::Socket second = loopback::Connect(port);
  ASSERT_TRUE(second.valid());
  ASSERT_TRUE(server.page.WaitForLineCount(kForwardConnected, 2));
  deliver(0x404091u);
  EXPECT_EQ(ReadBytes(second.fd(), 11),
            std::string("\xC1\x05\xE1\x00\x60\xB1\x40\x7F\x91\x40\x40", 11));
  const Lines lines = server.page.Lines();
  const auto said = std::find(lines.begin(), lines.end(), "Dropped 3 messages played while there was no connection");
  ASSERT_NE(said, lines.end());
  EXPECT_EQ(*(said + 1), kForwardConnected);
  EXPECT_TRUE(DisconnectReturns(server.thread));
  second.Close();
  EXPECT_TRUE(server.End());
}

TEST_F(Reconnect, ADisconnectDuringAWaitEndsTheCableAtOnceWithTheUsualLinesAndLetsGoOfItsPort) {
  probe::Sink synth("synth");
  ASSERT_TRUE(synth.Ok());
  const int out = OutId(synth.FullName());

  struct Case {
    const char* what;
    bool connectFirst;        // the wait follows a lost connection (the port is open), or set-up
    std::string waitLine;
    Lines lastLines;
  };
  const Case cases[] = {
      {"a client that never got through", false, "Trying again in 60 s", Join({kReceiveUnable}, kReceiveExit)},
      {"a client whose connection was lost", true, "Connection lost; trying again in 60 s",
       Join({kShuttingDown}, kReceiveExit)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    loopback::Socket listener = loopback::Listen();
    const int port = loopback::PortOf(listener.fd());
    if (!c.connectFirst) listener.Close();
    CableSettings settings{false, "127.0.0.1", port, 0, out};
    settings.reconnect = true;
    settings.retry.first = 60s;
    settings.retry.longest = 60s;
    TestCable<MidiThreadReceive> cable(settings);
    if (c.connectFirst) {
      loopback::Socket peer = loopback::Accept(listener);
      ASSERT_TRUE(peer.valid());
      ASSERT_TRUE(cable.page.WaitForLine(kReceiveConnected));
      ASSERT_TRUE(synth.WaitConnected(5s));
    }
    ASSERT_TRUE(cable.page.WaitForLine(c.waitLine));
    EXPECT_EQ(cable.page.ExitEvents(), 0);
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_TRUE(DisconnectReturns(cable.thread, 1s));
    EXPECT_TRUE(cable.page.WaitForExit(2s));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
    EXPECT_TRUE(cable.End());
    const Lines lines = cable.page.Lines();
    ASSERT_GE(lines.size(), c.lastLines.size() + 1);
    EXPECT_EQ(Lines(lines.end() - c.lastLines.size() - 1, lines.end()), Join({c.waitLine}, c.lastLines));
    // The port was let go of: nothing is connected to the test's port any more.
    EXPECT_TRUE(probe::Connections(synth.FullName()).empty());
  }
}

TEST_F(Reconnect, ManyDropsAndReconnectsLeaveNoDescriptorThreadOrMemoryBehind) {
  probe::Sink synth("synth");
  ASSERT_TRUE(synth.Ok());
  const int out = OutId(synth.FullName());
  loopback::Socket listener = loopback::Listen();
  const int port = loopback::PortOf(listener.fd());

  CableSettings settings{false, "127.0.0.1", port, 0, out};
  settings.reconnect = true;
  // Short waits, and none of the connections lasts: the wait grows to the longest and stays.
  settings.retry.first = 1ms;
  settings.retry.longest = 4ms;
  TestCable<MidiThreadReceive> cable(settings);

  // Each cycle: the cable connects, the peer sends a note and half of the next one, and drops the
  // connection. The half note must never be played: the next connection starts afresh. The whole
  // one is released at the loss.
  std::vector<Bytes> sent;
  int connections = 0;
  // The next connection of the cable, once the cable has taken it up.
  auto next = [&] {
    loopback::Socket peer = loopback::Accept(listener);
    if (peer.valid() && !cable.page.WaitForLineCount(kReceiveConnected, static_cast<size_t>(++connections)))
      peer.Close();
    return peer;
  };
  // The xrun count as each cycle starts: a note may be excused only by a missed JACK cycle while its
  // own cycle, or the next, ran.
  std::vector<uint64_t> xrunsAtCycle;
  auto cycle = [&](int i) {
    xrunsAtCycle.push_back(xruns.Count());
    loopback::Socket peer = next();
    if (!peer.valid()) {
      ADD_FAILURE() << "cycle " << i << ": the cable did not come back";
      return;
    }
    const Bytes note = {0x90, static_cast<uint8_t>(i % 128), static_cast<uint8_t>(1 + i % 127)};
    const unsigned char bytes[] = {note[0], note[1], note[2], 0x90, 0x7F};
    ASSERT_EQ(send(peer.fd(), bytes, sizeof bytes, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof bytes));
    sent.push_back(note);
    // The note is still held when the connection drops: the cable lets go of it at the loss.
    sent.push_back({0x80, note[1], 0x40});
  };
  for (int i = 0; i < 5; ++i) cycle(i);   // the libraries' own descriptors, threads and pools are there from now on
  ASSERT_TRUE(synth.WaitConnected(5s));
  // Counted twice with a connection up, so that both counts hold the same sockets.
  size_t fds = 0, tasks = 0;
  {
    loopback::Socket held = next();
    ASSERT_TRUE(held.valid());
    fds = CountEntries("/proc/self/fd");
    tasks = CountEntries("/proc/self/task");
  }
  const long rss = ResidentKiB();
  for (int i = 5; i < 205 && !HasFailure(); ++i) cycle(i);
  const std::vector<Bytes> got = synth.WaitForMessages(sent.size(), 10s);
  {
    loopback::Socket held = next();
    ASSERT_TRUE(held.valid());
    EXPECT_EQ(CountEntries("/proc/self/fd"), fds);
    EXPECT_EQ(SettledThreadCount(tasks), tasks);
  }
  const long grown = ResidentKiB() - rss;
  std::printf("200 reconnects: peak resident memory grew by %ld KiB\n", grown);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LT(grown, 2 * 1024) << "resident memory grew with the reconnects";
#endif
  // Whole notes only, in order, each once; a note lost in a missed JACK cycle is the only excuse,
  // judged cycle by cycle, and only for a few notes.
  if (probe::CheckDelivery(got, sent) == probe::Delivery::Missing) {
    xruns.Settle();
    xrunsAtCycle.push_back(xruns.Count());
    // What is missing, by the place it was sent at (order is kept and nothing doubled, so the
    // messages that arrived match the sent ones in order).
    size_t missing = 0;
    for (size_t s = 0, g = 0; s < sent.size(); ++s) {
      if (g < got.size() && got[g] == sent[s]) {
        ++g;
        continue;
      }
      ++missing;
      const size_t c = s / 2, last = std::min(c + 2, xrunsAtCycle.size() - 1);
      EXPECT_GT(xrunsAtCycle[last], xrunsAtCycle[c])
          << "cycle " << c << ": " << probe::Hex(sent[s]) << " was lost while JACK kept every cycle";
    }
    constexpr size_t kMostExcused = 8;  // 2% of the notes: more is no longer a missed cycle's doing
    EXPECT_LE(missing, kMostExcused) << missing << " of " << sent.size() << " messages lost";
  }
  EXPECT_EQ(cable.page.ExitEvents(), 0);
  EXPECT_TRUE(DisconnectReturns(cable.thread));
  EXPECT_TRUE(cable.End());
}

TEST_F(Reconnect, WithoutTheSettingALostConnectionEndsTheCableAsBefore) {
  probe::Sink synth("synth");
  ASSERT_TRUE(synth.Ok());
  loopback::Socket listener = loopback::Listen();
  TestCable<MidiThreadReceive> cable(
      CableSettings{false, "127.0.0.1", loopback::PortOf(listener.fd()), 0, OutId(synth.FullName())});
  {
    loopback::Socket peer = loopback::Accept(listener);
    ASSERT_TRUE(peer.valid());
    ASSERT_TRUE(cable.page.WaitForLine(kReceiveConnected));
  }
  EXPECT_TRUE(cable.page.WaitForExit());
  EXPECT_TRUE(cable.End());
  const Lines lines = cable.page.Lines();
  EXPECT_EQ(Lines(lines.end() - 4, lines.end()), Join({kReceiveConnected, kShuttingDown}, kReceiveExit));
}

// ---------------------------------------------------------------------------------------------
// A JACK server that stops and starts again under running cables
// ---------------------------------------------------------------------------------------------
namespace {

const char kRestartChild[] = "WIRROW_CABLE_RESTART_CHILD";

// The program's own ports on the server, asked of a client of its own (the probe's helper client
// would die with the server).
std::vector<std::string> OwnPortsNow() {
  std::vector<std::string> own;
  jack_client_t* client = jack_client_open("look", JackNoStartServer, nullptr);
  if (client == nullptr) return own;
  if (const char** ports = jack_get_ports(client, "^Wirrow", JACK_DEFAULT_MIDI_TYPE, 0)) {
    for (const char** p = ports; *p != nullptr; ++p) own.push_back(*p);
    jack_free(ports);
  }
  jack_client_close(client);
  std::sort(own.begin(), own.end());
  return own;
}

// Plays notes at `keys` until one more reaches `synth`; false after 10 s.
bool NoteCrossesFixed(jack_restart::FixedPort& keys, jack_restart::FixedPort& synth) {
  const int before = synth.Received();
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end) {
    keys.Play();
    std::this_thread::sleep_for(100ms);
    if (synth.Received() > before) return true;
  }
  return false;
}

}  // namespace

TEST(CableOnARestartedServer, RunsInTheChild) {
  if (std::getenv(kRestartChild) == nullptr) GTEST_SKIP() << "runs as the child of ACableThatReconnectsWaitsForItsJackServer";
  jack_restart::PrivateServer server(WIRROW_JACK_SCRUB);
  auto keys = std::make_unique<jack_restart::FixedPort>("restart-keys", true);
  auto synth = std::make_unique<jack_restart::FixedPort>("restart-synth", false);
  ASSERT_FALSE(keys->Name().empty() || synth->Name().empty());
  midi_test::UseFreshMidiLayer();
  const int in = InId(keys->Name()), out = OutId(synth->Name());

  // One cable that reconnects, both ends, and one that does not.
  const int port = loopback::FreePort();
  CableSettings forwardSettings{true, "", port, in, 0};
  forwardSettings.reconnect = true;
  forwardSettings.title = "Kept";
  TestCable<MidiThreadForward> forward(forwardSettings);
  ASSERT_TRUE(forward.page.WaitForLine(kListening));
  CableSettings receiveSettings{false, "127.0.0.1", port, 0, out};
  receiveSettings.reconnect = true;
  receiveSettings.title = "Kept";
  TestCable<MidiThreadReceive> receive(receiveSettings);
  ASSERT_TRUE(receive.page.WaitForLine(kReceiveConnected));
  ASSERT_TRUE(forward.page.WaitForLine(kForwardConnected));
  const int once = loopback::FreePort();
  TestCable<MidiThreadForward> forwardOnce(CableSettings{true, "", once, in, 0});
  ASSERT_TRUE(forwardOnce.page.WaitForLine(kListening));
  TestCable<MidiThreadReceive> receiveOnce(CableSettings{false, "127.0.0.1", once, 0, out});
  ASSERT_TRUE(receiveOnce.page.WaitForLine(kReceiveConnected));
  ASSERT_TRUE(NoteCrossesFixed(*keys, *synth));
  const std::vector<std::string> names = OwnPortsNow();
  ASSERT_EQ(std::count(names.begin(), names.end(), "Wirrow:Kept in"), 1);
  ASSERT_EQ(std::count(names.begin(), names.end(), "Wirrow:Kept out"), 1);

  server.Kill();
  keys->Abandon();
  synth->Abandon();
  // The cable without reconnect ends, saying why; the other says why and waits.
  EXPECT_TRUE(forwardOnce.page.WaitForLineContaining("JACK server has stopped"));
  EXPECT_TRUE(forwardOnce.End());
  EXPECT_TRUE(receiveOnce.End());
  const Lines onceLines = forwardOnce.page.Lines();
  const auto said = std::find_if(onceLines.begin(), onceLines.end(), [](const std::string& line) {
    return line.find("JACK server has stopped") != std::string::npos;
  });
  ASSERT_NE(said, onceLines.end());
  ASSERT_NE(said + 1, onceLines.end());
  EXPECT_EQ(*(said + 1), kShuttingDown);
  EXPECT_TRUE(forward.page.WaitForLineContaining("JACK server has stopped"));
  EXPECT_EQ(forward.page.ExitEvents(), 0);
  EXPECT_EQ(receive.page.ExitEvents(), 0);

  // The server of the same name again, and the test's ports under their old names: the cable's
  // ports come back under theirs, joined to them, and notes cross again.
  ASSERT_TRUE(server.Start());
  keys = std::make_unique<jack_restart::FixedPort>("restart-keys", true);
  synth = std::make_unique<jack_restart::FixedPort>("restart-synth", false);
  EXPECT_TRUE(forward.page.WaitForLineCount("MIDI input port #" + std::to_string(in) + " started", 2, 15s));
  // The receiving end looks at its port once a pass (every 5 s when idle): it may not have seen
  // the gap at all, and then has nothing to say; its notes cross again either way.
  EXPECT_TRUE(NoteCrossesFixed(*keys, *synth));
  const std::vector<std::string> after = OwnPortsNow();
  EXPECT_EQ(std::count(after.begin(), after.end(), "Wirrow:Kept in"), 1);
  EXPECT_EQ(std::count(after.begin(), after.end(), "Wirrow:Kept out"), 1);
  EXPECT_EQ(forward.page.ExitEvents(), 0);
  EXPECT_TRUE(DisconnectReturns(forward.thread));
  EXPECT_TRUE(DisconnectReturns(receive.thread));
  EXPECT_TRUE(forward.End());
  EXPECT_TRUE(receive.End());
  keys.reset();
  synth.reset();
  server.LeaveToTheEnd();
}

TEST(CableOnARestartedServer, ACableThatReconnectsWaitsForItsJackServerAndOneThatDoesNotEnds) {
  if (std::getenv(kRestartChild) != nullptr) GTEST_SKIP() << "the child runs the other half";
  const jack_restart::ChildRun run = jack_restart::RunChild(
      {"/proc/self/exe", "--gtest_filter=CableOnARestartedServer.RunsInTheChild"},
      "wirrow-cable-restart-" + std::to_string(getpid()), {std::string(kRestartChild) + "=1", "JACK_NO_AUDIO_RESERVATION=1"},
      std::chrono::seconds(150));
  std::system("python3 " WIRROW_JACK_SCRUB);
  ASSERT_TRUE(run.finished) << run.out;
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.out << run.err;
  EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out;
}
