// RtpCableTest.cpp
// Cables that speak RTP-MIDI, between real JACK ports of the test: against npm's rtpmidi both
// ways, and two of ours through a UDP relay of the test's own that drops chosen packets or goes
// silent.
#include <poll.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/RtpPayload.h"
#include "JoinedCable.h"
#include "RtpNodePeer.h"

using namespace std::chrono_literals;
using namespace cable;

// ---------------------------------------------------------------------------------------------
// declarations
// ---------------------------------------------------------------------------------------------

namespace {

// Between a client cable (which invites the relay's even port) and a server cable: forwards every
// packet both ways, unless told to drop a packet from the server or to stop forwarding at all
// (a peer that went silent: no goodbye, no error).
class Relay {
public:
  // Takes the server's control port; its data port is taken to be the next one up. Check Ok()
  // before use, as the thread runs only when all sockets opened.
  explicit Relay(uint16_t serverPort);
  ~Relay();
  bool Ok() const { return m_ok; }
  uint16_t Port() const { return m_client.port; }
  // Drops every MIDI packet from the server for which `drop` says so (called on the relay's
  // thread with the packet's command section).
  void DropWhen(std::function<bool(const uint8_t* commands, size_t size)> drop);
  // There is no way back: once silent, the relay discards packets in both directions until it is
  // destroyed.
  void Silence() { m_silent = true; }
  int Dropped() const { return m_dropped; }

private:
  void Run();
  // Empties socket `from` and sends each packet on through `to`. `remember`, when given, receives
  // the sender's address; `target` is where the packets go.
  void Forward(int from, int to, sockaddr_in* remember, const sockaddr_in* target, bool fromServer);

  rtp_peer::UdpPair m_client;
  // Sockets facing the server, one for each of its two ports; the server sees these as its peer
  // and answers to them.
  int m_toServerControl = -1, m_toServerData = -1;
  // The server's addresses are fixed in the constructor. The client's are learned from its
  // packets, and a port of 0 means it has not been heard yet.
  sockaddr_in m_serverControl{}, m_serverData{}, m_clientControl{}, m_clientData{};
  // Guards m_drop, which the test thread sets while the relay thread may be calling it.
  std::mutex m_lock;
  std::function<bool(const uint8_t*, size_t)> m_drop;
  // Written by the test thread and read by the relay thread, hence atomic.
  std::atomic<bool> m_silent{false}, m_stop{false};
  std::atomic<int> m_dropped{0};
  bool m_ok = false;
  std::thread m_thread;
};

// Whether `pattern` is among `commands`.
bool Holds(const uint8_t* commands, size_t size, const Bytes& pattern);
// How many releases of `key` (a note-off, or a note-on at velocity 0) on channel 1 the synth heard.
size_t ReleasesOf(const std::vector<Bytes>& heard, uint8_t key);
size_t Count(const std::vector<Bytes>& heard, const Bytes& message);

const std::string kRtpLost = "No answer to the clock sync for 10 s: the session is lost";

class RtpCable : public ::testing::Test {
protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so without a JACK server each
    // test stops here with the hint.
    ASSERT_TRUE(xruns.Ok()) << "needs a JACK server: source scripts/services.sh; wirrow_start_jack 1024";
    midi_test::UseFreshMidiLayer();
  }
  // Settings for an RTP cable. `in` and `out` are port ids, and the tests pass 0 for the direction
  // they don't use. The title is the name the node peer reports, as in "UP Cable 3".
  static CableSettings Rtp(bool server, const char* host, int port, int in, int out) {
    CableSettings s{server, host, port, in, out, true};
    s.rtp = true;
    s.title = "Cable 3";
    return s;
  }
  // The page's exact line for a listening server: port 5004 gives "ports 5004 and 5005". Tests
  // wait for it before they let a peer invite.
  static std::string Waiting(int port) {
    return "\n*** Waiting for an RTP-MIDI session on ports " + std::to_string(port) + " and " +
           std::to_string(port + 1) + " ***\n";
  }
  probe::XrunCounter xruns;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// implementation
// ---------------------------------------------------------------------------------------------

namespace {

sockaddr_in LoopbackAt(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A non-blocking UDP socket on a loopback port the kernel picks (port 0), or -1. Forward relies on
// the non-blocking mode to know when a socket is empty.
int AnyUdp() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in a = LoopbackAt(0);
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

Relay::Relay(uint16_t serverPort) {
  m_serverControl = LoopbackAt(serverPort);
  m_serverData = LoopbackAt(static_cast<uint16_t>(serverPort + 1));
  m_toServerControl = AnyUdp();
  m_toServerData = AnyUdp();
  m_ok = m_client.Open() && m_toServerControl >= 0 && m_toServerData >= 0;
  // Started last, since Run uses the sockets and server addresses set above.
  if (m_ok) m_thread = std::thread([this] { Run(); });
}

Relay::~Relay() {
  m_stop = true;
  // The thread must be gone before its sockets are closed. It sees m_stop after at most one poll
  // timeout of about 20 ms, and it was never started if the constructor failed.
  if (m_thread.joinable()) m_thread.join();
  if (m_toServerControl >= 0) close(m_toServerControl);
  if (m_toServerData >= 0) close(m_toServerData);
}

void Relay::DropWhen(std::function<bool(const uint8_t*, size_t)> drop) {
  // The hook is called with this lock held, so it must not call DropWhen itself.
  std::lock_guard<std::mutex> lock(m_lock);
  m_drop = std::move(drop);
}

void Relay::Run() {
  while (!m_stop) {
    pollfd fds[4] = {{m_client.control, POLLIN, 0}, {m_client.data, POLLIN, 0}, {m_toServerControl, POLLIN, 0},
                     {m_toServerData, POLLIN, 0}};
    // The result is not needed, since Forward returns at once on an empty socket. The timeout is
    // there so that m_stop is looked at even without traffic.
    poll(fds, 4, 20);
    // The client's side goes first, so its address is known by the time the server's answers are
    // forwarded in the same round.
    Forward(m_client.control, m_toServerControl, &m_clientControl, &m_serverControl, false);
    Forward(m_client.data, m_toServerData, &m_clientData, &m_serverData, false);
    Forward(m_toServerControl, m_client.control, nullptr, &m_clientControl, true);
    Forward(m_toServerData, m_client.data, nullptr, &m_clientData, true);
  }
}

void Relay::Forward(int from, int to, sockaddr_in* remember, const sockaddr_in* target, bool fromServer) {
  uint8_t buffer[2048];
  for (;;) {
    sockaddr_in sender{};
    socklen_t length = sizeof sender;
    const ssize_t n = recvfrom(from, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&sender), &length);
    // On these non-blocking sockets this is the normal way out: nothing more is queued.
    if (n < 0) return;
    // Still reads while silent: packets left queued would make poll return at once each time and
    // the loop spin.
    if (m_silent) continue;
    // Stored for every packet, so a client that comes back from another port is followed.
    if (remember) *remember = sender;
    // Only the server's MIDI packets are offered to the hook. Session commands pass, so dropping
    // MIDI does not disturb the session itself, and a packet that does not parse is forwarded as
    // it is.
    if (fromServer && !IsSessionCommand(buffer, static_cast<size_t>(n))) {
      const std::optional<RtpPacketView> packet = ParseRtpPacket(buffer, static_cast<size_t>(n));
      std::lock_guard<std::mutex> lock(m_lock);
      if (packet && m_drop && m_drop(packet->commands, packet->commandsSize)) {
        ++m_dropped;
        continue;
      }
    }
    // The client has not sent anything on this port yet, so there is nowhere to send to.
    if (target->sin_port == 0) continue;
    sendto(to, buffer, static_cast<size_t>(n), 0, reinterpret_cast<const sockaddr*>(target), sizeof *target);
  }
}

bool Holds(const uint8_t* commands, size_t size, const Bytes& pattern) {
  // Looks for the bytes in a row at any offset, so {0x80, 60} finds a note-off of key 60 whatever
  // its velocity.
  return std::search(commands, commands + size, pattern.begin(), pattern.end()) != commands + size;
}

size_t ReleasesOf(const std::vector<Bytes>& heard, uint8_t key) {
  return static_cast<size_t>(std::count_if(heard.begin(), heard.end(), [key](const Bytes& m) {
    // For key 60 both {0x80, 60, 64} and {0x90, 60, 0} count, while {0x90, 60, 100} does not.
    return m.size() == 3 && m[1] == key && (m[0] == 0x80 || (m[0] == 0x90 && m[2] == 0));
  }));
}

size_t Count(const std::vector<Bytes>& heard, const Bytes& message) {
  return static_cast<size_t>(std::count(heard.begin(), heard.end(), message));
}

// Reads the node peer's lines until `done` or the limit.
bool WaitForNode(rtp_peer::NodePeer& node, const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    node.Read();
    // Checked after reading and before the deadline, so lines that arrive at the last moment still
    // count.
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    pollfd fd{node.fd(), POLLIN, 0};
    // Wakes for new output, or after 50 ms to look at the deadline again.
    poll(&fd, 1, 50);
  }
}

}  // namespace

// The cable is the server and the node peer invites it, plays five notes and says goodbye. The
// test follows the session from the waiting line to the cable's own exit.
TEST_F(RtpCable, TheirSessionInvitesAServerCableItsNotesReachTheSynthAndTheirByeEndsTheCable) {
  std::string why;
  const std::string module = rtp_peer::FindRtpmidi(why);
  // Without the npm module there is no peer to test against, so the test is skipped with the
  // reason and does not fail.
  if (module.empty()) GTEST_SKIP() << why;
  probe::Sink synth("rtp synth");
  ASSERT_TRUE(synth.Ok());
  const uint16_t port = rtp_peer::FreeEvenPort();
  TestCable<MidiThreadReceive> receive(Rtp(true, "", port, 0, OutId(synth.FullName())));
  ASSERT_TRUE(receive.page.WaitForLine(Waiting(port)));

  rtp_peer::NodePeer node;
  ASSERT_TRUE(node.Start(module, rtp_peer::FreeEvenPort(), {"invite", std::to_string(port), "0"}));
  EXPECT_TRUE(receive.page.WaitForLine("RTP-MIDI session with \"node peer\"", 15s)) << receive.page.Transcript();
  // Five notes with a note-on and a note-off each make the 10 messages.
  const std::vector<Bytes> heard = synth.WaitForMessages(10, 15s);
  std::vector<Bytes> scale;
  for (uint8_t note : {60, 62, 64, 65, 67}) {
    scale.push_back({0x90, note, 100});
    scale.push_back({0x80, note, 64});
  }
  EXPECT_EQ(scale, heard);
  // Their goodbye ends the session, and a cable that does not reconnect ends with it, cleanly.
  EXPECT_TRUE(receive.page.WaitForLine("node peer ended the session", 15s)) << receive.page.Transcript();
  EXPECT_TRUE(receive.page.WaitForExit(10s));
  // Run for its reading: it gathers the node's remaining lines before they are counted below, so a
  // second "UP" would show.
  WaitForNode(node, [&] { return node.Said("BYE SENT"); }, 5s);
  EXPECT_EQ(node.Count("UP Cable 3"), 1u) << node.Transcript();
  EXPECT_EQ(receive.run.Figures().lostPackets, 0u);
}

TEST_F(RtpCable, AServerCableAnswersAPeerOutsideTheAllowListWithNo) {
  std::string why;
  const std::string module = rtp_peer::FindRtpmidi(why);
  if (module.empty()) GTEST_SKIP() << why;
  const uint16_t port = rtp_peer::FreeEvenPort();
  CableSettings settings = Rtp(true, "", port, 0, 0);
  settings.allow = "10.9.9.9";
  TestCable<MidiThreadReceive> receive(settings);
  ASSERT_TRUE(receive.page.WaitForLine(Waiting(port)));
  rtp_peer::NodePeer node;
  ASSERT_TRUE(node.Start(module, rtp_peer::FreeEvenPort(), {"invite", std::to_string(port), "0"}));
  EXPECT_TRUE(receive.page.WaitForLineStartingWith("Refused connection from 127.0.0.1", 15s)) << receive.page.Transcript();
  node.Read();
  // The node prints an "UP" line for a session that came about, so none may be there after the
  // refusal.
  EXPECT_EQ(node.Count("UP "), 0u) << node.Transcript();
  receive.run.Stop(true);
}

// The roles are swapped here: the node peer listens and the cable invites it. The notes go from
// the JACK source through the cable to the node, which prints what it hears.
TEST_F(RtpCable, AClientCableInvitesTheirSessionNotesFromTheKeyboardArriveAndOurByeEndsIt) {
  std::string why;
  const std::string module = rtp_peer::FindRtpmidi(why);
  if (module.empty()) GTEST_SKIP() << why;
  probe::Source keys("rtp keys");
  ASSERT_TRUE(keys.Ok());
  const uint16_t theirs = rtp_peer::FreeEvenPort();
  rtp_peer::NodePeer node;
  ASSERT_TRUE(node.Start(module, theirs, {"listen"}));
  TestCable<MidiThreadForward> forward(Rtp(false, "127.0.0.1", theirs, InId(keys.FullName()), 0));
  ASSERT_TRUE(forward.page.WaitForLine(kForwardConnected, 15s)) << forward.page.Transcript();
  // Notes played before JACK has connected the source to the cable would reach nobody.
  ASSERT_TRUE(keys.WaitConnected(5s));
  // (Their library reads the name up to the packet's end, its NUL included.)
  ASSERT_TRUE(WaitForNode(node, [&] { return node.Count("UP Cable 3") > 0; }, 10s)) << node.Transcript();
  for (uint8_t note : {72, 74, 76, 77, 79}) {
    keys.Play({0x90, note, 100});
    keys.Play({0x80, note, 64});
  }
  EXPECT_TRUE(WaitForNode(node, [&] { return node.Count("MIDI ") >= 10; }, 15s)) << node.Transcript();
  std::vector<std::string> theyHeard;
  for (const std::string& l : node.lines)
    if (l.rfind("MIDI ", 0) == 0) theyHeard.push_back(l);
  // The node prints hex: key 72 is 48, velocity 100 is 64 and velocity 64 is 40.
  const std::vector<std::string> expected = {"MIDI 90 48 64", "MIDI 80 48 40", "MIDI 90 4a 64", "MIDI 80 4a 40",
                                             "MIDI 90 4c 64", "MIDI 80 4c 40", "MIDI 90 4d 64", "MIDI 80 4d 40",
                                             "MIDI 90 4f 64", "MIDI 80 4f 40"};
  EXPECT_EQ(expected, theyHeard);
  // Our stop says goodbye: their session ends.
  forward.run.Stop(true);
  EXPECT_TRUE(forward.End());
  EXPECT_TRUE(WaitForNode(node, [&] { return node.Said("ENDED"); }, 10s)) << node.Transcript();
}

// Two chosen packets are lost on the way from the forwarding cable to the receiving one. The synth
// must still hear each release once: a missing one would leave a note or the pedal hanging, and a
// second would mean that a recovery was repeated.
TEST_F(RtpCable, ReleasesInLostPacketsComeBackFromTheJournalOnceEach) {
  probe::Source keys("rtp keys");
  probe::Sink synth("rtp synth");
  ASSERT_TRUE(keys.Ok() && synth.Ok());
  const uint16_t port = rtp_peer::FreeEvenPort();
  // The forwarding cable is made the server because the relay's hook sees only packets from the
  // server.
  TestCable<MidiThreadForward> forward(Rtp(true, "", port, InId(keys.FullName()), 0));
  ASSERT_TRUE(forward.page.WaitForLine(Waiting(port)));
  Relay relay(port);
  ASSERT_TRUE(relay.Ok());
  // The first packet with the note-off of key 60 and the first with the pedal's release.
  std::atomic<bool> noteOffDropped{false}, pedalDropped{false};
  relay.DropWhen([&](const uint8_t* commands, size_t size) {
    // The assignment also yields true, which drops this packet. With the flag set, later packets
    // holding the same bytes pass.
    if (!noteOffDropped && Holds(commands, size, {0x80, 60})) return noteOffDropped = true;
    if (!pedalDropped && Holds(commands, size, {0xB0, 64, 0})) return pedalDropped = true;
    return false;
  });
  TestCable<MidiThreadReceive> receive(Rtp(false, "127.0.0.1", relay.Port(), 0, OutId(synth.FullName())));
  ASSERT_TRUE(forward.page.WaitForLine(kForwardConnected, 15s)) << forward.page.Transcript();
  ASSERT_TRUE(receive.page.WaitForLine(kReceiveConnected, 15s)) << receive.page.Transcript();
  ASSERT_TRUE(keys.WaitConnected(5s));

  // Each message to be lost has others after it: key 62 follows the release of key 60, and key 64
  // follows the pedal's release. Without a later packet the loss would not be noticed this way.
  const std::vector<Bytes> played = {{0xB0, 64, 127}, {0x90, 60, 100}, {0x80, 60, 64}, {0x90, 62, 100},
                                     {0x80, 62, 64},  {0xB0, 64, 0},   {0x90, 64, 100}, {0x80, 64, 64}};
  for (const Bytes& m : played) {
    keys.Play(m);
    // Each in a packet of its own as a rule, so that the packet after a lost one brings its journal.
    std::this_thread::sleep_for(30ms);
  }
  // All 8 messages are expected, the two dropped ones included, as recovery has to supply them.
  const std::vector<Bytes> heard = synth.WaitForMessages(8, 15s);
  EXPECT_TRUE(noteOffDropped && pedalDropped) << relay.Dropped();
  EXPECT_EQ(ReleasesOf(heard, 60), 1u);
  EXPECT_EQ(ReleasesOf(heard, 62), 1u);
  EXPECT_EQ(ReleasesOf(heard, 64), 1u);
  EXPECT_EQ(Count(heard, {0xB0, 64, 0}), 1u);
  EXPECT_TRUE(receive.page.WaitForLineContaining("recovered from the journal")) << receive.page.Transcript();
  const CableFigures figures = receive.run.Figures();
  // At least one and not exactly two, as the claim that matters is the next one: whatever was lost
  // was also recovered.
  EXPECT_GE(figures.lostPackets, 1u);
  EXPECT_EQ(figures.recoveredPackets, figures.lostPackets);
  // Nothing is held any more: the end of the cable releases nothing.
  receive.run.Stop(true);
  EXPECT_TRUE(receive.End());
  // Compared with the count before the stop, so an extra release sent at the end would show.
  EXPECT_EQ(synth.Messages().size(), heard.size());
}

// Holds one note, then cuts both directions without a goodbye. The receiving cable has to notice
// by itself, report the loss, exit, and release the note it had passed on.
TEST_F(RtpCable, APeerThatGoesSilentIsLostWithinTheClockSyncBoundAndItsHeldNoteIsReleased) {
  probe::Source keys("rtp keys");
  probe::Sink synth("rtp synth");
  ASSERT_TRUE(keys.Ok() && synth.Ok());
  const uint16_t port = rtp_peer::FreeEvenPort();
  TestCable<MidiThreadForward> forward(Rtp(true, "", port, InId(keys.FullName()), 0));
  ASSERT_TRUE(forward.page.WaitForLine(Waiting(port)));
  Relay relay(port);
  ASSERT_TRUE(relay.Ok());
  TestCable<MidiThreadReceive> receive(Rtp(false, "127.0.0.1", relay.Port(), 0, OutId(synth.FullName())));
  ASSERT_TRUE(receive.page.WaitForLine(kReceiveConnected, 15s)) << receive.page.Transcript();
  ASSERT_TRUE(forward.page.WaitForLine(kForwardConnected, 15s));
  ASSERT_TRUE(keys.WaitConnected(5s));
  keys.Play({0x90, 60, 100});
  // The note-on must have arrived before the relay goes silent, or there would be no held note to
  // release.
  ASSERT_EQ(synth.WaitForMessages(1, 10s).size(), 1u);

  relay.Silence();
  // The bound is 10 s without an answer to the clock sync; the wait allows for the sync's period.
  EXPECT_TRUE(receive.page.WaitForLine(kRtpLost, 30s)) << receive.page.Transcript();
  EXPECT_TRUE(receive.page.WaitForExit(10s));
  // The note-on from before plus the release that the ending cable sends.
  const std::vector<Bytes> heard = synth.WaitForMessages(2, 10s);
  EXPECT_EQ(ReleasesOf(heard, 60), 1u);
  forward.run.Stop(true);
}

// Sends one 3000-byte message and a note after it, and checks at the synth that both arrive whole
// and in order. The relay only watches how the message was divided.
TEST_F(RtpCable, ALongSystemExclusiveMessageCrossesInSegmentsAndArrivesWhole) {
  probe::Source keys("rtp keys");
  probe::Sink synth("rtp synth");
  ASSERT_TRUE(keys.Ok() && synth.Ok());
  const uint16_t port = rtp_peer::FreeEvenPort();
  TestCable<MidiThreadForward> forward(Rtp(true, "", port, InId(keys.FullName()), 0));
  ASSERT_TRUE(forward.page.WaitForLine(Waiting(port)));
  Relay relay(port);
  ASSERT_TRUE(relay.Ok());
  // Counts the packets that carry a part of it: more than one.
  std::atomic<int> parts{0};
  // The hook serves as a counter here: it returns false each time, so nothing is dropped.
  relay.DropWhen([&](const uint8_t* commands, size_t size) {
    // The size limit leaves out short packets such as the one with the note, so only large pieces
    // of the message count.
    if (size > 500) ++parts;
    return false;
  });
  TestCable<MidiThreadReceive> receive(Rtp(false, "127.0.0.1", relay.Port(), 0, OutId(synth.FullName())));
  ASSERT_TRUE(receive.page.WaitForLine(kReceiveConnected, 15s)) << receive.page.Transcript();
  ASSERT_TRUE(forward.page.WaitForLine(kForwardConnected, 15s));
  ASSERT_TRUE(keys.WaitConnected(5s));
  const Bytes dump = Sysex(3000);
  keys.Play(dump);
  // Played right behind the dump, so it shows that a short message neither overtakes the segments
  // nor gets mixed into them.
  keys.Play({0x90, 60, 100});
  const std::vector<Bytes> heard = synth.WaitForMessages(2, 15s);
  // Fatal on purpose: the next lines index both messages.
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[0], dump);
  EXPECT_EQ(heard[1], (Bytes{0x90, 60, 100}));
  EXPECT_GE(parts.load(), 3);
  forward.run.Stop(true);
}
