// CablePartsTest.cpp
// The cable's parts without a cable thread: the back-off, the forwarding send path over a scripted
// connection, the line queue's back-pressure, and the TCP set-up on loopback.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <mutex>

#include "Loopback.h"
#include "engine/CableLineQueue.h"
#include "engine/CableRetry.h"
#include "engine/CableSetUp.h"
#include "engine/ForwardSendPath.h"
#include "engine/MidiPeerFilter.h"
#include "engine/MidiStream.h"
#include "engine/ReceivePlayPath.h"
#include "platform/Socket.h"

using namespace std::chrono_literals;

namespace {

// --- the back-off ------------------------------------------------------------------------------

TEST(CableRetry, WaitsDoubleUpToTheLongestAndALongConnectionStartsThemOver) {
  CableRetry retry(CableRetryTiming{500ms, 5000ms, 5000ms});
  std::vector<long> waits;
  for (int i = 0; i < 6; ++i) waits.push_back(static_cast<long>(retry.NextWait().count()));
  EXPECT_EQ((std::vector<long>{500, 1000, 2000, 4000, 5000, 5000}), waits);
  // A connection dropped at once does not start the waits over: a busy peer is tried seldom.
  retry.ConnectionLost(1s);
  EXPECT_EQ(5000, retry.NextWait().count());
  retry.ConnectionLost(5s);
  EXPECT_EQ(500, retry.NextWait().count());
}

// --- the forwarding send path --------------------------------------------------------------------

// A connection that takes `room` bytes and then nothing until the test makes room again.
struct ScriptedConnection {
  size_t room = 1 << 20;
  bool failed = false;
  int error = 0;   // of a failed send
  std::string wire;
  ForwardSendPath::Send Send() {
    return [this](SOCKET, const unsigned char* data, size_t length) -> ForwardSendPath::SendResult {
      if (failed) return {0, true, error};
      const size_t n = std::min(room, length);
      wire.append(reinterpret_cast<const char*>(data), n);
      room -= n;
      return {n, false};
    };
  }
};

constexpr uint32_t NoteOn(int key) { return 0x90u | static_cast<uint32_t>(key) << 8 | 0x40u << 16; }
constexpr uint32_t NoteOff(int key) { return 0x80u | static_cast<uint32_t>(key) << 8; }

std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s += static_cast<char>(b);
  return s;
}

TEST(ForwardSendPath, AUnitGoesStraightOutOrWholeBehindWhatIsQueuedAndInOrder) {
  ScriptedConnection c;
  ForwardSendPath path(c.Send(), 64);
  path.Open(3);
  bool wake = true;
  EXPECT_EQ(3u, path.SendShort(NoteOn(60), &wake));
  EXPECT_FALSE(wake) << "a unit the connection took whole needs no wake";
  EXPECT_FALSE(path.WantsToSend());

  // The connection takes one byte: the rest of the unit goes first in the queue, the next behind.
  c.room = 1;
  EXPECT_EQ(3u, path.SendShort(NoteOn(61), &wake));
  EXPECT_TRUE(wake);
  EXPECT_EQ(3u, path.SendShort(NoteOn(62), &wake));
  EXPECT_FALSE(wake) << "the queue was not empty";
  EXPECT_EQ(5u, path.QueuedBytes());
  c.room = 100;
  path.OnWritable();
  EXPECT_FALSE(path.WantsToSend());
  EXPECT_EQ(Bytes({0x90, 60, 0x40, 0x90, 61, 0x40, 0x90, 62, 0x40}), c.wire);
  EXPECT_EQ(0u, path.Dropped());
}

TEST(ForwardSendPath, AFullQueueDropsWholeUnitsButOwesTheReleaseOfANoteThatWentOut) {
  ScriptedConnection c;
  ForwardSendPath path(c.Send(), 6);
  path.Open(3);
  bool wake = false;
  ASSERT_EQ(3u, path.SendShort(NoteOn(60), &wake));   // out on the wire
  c.room = 0;
  ASSERT_EQ(3u, path.SendShort(NoteOn(61), &wake));   // queued
  ASSERT_EQ(3u, path.SendShort(NoteOn(62), &wake));   // queued: the queue is full
  EXPECT_EQ(0u, path.SendShort(NoteOn(63), &wake)) << "no room: dropped";
  EXPECT_EQ(1u, path.Dropped());
  EXPECT_EQ(0u, path.SendShort(NoteOff(60), &wake)) << "owed, not dropped";
  EXPECT_EQ(0u, path.SendShort(NoteOff(63), &wake)) << "its note never went out: dropped too";
  EXPECT_EQ(2u, path.Dropped());
  const unsigned char sysex[] = {0xF0, 1, 0xF7};
  EXPECT_FALSE(path.SendSysex(sysex, sizeof sysex, &wake)) << "while a release is owed only releases go";

  // Room again: the owed release goes before anything newer.
  c.room = 100;
  path.OnWritable();
  ASSERT_EQ(3u, path.SendShort(NoteOn(64), &wake));
  EXPECT_EQ(Bytes({0x90, 60, 0x40, 0x90, 61, 0x40, 0x90, 62, 0x40, 0x80, 60, 0x40, 0x90, 64, 0x40}), c.wire);

  bool held = true;
  EXPECT_EQ(3u, path.DropsToReport(true, &held));
  EXPECT_FALSE(held);
  EXPECT_EQ(0u, path.DropsToReport(true, &held)) << "each drop is reported once";
}

TEST(ForwardSendPath, AFailedOrClosedConnectionTakesNothingMoreAndCountsNoDrop) {
  ScriptedConnection c;
  ForwardSendPath path(c.Send(), 64);
  path.Open(3);
  bool wake = false;
  c.room = 1;
  path.SendShort(NoteOn(60), &wake);
  ASSERT_TRUE(path.WantsToSend());
  c.failed = true;
  path.OnWritable();
  EXPECT_FALSE(path.WantsToSend()) << "a failed connection's queue is thrown away";
  EXPECT_EQ(3u, path.SendShort(NoteOn(61), &wake)) << "taken: the read reports the loss";
  path.Close();
  EXPECT_EQ(0u, path.SendShort(NoteOn(62), &wake));
  EXPECT_EQ(0u, path.Dropped());
}

// A long system-exclusive message comes in pieces. Queue of 8 bytes, a peer that plays messages of
// up to 12 bytes: the table gives the steps, the bytes that reach the wire once the connection
// takes everything, the drops counted, and what the peer plays of them.
TEST(ForwardSendPath, ALongMessageIsSentWholeOrDroppedWholeNeverSpliced) {
  struct Step {
    char op;             // 'p' a piece, 'n' a note-on, 'r' room on the connection, 'c' closed and opened again
    std::string bytes;   // 'p'
    size_t n;            // 'n' the key, 'r' the room
  };
  const auto P = [](std::initializer_list<int> b) { return Step{'p', Bytes(b), 0}; };
  const auto N = [](int key) { return Step{'n', "", static_cast<size_t>(key)}; };
  const auto R = [](size_t room) { return Step{'r', "", room}; };
  const Step C{'c', "", 0};
  const struct Case {
    const char* what;
    std::vector<Step> steps;
    std::string wire;
    uint64_t dropped;
    std::vector<std::string> played;   // the messages the peer plays from the wire, in order
  } kCases[] = {
      {"the first piece finds no room: every piece through the end is dropped, counted once",
       {R(0), N(60), P({0xF0, 1, 0xF7}), P({0xF0, 1, 2, 3}), P({4, 5}), P({6, 0xF7}), R(100), P({0xF0, 7, 0xF7})},
       Bytes({0x90, 60, 0x40, 0xF0, 1, 0xF7, 0xF0, 7, 0xF7}), 1,
       {Bytes({0x90, 60, 0x40}), Bytes({0xF0, 1, 0xF7}), Bytes({0xF0, 7, 0xF7})}},
      {"once its start is taken the rest follows past the capacity; what comes after finds no room",
       {R(0), P({0xF0, 1, 2, 3}), P({4, 5, 6, 7}), P({8, 9, 10, 0xF7}), N(60), R(100)},
       Bytes({0xF0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0xF7}), 1, {Bytes({0xF0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0xF7})}},
      {"a message longer than the peer plays is ended with its end byte where the reserve ends",
       {R(0), P({0xF0, 1, 2, 3}), P({4, 5, 6, 7}), P({8, 9, 10, 11}), P({12, 13, 14, 0xF7}), R(100),
        P({0xF0, 20, 0xF7})},
       Bytes({0xF0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0xF7, 0xF0, 20, 0xF7}), 1, {Bytes({0xF0, 20, 0xF7})}},
      {"or filled up to that length when its next piece would pass it, the pieces after dropped",
       {R(0), P({0xF0, 1, 2, 3, 4, 5, 6, 7}), P({8, 9, 10, 11, 12, 13, 14, 15}), P({16, 0xF7}), R(100), N(61)},
       Bytes({0xF0, 1, 2, 3, 4, 5, 6, 7, 0, 0, 0, 0, 0xF7, 0x90, 61, 0x40}), 1, {Bytes({0x90, 61, 0x40})}},
      {"a message the layer cut short (a new start comes) is filled for the peer to throw away",
       {P({0xF0, 1, 2, 3}), P({0xF0, 5, 0xF7})},
       Bytes({0xF0, 1, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0xF7, 0xF0, 5, 0xF7}), 0, {Bytes({0xF0, 5, 0xF7})}},
      {"the rest of a message begun on a closed connection never reaches the next one",
       {P({0xF0, 1, 2, 3}), C, P({4, 5}), P({6, 0xF7}), P({0xF0, 9, 0xF7})},
       Bytes({0xF0, 1, 2, 3, 0xF0, 9, 0xF7}), 0, {}},
      {"a piece whose start never came is thrown away through its end",
       {P({4, 5, 0xF7}), N(62)}, Bytes({0x90, 62, 0x40}), 0, {Bytes({0x90, 62, 0x40})}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    ScriptedConnection connection;
    ForwardSendPath path(connection.Send(), 8, 12);
    path.Open(3);
    bool wake = false;
    for (const Step& step : c.steps) {
      if (step.op == 'p') {
        path.SendSysex(reinterpret_cast<const unsigned char*>(step.bytes.data()), step.bytes.size(), &wake);
      } else if (step.op == 'n') {
        path.SendShort(NoteOn(static_cast<int>(step.n)), &wake);
      } else if (step.op == 'r') {
        connection.room = step.n;
        path.OnWritable();
      } else {
        path.Close();
        path.Open(3);
      }
    }
    connection.room = 1000;
    path.OnWritable();
    EXPECT_EQ(c.wire, connection.wire);
    EXPECT_EQ(c.dropped, path.Dropped());
    // The case that closes the connection starts the peer's reader afresh after it.
    if (!c.played.empty()) {
      MidiStreamReader reader(true, 12);
      std::vector<MidiStreamItem> items;
      reader.Feed(reinterpret_cast<const unsigned char*>(connection.wire.data()), connection.wire.size(), items);
      std::vector<std::string> played;
      for (const MidiStreamItem& item : items) {
        if (item.kind == MidiStreamItem::SysexMessage) {
          played.emplace_back(item.bytes.begin(), item.bytes.end());
        } else {
          unsigned char bytes[3];
          played.emplace_back(reinterpret_cast<char*>(bytes), EncodeShortMessage(item.packed, bytes));
        }
      }
      EXPECT_EQ(c.played, played);
    }
  }
}

// --- the receiving end's lines ----------------------------------------------------------------

struct LineHost : ReceivePlayPath::Host {
  std::vector<std::string> lines;
  void PlayLine(const wxString& line) override { lines.push_back(line.utf8_string()); }
  void Played(uint64_t) override {}
};

TEST(ReceivePlayPath, AFloodOfSystemExclusiveMessagesShowsTenLinesThenHowManyMoreCame) {
  LineHost host;
  ReceivePlayPath path(host, true);
  std::string stream;
  for (int i = 0; i < 25; ++i) stream += Bytes({0xF0, i, 0xF7});
  path.Feed(reinterpret_cast<const unsigned char*>(stream.data()), stream.size(), [] { return false; });
  EXPECT_TRUE(path.WriteMoreSysex(false)) << "the second has not ended: the count is held back";
  EXPECT_FALSE(path.WriteMoreSysex(true));
  std::vector<std::string> expected;
  for (int i = 0; i < 10; ++i) expected.push_back("-16 " + std::to_string(i) + " -9 ");
  expected.push_back("(and 15 more system-exclusive messages)");
  EXPECT_EQ(expected, host.lines);
  host.lines.clear();
  path.WriteMoreSysex(true);
  EXPECT_TRUE(host.lines.empty()) << "a count is written once";
}

// What a forwarding end that reconnects does between two connections: what is played meanwhile is
// counted as dropped (and reported once), and what it set up goes first on the next connection,
// whole messages and no notes. A cable that ends counts nothing, and a plain Open replays nothing.
TEST(ForwardSendPath, BetweenConnectionsPlayedMessagesCountAsDroppedAndTheNextConnectionGetsThePlayersStateFirst) {
  struct Case {
    const char* what;
    bool reconnects;
    std::string second;   // what the second connection gets
    uint64_t dropped;
  };
  const std::string state = Bytes({0xB0, 0x00, 0x02, 0xC0, 0x05, 0xE0, 0x00, 0x50, 0xB0, 0x40, 0x7F});
  const Case cases[] = {
      {"a cable that reconnects", true, state + Bytes({0x90, 0x3E, 0x40}), 4},
      {"a cable that ends (and a plain Open)", false, Bytes({0x90, 0x3E, 0x40}), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedConnection wire;
    ForwardSendPath path(wire.Send(), 64);
    path.Open(3);
    bool wake = false;
    // The sound, the pedal and a note on the first connection.
    for (uint32_t m : {0x0200B0u, 0x05C0u, 0x7F40B0u, NoteOn(60)}) path.SendShort(m, &wake);
    path.Close(c.reconnects);
    // Played while there is no connection: the bend, a note and its release, a piece of sysex.
    for (uint32_t m : {0x5000E0u, NoteOn(61), NoteOff(61)})
      EXPECT_EQ(0u, path.SendShort(m, &wake));
    const unsigned char sysex[] = {0xF0, 0x01, 0xF7};
    EXPECT_FALSE(path.SendSysex(sysex, sizeof sysex, &wake));
    EXPECT_EQ(c.dropped, path.Dropped());
    EXPECT_EQ(c.dropped, path.DropsWhileClosedToReport());
    EXPECT_EQ(0u, path.DropsWhileClosedToReport()) << "reported once";
    bool held = true;
    EXPECT_EQ(0u, path.DropsToReport(true, &held)) << "not a slow connection's drops";

    wire.wire.clear();
    path.Open(4, c.reconnects);
    path.OnWritable();
    EXPECT_EQ(3u, path.SendShort(NoteOn(62), &wake));
    path.OnWritable();
    EXPECT_EQ(c.second, wire.wire) << "what the second connection got";
  }
}

TEST(ForwardSendPath, TheErrorOfASendThatFoundTheConnectionFailedIsKeptUntilTheConnectionCloses) {
  ScriptedConnection c;
  ForwardSendPath path(c.Send(), 64);
  path.Open(3);
  bool wake = false;
  EXPECT_EQ(0, path.SendError());
  c.failed = true;
  c.error = ETIMEDOUT;
  path.SendShort(NoteOn(60), &wake);
  EXPECT_EQ(ETIMEDOUT, path.SendError()) << "the send took the error off the connection";
  c.error = EPIPE;
  path.SendShort(NoteOn(61), &wake);
  EXPECT_EQ(ETIMEDOUT, path.SendError()) << "the first error is the one that says why";
  path.Close();
  EXPECT_EQ(0, path.SendError());
}

// --- the line queue --------------------------------------------------------------------------------

TEST(CableLineQueue, LinesComeInOrderWithOneTakeAskedForAndAFloodIsHeldBack) {
  CableLineQueue queue(8, 2000ms);
  EXPECT_TRUE(queue.Push("one\n")) << "the first line asks for a take";
  EXPECT_FALSE(queue.Push("two\n")) << "a take is already on its way";
  EXPECT_EQ("one\ntwo\n", queue.Take());
  EXPECT_TRUE(queue.Push("three\n"));

  // Over the limit, the writer waits until the reader has taken the lines.
  queue.Push("four\n");
  std::thread writer([&] { queue.Push("five\n"); });
  while (queue.WritersHeld() == 0) std::this_thread::sleep_for(1ms);
  EXPECT_EQ("three\nfour\n", queue.Take());
  writer.join();
  EXPECT_EQ("five\n", queue.Take());

  // A closed queue lets a held writer go at once and throws every line away.
  queue.Push("123456789\n");
  std::thread late([&] { EXPECT_FALSE(queue.Push("gone\n")); });
  while (queue.WritersHeld() < 2) std::this_thread::sleep_for(1ms);
  queue.Close();
  late.join();
  EXPECT_EQ("", queue.Take());
}

// --- the TCP set-up, with no thread ------------------------------------------------------------------

struct RecordedSteps : CableSetUpSteps {
  std::vector<std::string> lines;
  bool stop = false;
  WakeSignal wake;
  void Line(const wxString& line) override { lines.push_back(line.utf8_string()); }
  void Reached(CableSetUpStage) override {}
  void StateIs(CableState) override {}
  bool StopRequested() const override { return stop; }
  WakeSignal& Wake() override { return wake; }
};

TEST(TcpCableSetUp, AClientHandsOverItsConnectionAndThePeerItReached) {
  loopback::Socket listener = loopback::Listen();
  CableSettings settings;
  settings.host = "127.0.0.1";
  settings.port = loopback::PortOf(listener.fd());
  TcpCableSetUp setUp(settings);
  RecordedSteps steps;
  CableConnection connection;
  ASSERT_TRUE(setUp.SetUp(steps, connection));
  EXPECT_TRUE(connection.socket.IsValid());
  EXPECT_EQ("127.0.0.1", connection.peer.Text());
  EXPECT_EQ(settings.port, connection.peer.Port());
  EXPECT_EQ((std::vector<std::string>{"\n**********************\nSetting up connection\n"}), steps.lines);
}

// A peer as the sockets report it, and as the lines and the page show it.
// A receiving end woken late must still know when the bytes came, or a note keeps the wake's
// lateness instead of its place in time.
TEST(SocketReceiveTimed, AReadLongAfterTheBytesCameTellsWhenTheyCameAndWithoutTheWatchTellsNothing) {
  const auto steadyUsecs = [] {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
  };
  for (const bool watched : {true, false}) {
    SCOPED_TRACE(watched ? "receive times kept" : "receive times not asked for");
    loopback::Socket listener = loopback::Listen();
    loopback::Socket peer = loopback::Connect(loopback::PortOf(listener.fd()));
    loopback::Socket end = loopback::Accept(listener);
    ASSERT_TRUE(peer.valid() && end.valid());
    if (watched) {
      ASSERT_EQ(SocketKeepReceiveTimes(end.fd()), 0);
      // The system turns receive times on for every socket a moment after the first asks for them:
      // bytes that came before that tell no time (and are played as they are read). Once a byte
      // tells one, every later one does.
      bool stamped = false;
      for (int i = 0; i < 100 && !stamped; ++i) {
        const unsigned char sense = 0xFE;
        ASSERT_EQ(::send(peer.fd(), &sense, 1, 0), 1);
        unsigned char got = 0;
        uint64_t at = 0;
        ASSERT_EQ(SocketReceiveTimed(end.fd(), &got, 1, &at), 1);
        stamped = at != 0;
        if (!stamped) std::this_thread::sleep_for(10ms);
      }
      ASSERT_TRUE(stamped) << "the system never told a receive time";
    }
    const uint64_t before = steadyUsecs();
    const unsigned char note[] = {0x90, 0x3C, 0x40};
    ASSERT_EQ(::send(peer.fd(), note, sizeof note, 0), 3);
    const uint64_t sent = steadyUsecs();
    std::this_thread::sleep_for(40ms);
    unsigned char buffer[16];
    uint64_t arrival = 1;
    ASSERT_EQ(SocketReceiveTimed(end.fd(), buffer, sizeof buffer, &arrival), 3);
    const uint64_t read = steadyUsecs();
    if (!watched) {
      EXPECT_EQ(arrival, 0u);
      continue;
    }
    // Between the send and its return (give or take the two clocks' reading), well before the read.
    EXPECT_GE(arrival + 1000, before);
    EXPECT_LE(arrival, sent + 1000);
    EXPECT_GE(read - arrival, 39000u);
  }
}

TEST(PeerEndpoint, PeersAreWrittenAsPeopleWriteThemAndAMappedIpv4PeerIsPlainIpv4) {
  struct EndpointCase {
    const char* what;
    int family;
    const char* address;
    const char* text;
    const char* withPort;
  };
  const EndpointCase kCases[] = {
      {"IPv4", AF_INET, "127.0.0.1", "127.0.0.1", "127.0.0.1:13949"},
      {"IPv6 loopback", AF_INET6, "::1", "::1", "[::1]:13949"},
      {"IPv6, shortest form", AF_INET6, "2001:0db8:0:0:0:0:0:0005", "2001:db8::5", "[2001:db8::5]:13949"},
      {"an IPv4 peer through a dual-stack socket", AF_INET6, "::ffff:127.0.0.1", "127.0.0.1", "127.0.0.1:13949"},
      {"an IPv4-compatible form is no mapped one", AF_INET6, "::127.0.0.1", "::127.0.0.1", "[::127.0.0.1]:13949"},
  };
  for (const EndpointCase& c : kCases) {
    SCOPED_TRACE(c.what);
    sockaddr_storage raw{};
    socklen_t length;
    if (c.family == AF_INET) {
      auto* four = reinterpret_cast<sockaddr_in*>(&raw);
      four->sin_family = AF_INET;
      four->sin_port = htons(13949);
      ASSERT_EQ(1, inet_pton(AF_INET, c.address, &four->sin_addr));
      length = sizeof *four;
    } else {
      auto* six = reinterpret_cast<sockaddr_in6*>(&raw);
      six->sin6_family = AF_INET6;
      six->sin6_port = htons(13949);
      ASSERT_EQ(1, inet_pton(AF_INET6, c.address, &six->sin6_addr));
      length = sizeof *six;
    }
    const PeerEndpoint peer = PeerEndpoint::Of(reinterpret_cast<const sockaddr*>(&raw), length);
    EXPECT_EQ(c.text, peer.Text());
    EXPECT_EQ(c.withPort, peer.TextWithPort());
    EXPECT_EQ(13949, peer.Port());
  }
  // A link-local peer keeps its interface: without it the address names no one.
  sockaddr_in6 linkLocal{};
  linkLocal.sin6_family = AF_INET6;
  linkLocal.sin6_port = htons(13949);
  linkLocal.sin6_scope_id = 1;   // the loopback, on Linux
  ASSERT_EQ(1, inet_pton(AF_INET6, "fe80::1", &linkLocal.sin6_addr));
  const PeerEndpoint peer = PeerEndpoint::Of(reinterpret_cast<const sockaddr*>(&linkLocal), sizeof linkLocal);
  EXPECT_EQ("fe80::1%lo", peer.Text());
  EXPECT_EQ("[fe80::1%lo]:13949", peer.TextWithPort());
}

TEST(TcpCableSetUp, AServerStoppedWhileWaitingEndsWithoutALineOrADescriptor) {
  CableSettings settings;
  settings.server = true;
  settings.port = loopback::FreePort();
  TcpCableSetUp setUp(settings);
  RecordedSteps steps;
  steps.stop = true;
  CableConnection connection;
  EXPECT_FALSE(setUp.SetUp(steps, connection));
  EXPECT_FALSE(connection.socket.IsValid());
  EXPECT_EQ("\n*** Listening on server socket ***\n", steps.lines.back());
  // Nobody listens on the port any more.
  EXPECT_FALSE(loopback::Connect(settings.port).valid());
}

// The list is the program's, shared: a listener asks it as each peer comes, so a list changed
// while it waits counts from the next peer on, and the settings' own text gives way to it.
TEST(TcpCableSetUp, AListenerAsksTheSharedListAsItIsWhenEachPeerComes) {
  auto filter = std::make_shared<MidiPeerFilter>();
  filter->SetList("127.0.0.2");
  CableSettings settings;
  settings.server = true;
  settings.port = loopback::FreePort();
  settings.allow = "127.0.0.3";
  settings.peerFilter = filter;
  TcpCableSetUp setUp(settings);
  RecordedSteps steps;
  CableConnection connection;
  bool accepted = false;
  std::thread server([&] { accepted = setUp.SetUp(steps, connection); });
  // A peer from 127.0.0.3, once the port listens: the shared list keeps it out.
  loopback::Socket first;
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       !first.valid() && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(10ms))
    first = loopback::ConnectFrom("127.0.0.3", "127.0.0.1", settings.port);
  // No ASSERT while the set-up waits: the peer below ends its wait whatever happened here.
  EXPECT_TRUE(first.valid());
  EXPECT_TRUE(first.valid() && loopback::WaitForRefusal(first.fd()));
  filter->SetList("127.0.0.3");
  loopback::Socket second = loopback::ConnectFrom("127.0.0.3", "127.0.0.1", settings.port);
  EXPECT_TRUE(second.valid());
  server.join();
  ASSERT_TRUE(accepted);
  EXPECT_EQ("127.0.0.3", connection.peer.Text());
  EXPECT_NE(std::find(steps.lines.begin(), steps.lines.end(), "Refused connection from 127.0.0.3"), steps.lines.end());
}

// Stands in for the daemon's announcer: answers each Publish as told and records every call.
class RecordedAnnouncer : public ServiceAnnouncer {
public:
  RecordedAnnouncer(Handle answer, std::string problem) : m_answer(answer), m_problem(std::move(problem)) {}
  Handle Publish(const std::string& type, const std::string& name, int port, const std::vector<std::string>& txt,
                 int interfaceIndex, std::string* problem) override {
    std::lock_guard<std::mutex> lock(m_lock);
    std::string call = "publish " + type + " " + name + " " + std::to_string(port);
    for (const std::string& t : txt) call += " " + t;
    if (interfaceIndex != kEveryInterface) call += " on interface " + std::to_string(interfaceIndex);
    m_calls.push_back(call);
    if (problem) *problem = m_problem;
    return m_answer;
  }
  void Withdraw(Handle handle) override {
    std::lock_guard<std::mutex> lock(m_lock);
    m_calls.push_back("withdraw " + std::to_string(handle));
  }
  std::vector<std::string> Calls() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_calls;
  }

private:
  const Handle m_answer;
  const std::string m_problem;
  mutable std::mutex m_lock;
  std::vector<std::string> m_calls;
};

// A listening server cable is announced, withdrawn as its peer is taken (the listener closes), and
// announced again when it listens again; it says so once, or why not.
TEST(TcpCableSetUp, AListeningCableIsAnnouncedUntilItsPeerComesAndSaysSoOnce) {
  const struct {
    const char* what;
    ServiceAnnouncer::Handle answer;
    std::string problem;
    std::string line;
  } cases[] = {
      {"announced", 7, "", "Announced on the network as \"Cable 3 on studio\""},
      {"waiting for the daemon", 7, "the Avahi daemon is not running",
       "Not announced on the network yet: the Avahi daemon is not running. The cable is announced as \"Cable 3 on "
       "studio\" once the daemon runs"},
      {"refused", ServiceAnnouncer::kNoHandle, "no system bus",
       "Cannot announce the cable on the network: no system bus"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto announcer = std::make_shared<RecordedAnnouncer>(c.answer, c.problem);
    CableSettings settings;
    settings.server = true;
    settings.port = loopback::FreePort();
    settings.announce.announcer = announcer;
    settings.announce.name = "Cable 3 on studio";
    settings.announce.txt = {"version=1.2.3", "midi-in=Keys"};
    TcpCableSetUp setUp(settings);
    RecordedSteps steps;
    const std::string publish =
        "publish _wirrow._tcp Cable 3 on studio " + std::to_string(settings.port) + " version=1.2.3 midi-in=Keys";
    const std::string withdraw = "withdraw " + std::to_string(c.answer);
    // Twice, as a cable that listens again after its first peer left.
    for (int round = 1; round <= 2; ++round) {
      SCOPED_TRACE(round);
      CableConnection connection;
      bool accepted = false;
      std::thread server([&] { accepted = setUp.SetUp(steps, connection); });
      loopback::Socket peer;
      for (auto deadline = std::chrono::steady_clock::now() + 10s;
           !peer.valid() && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(10ms))
        peer = loopback::Connect(settings.port);
      EXPECT_TRUE(peer.valid());
      server.join();
      EXPECT_TRUE(accepted);
      std::vector<std::string> expected;
      // What was never announced is not withdrawn.
      for (int r = 0; r < round; ++r) {
        expected.push_back(publish);
        if (c.answer != ServiceAnnouncer::kNoHandle) expected.push_back(withdraw);
      }
      EXPECT_EQ(expected, announcer->Calls());
    }
    EXPECT_EQ(1, std::count(steps.lines.begin(), steps.lines.end(), c.line));
  }
}

TEST(TcpCableSetUp, ACableStoppedWhileListeningIsWithdrawnAndOneWithoutAnAnnouncerAnnouncesNothing) {
  auto announcer = std::make_shared<RecordedAnnouncer>(5, "");
  CableSettings settings;
  settings.server = true;
  settings.port = loopback::FreePort();
  settings.announce.announcer = announcer;
  settings.announce.name = "Cable 1 on studio";
  {
    TcpCableSetUp setUp(settings);
    RecordedSteps steps;
    steps.stop = true;
    CableConnection connection;
    EXPECT_FALSE(setUp.SetUp(steps, connection));
    EXPECT_EQ(2u, announcer->Calls().size());
    EXPECT_EQ("withdraw 5", announcer->Calls().back());
  }
  settings.announce = CableAnnouncement();
  TcpCableSetUp setUp(settings);
  RecordedSteps steps;
  steps.stop = true;
  CableConnection connection;
  EXPECT_FALSE(setUp.SetUp(steps, connection));
  for (const std::string& line : steps.lines) EXPECT_EQ(std::string::npos, line.find("nnounce")) << line;
}

// An IPv4 address an interface of this machine other than the loopback holds, and that interface's
// index; false when the machine has none (a container with the loopback alone).
bool InterfaceAddress(std::string& address, int& index) {
  ifaddrs* all = nullptr;
  if (getifaddrs(&all) != 0) return false;
  bool found = false;
  for (const ifaddrs* i = all; i && !found; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || (i->ifa_flags & IFF_LOOPBACK)) continue;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
    address = text;
    index = static_cast<int>(if_nametoindex(i->ifa_name));
    found = index > 0;
  }
  freeifaddrs(all);
  return found;
}

// Where a cable bound to an address can be announced: nowhere for a loopback address, which no
// other computer reaches; on the interface that holds the address; everywhere otherwise.
TEST(CableAnnounceScope, LoopbackAddressesAreNotAnnouncedAndAnInterfacesAddressOnlyThere) {
  const struct {
    const char* bind;
    bool loopback;
  } cases[] = {
      {"", false},          {"0.0.0.0", false},   {"::", false},   {"127.0.0.1", true},
      {"127.9.8.7", true},  {"::1", true},        {"::ffff:127.0.0.1", true},
      // No interface here holds it (a documentation address): the cable could not listen there.
      {"203.0.113.77", false}, {"no address", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bind);
    const CableAnnounceScope scope = AnnounceScopeOf(c.bind);
    EXPECT_EQ(c.loopback, scope.loopback);
    EXPECT_EQ(ServiceAnnouncer::kEveryInterface, scope.interfaceIndex);
  }
  std::string address;
  int index = 0;
  if (!InterfaceAddress(address, index)) GTEST_SKIP() << "no interface but the loopback holds an IPv4 address";
  SCOPED_TRACE(address);
  const CableAnnounceScope scope = AnnounceScopeOf(address);
  EXPECT_FALSE(scope.loopback);
  EXPECT_EQ(index, scope.interfaceIndex);
  EXPECT_EQ(index, AnnounceScopeOf("::ffff:" + address).interfaceIndex);
}

// A UDP port N of 127.0.0.1 whose N + 1 was free too a moment ago, for a network MIDI server cable.
int FreeUdpPair() {
  for (int tries = 0; tries < 100; ++tries) {
    loopback::Socket control(::socket(AF_INET, SOCK_DGRAM, 0)), data(::socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in a = loopback::Address(0);
    if (::bind(control.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) continue;
    const int port = loopback::PortOf(control.fd());
    if (port >= 65535) continue;
    a = loopback::Address(port + 1);
    if (::bind(data.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return port;
  }
  return 0;
}

// Each server cable is announced as its kind: a TCP cable as _wirrow._tcp with its name and TXT
// record, a network MIDI one as _apple-midi._udp under its session's name on its control port;
// one bound to a loopback address not at all, saying so; one bound to an interface's address on
// that interface only. A stop while it waits withdraws it.
TEST(CableAnnouncing, EachKindOfServerCableIsAnnouncedAsItsTypeWhereItCanBeReached) {
  std::string interfaceAddress;
  int interfaceIndex = 0;
  const bool haveInterface = InterfaceAddress(interfaceAddress, interfaceIndex);
  const struct {
    bool rtp;
    const char* bind;   // "INTERFACE": the address an interface other than the loopback holds
    const char* publish;   // "": not published
    const char* line;
  } cases[] = {
      {false, "", "_wirrow._tcp Cable 3 on studio PORT version=1.2.3", "Announced on the network as \"Cable 3 on studio\""},
      {true, "", "_apple-midi._udp Cable 3 PORT", "Announced on the network as \"Cable 3\""},
      {false, "127.0.0.1", "", "Not announced on the network: bound to 127.0.0.1"},
      {true, "127.0.0.1", "", "Not announced on the network: bound to 127.0.0.1"},
      {true, "127.0.0.2", "", "Not announced on the network: bound to 127.0.0.2"},
      {false, "INTERFACE", "_wirrow._tcp Cable 3 on studio PORT version=1.2.3", "Announced on the network as \"Cable 3 on studio\""},
      {true, "INTERFACE", "_apple-midi._udp Cable 3 PORT", "Announced on the network as \"Cable 3\""},
  };
  for (const auto& c : cases) {
    const bool onInterface = c.bind == std::string("INTERFACE");
    // A machine with the loopback alone (a container without a network) has no such address.
    if (onInterface && !haveInterface) continue;
    const std::string bind = onInterface ? interfaceAddress : c.bind;
    SCOPED_TRACE(std::string(c.rtp ? "RTP-MIDI" : "TCP") + " bound to " + (bind.empty() ? "nothing" : bind));
    auto announcer = std::make_shared<RecordedAnnouncer>(4, "");
    CableSettings settings;
    settings.server = true;
    settings.rtp = c.rtp;
    settings.bind = bind;
    settings.port = c.rtp ? FreeUdpPair() : loopback::FreePort();
    settings.title = "Cable 3";
    settings.announce.announcer = announcer;
    settings.announce.name = "Cable 3 on studio";
    settings.announce.txt = {"version=1.2.3"};
    std::unique_ptr<CableTransport> setUp = c.rtp ? MakeRtpTransport(settings) : MakeTcpTransport(settings);
    // Stopped as it waits for its first peer: announced, then withdrawn.
    RecordedSteps steps;
    steps.stop = true;
    CableConnection connection;
    EXPECT_FALSE(setUp->SetUp(steps, connection));
    std::vector<std::string> expected;
    if (*c.publish) {
      std::string publish = std::string("publish ") + c.publish;
      publish.replace(publish.find("PORT"), 4, std::to_string(settings.port));
      if (onInterface) publish += " on interface " + std::to_string(interfaceIndex);
      expected = {publish, "withdraw 4"};
    }
    EXPECT_EQ(expected, announcer->Calls());
    EXPECT_EQ(1, std::count(steps.lines.begin(), steps.lines.end(), c.line)) << ::testing::PrintToString(steps.lines);
  }
  if (!haveInterface) GTEST_SKIP() << "no interface but the loopback holds an IPv4 address: the cases bound to one did not run";
}

// A network MIDI server cable is on the network while it waits and while its session runs, off it
// as the peer ends the session, and on it again when the cable waits again (a cable that
// reconnects sets up again); it says so once.
TEST(CableAnnouncing, ANetworkMidiSessionIsAnnouncedUntilItEndsAndAgainWhenItWaitsAgain) {
  auto announcer = std::make_shared<RecordedAnnouncer>(9, "");
  CableSettings server;
  server.server = true;
  server.rtp = true;
  server.port = FreeUdpPair();
  ASSERT_NE(0, server.port);
  server.title = "Cable 3";
  server.announce.announcer = announcer;
  server.announce.name = "Cable 3 on studio";
  CableSettings client;
  client.rtp = true;
  client.host = "127.0.0.1";
  client.port = server.port;
  client.title = "Keys";
  std::unique_ptr<CableTransport> serverSetUp = MakeRtpTransport(server);
  RecordedSteps serverSteps;
  const std::string publish = "publish _apple-midi._udp Cable 3 " + std::to_string(server.port);
  std::vector<std::string> expected;
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    CableConnection served, invited;
    bool serverUp = false;
    std::thread waiting([&] { serverUp = serverSetUp->SetUp(serverSteps, served); });
    // Invited once the server's ports are bound, which its announcement follows.
    expected.push_back(publish);
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         announcer->Calls().size() < expected.size() && std::chrono::steady_clock::now() < deadline;)
      std::this_thread::sleep_for(10ms);
    RecordedSteps clientSteps;
    const bool clientUp = MakeRtpTransport(client)->SetUp(clientSteps, invited);
    waiting.join();
    ASSERT_TRUE(clientUp) << ::testing::PrintToString(clientSteps.lines);
    ASSERT_TRUE(serverUp) << ::testing::PrintToString(serverSteps.lines);
    EXPECT_EQ(expected, announcer->Calls()) << "the session runs: still announced";

    // The client says goodbye; the server's link hears it and withdraws the entry then.
    invited.link->Finish();
    expected.push_back("withdraw 9");
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         announcer->Calls().size() < expected.size() && std::chrono::steady_clock::now() < deadline;) {
      SocketReadiness found;
      served.link->Wait(INVALID_SOCKET, false, nullptr, 100, found, false);
    }
    EXPECT_EQ(expected, announcer->Calls());
    served.link->Finish();
    served.link.reset();
    EXPECT_EQ(expected, announcer->Calls()) << "withdrawn once";
  }
  EXPECT_EQ(1, std::count(serverSteps.lines.begin(), serverSteps.lines.end(), "Announced on the network as \"Cable 3\""));
}

}  // namespace
