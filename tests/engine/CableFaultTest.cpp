// CableFaultTest.cpp
// Cables under faults, over real loopback TCP between real JACK ports: peers that die, stall,
// talk back or half-close, hostile streams, paths that drop or slow down, many connect cycles.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "JoinedCable.h"
#include "engine/MidiStream.h"
#include "NetNamespace.h"
#include "PeerProcess.h"
#include "ProcessEntries.h"

using namespace std::chrono_literals;
using namespace cable;
using loopback::Socket;

// ---------------------------------------------------------------------------------------------
// declarations
// ---------------------------------------------------------------------------------------------

namespace {

const int kTries = 5;
const Bytes kIdentity = {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7};

// The bytes as one hex word, for a peer's command line: "903C40".
std::string HexWord(const Bytes& bytes);
Bytes Cat(std::initializer_list<Bytes> parts);
std::string Text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }
// Every byte the sink has received, once they end with `last` or after ten seconds.
std::string PlayedBytes(const probe::Sink& sink, const Bytes& last);
// `count` notes that differ from each other.
using midi_test::Notes;

// Reads a peer's side of a connection on a thread of its own and keeps every byte. When the cable
// closes, it closes its own sending side too, as a receiving end does.
class Collector {
public:
  explicit Collector(int fd);
  ~Collector();
  // True once the bytes read end with `tail`, false at the deadline.
  bool WaitForTail(const std::string& tail, std::chrono::milliseconds limit = 20s);
  // True once the cable has closed the connection.
  bool WaitForEnd(std::chrono::milliseconds limit = 20s);
  std::string Data() const;

private:
  void Run();
  const int m_fd;
  std::atomic<bool> m_stop{false};
  mutable std::mutex m_lock;
  std::condition_variable m_changed;
  std::string m_data;
  bool m_ended = false;
  std::thread m_thread;
};

// Bytes the cable has not read yet on its connection to the peer listening on `port` (-1: no
// such connection).
long UnreadFromPeer(int port) {
  char remote[16];
  std::snprintf(remote, sizeof remote, ":%04X", port);
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);   // heading
  while (std::getline(table, line)) {
    char address[64], state[8];
    unsigned long tx = 0, rx = 0;
    if (std::sscanf(line.c_str(), "%*s %*s %63s %7s %lx:%lx", address, state, &tx, &rx) == 4 &&
        std::string(address).size() > 5 && std::string(address).substr(std::string(address).size() - 5) == remote &&
        std::string(state) == "01")
      return static_cast<long>(rx);
  }
  return -1;
}

// A process figure that must not grow over many cycles.
long ResidentKiB();

// Long runs on demand: WIRROW_LONG_RUN=1 in the environment.
bool LongRun() {
  const char* value = std::getenv("WIRROW_LONG_RUN");
  return value && *value && std::string(value) != "0";
}

class CableFaults : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(xruns.Ok()) << "needs a JACK server: source scripts/services.sh; wirrow_start_jack 1024";
    // Its catalogue is taken at the test's first look, once the test's own ports are there.
    midi_test::UseFreshMidiLayer();
  }
  probe::XrunCounter xruns;
};

// Network namespaces need root: these tests skip without it (and fail in CI as root).
class CablePaths : public CableFaults {
protected:
  void SetUp() override {
    CableFaults::SetUp();
    WIRROW_SKIP_WITHOUT_NAMESPACE(ns);
  }
  NetNamespace ns;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// implementation
// ---------------------------------------------------------------------------------------------

// --- peers that die --------------------------------------------------------------------------

TEST_F(CableFaults, AReceivingEndWhosePeerIsKilledMidMessageShowsButDoesNotPlayWhatWasLeftUnfinished) {
  probe::Sink synth("synth");
  ASSERT_TRUE(synth.Ok());
  const int out = OutId(synth.FullName());
  const Bytes note = {0x90, 0x3C, 0x40};
  const Bytes noteReleased = {0x80, 0x3C, 0x40};
  Bytes longStart = Sysex(3000);
  longStart.resize(2500);
  struct Case {
    const char* what;
    Bytes unfinished;
    Lines shown;
  };
  const Case cases[] = {
      {"a system-exclusive message cut in its first chunk", {0xF0, 0x01, 0x02, 0x7F}, {"-16 1 2 127 "}},
      {"a system-exclusive message cut after two whole chunks", longStart, {SysexLine(longStart)}},
      {"a short message cut after its first data byte is dropped unseen", {0xB0, 0x07}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Lines lines;
    std::vector<Bytes> played;
    ASSERT_TRUE(probe::RunUntilDelivered(xruns, kTries, [&] {
      synth.Clear();
      const int port = loopback::FreePort();
      TestCable<MidiThreadReceive> receive(CableSettings{true, "", port, 0, out, true});
      ASSERT_TRUE(receive.page.WaitForLine(kListening));
      // The peer sends a note and the start of a message in one go, then is killed: the end of
      // the stream reaches the cable after every byte sent before it.
      PeerProcess peer({"send", std::to_string(port), HexWord(Cat({note, c.unfinished}))});
      ASSERT_TRUE(peer.WaitForWord("sent"));
      ASSERT_EQ(synth.WaitForMessages(1, 10s).size(), 1u);
      EXPECT_TRUE(peer.Kill());
      ASSERT_TRUE(receive.End());
      lines = receive.page.Lines();
      played = synth.Messages();
    }, [&] { return probe::CheckDelivery(played, {note, noteReleased}); }));
    // The note was played and is let go of as the cable stops.
    EXPECT_EQ(played, (std::vector<Bytes>{note, noteReleased}));
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[2].rfind(kAccepted, 0), 0u) << lines[2];
    lines.erase(lines.begin() + 2);
    Lines expected = {kSetUp, kListening, "MIDI output port #" + std::to_string(out) + " started",
                      kReceiveConnected};
    expected = Join(Join(expected, c.shown),
                    {kShuttingDown, "Released 1 held note", "Server receiving thread shutting down", "Goodbye....\n"});
    EXPECT_EQ(lines, expected);
  }
}

TEST_F(CableFaults, AForwardingEndWhosePeerIsKilledMidMessageReportsTheLossAndLetsGoOfItsPort) {
  probe::Source keys("keys");
  ASSERT_TRUE(keys.Ok());
  const int in = InId(keys.FullName());
  const int port = loopback::FreePort();
  {
    TestCable<MidiThreadForward> forward(CableSettings{true, "", port, in, 0, true});
    ASSERT_TRUE(forward.page.WaitForLine(kListening));
    // The peer reads 1500 bytes of a 4000-byte message, inside its second chunk, then reads no more.
    PeerProcess peer({"read", std::to_string(port), "1500"});
    ASSERT_TRUE(forward.page.WaitForLine(kForwardConnected));
    ASSERT_TRUE(keys.WaitConnected(5s));
    keys.Play(Sysex(4000));
    ASSERT_TRUE(peer.WaitForWord("read"));
    // More than the connection holds: the cable is left with a message it could send only in part.
    for (int i = 0; i < 64; ++i) {
      if (i % 8 == 0) xruns.Settle();
      keys.Play(Sysex(1000));
    }
    EXPECT_TRUE(loopback::WaitForSteadySendQueue(port, 20s)) << "the connection never filled up";
    // Killed with bytes it never read, the peer's side resets the connection.
    EXPECT_TRUE(peer.Kill());
    // Messages that arrive meanwhile go to a connection that is gone; the sends fail quietly.
    for (int i = 0; i < 20; ++i) keys.Play({0x90, 0x3C, 0x40});
    ASSERT_TRUE(forward.End());
    Lines lines = forward.page.Lines();
    ASSERT_GE(lines.size(), 3u);
    lines.erase(lines.begin() + 2);   // the accepted line
    EXPECT_EQ(lines, Join({kSetUp, kListening, "MIDI input port #" + std::to_string(in) + " started",
                           kForwardConnected, kConnectionLost},
                          kForwardExit));
  }
  // The input port was let go, and a new cable on it forwards again.
  EXPECT_TRUE(keys.WaitUnconnected(5s));
  std::string got;
  ASSERT_TRUE(probe::RunUntilDelivered(xruns, kTries, [&] {
    TestCable<MidiThreadForward> forward(CableSettings{true, "", port, in, 0, true});
    ASSERT_TRUE(forward.page.WaitForLine(kListening));
    Socket peer = loopback::Connect(port);
    Collector collector(peer.fd());
    ASSERT_TRUE(forward.page.WaitForLine(kForwardConnected));
    ASSERT_TRUE(keys.WaitConnected(5s));
    keys.Play({0x90, 0x3C, 0x40});
    collector.WaitForTail("\x90\x3C\x40", 10s);
    EXPECT_TRUE(DisconnectReturns(forward.thread));
    got = collector.Data();
  }, [&] { return probe::CheckDelivery(got, {{0x90, 0x3C, 0x40}}); }));
  EXPECT_EQ(got, "\x90\x3C\x40");
}

// --- peers that stall, talk back or half-close -------------------------------------------------

// While the peer reads nothing and the connection is full, every message that arrives at the input
// port waits a few milliseconds at most for room and is then dropped whole, so the MIDI layer's
// delivery thread is never held for long and a Disconnect never waits on the peer. A message the
// connection took in part is finished before anything else is sent, so the peer never reads half
// of one. Notes played during the stall are lost, note-offs included: a note that was sounding at
// the far end when its note-off was dropped keeps sounding. Once the peer reads again it gets what
// the connection held, then every message played from then on.
TEST_F(CableFaults, APeerThatStopsReadingLosesWholeMessagesOnlyAndGetsTheNextOnesOnceItReadsAgain) {
  probe::Source keys("keys");
  ASSERT_TRUE(keys.Ok());
  const int in = InId(keys.FullName());
  const Bytes message = Sysex(1000);
  const int kFlood = 600;
  const std::vector<Bytes> notes = Notes(100);
  std::string after;
  for (const Bytes& n : notes) after += Text(n);

  const std::string whole = Text(message);
  // Whole messages from before the stall (the cable drops the rest by design), then the notes.
  auto afterTheStall = [&](const std::string& stream) {
    size_t at = 0;
    while (stream.compare(at, whole.size(), whole) == 0) at += whole.size();
    return stream.substr(at);
  };
  std::string stream;
  ASSERT_TRUE(probe::RunUntilDelivered(xruns, kTries, [&] {
    StalledPeer stalled(in);
    ASSERT_NO_FATAL_FAILURE(stalled.Fill(keys, xruns, message, kFlood));
    TestCable<MidiThreadForward>& forward = stalled.forward;
    const int port = stalled.port;

    // The peer reads again; once the connection is empty the next messages are played.
    Collector collector(stalled.peer.fd());
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (loopback::SendQueue(port) != 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    for (const Bytes& n : notes) keys.Play(n);
    collector.WaitForTail(after);   // notes a missed JACK cycle dropped are judged below
    EXPECT_TRUE(DisconnectReturns(forward.thread));
    EXPECT_TRUE(collector.WaitForEnd());
    ASSERT_TRUE(forward.End());
    stream = collector.Data();
  }, [&] { return probe::CheckDelivery(afterTheStall(stream), notes); }));

  size_t at = 0, messages = 0;
  while (stream.compare(at, whole.size(), whole) == 0) {
    at += whole.size();
    ++messages;
  }
  EXPECT_GT(messages, 0u);
  EXPECT_LT(messages, static_cast<size_t>(kFlood)) << "nothing was dropped: the connection never filled";
  EXPECT_EQ(stream.substr(at), after);
}

// Long system-exclusive messages travel in 1 KiB pieces. While the peer reads nothing, a message
// is dropped whole or sent whole: the peer never reads one with pieces missing, nor one whose end
// byte is left over to open a false message that swallows the next note.
TEST_F(CableFaults, APeerThatStopsReadingDuringLongSystemExclusiveMessagesReadsOnlyWholeOnes) {
  probe::Source keys("keys");
  ASSERT_TRUE(keys.Ok());
  midi_test::UseFreshMidiLayer();
  const int in = InId(keys.FullName());
  // Each message tells itself apart by its second byte and its length, 1.5 to 3.5 KiB: two to
  // four pieces, the last one short.
  std::vector<Bytes> messages;
  for (size_t i = 0; i < 300; ++i) {
    Bytes m = Sysex(1500 + (i * 677) % 2000);
    m[1] = static_cast<uint8_t>(i % 0x80);
    messages.push_back(std::move(m));
  }
  const std::vector<Bytes> notes = Notes(50);
  std::string after;
  for (const Bytes& n : notes) after += Text(n);

  std::vector<Bytes> sysexRead, notesRead;
  ASSERT_TRUE(probe::RunUntilDelivered(xruns, kTries, [&] {
    StalledPeer stalled(in);
    ASSERT_NO_FATAL_FAILURE(stalled.Fill(keys, xruns, messages));
    TestCable<MidiThreadForward>& forward = stalled.forward;
    const int port = stalled.port;
    EXPECT_GT(forward.thread->DroppedUnits(), 0u) << "nothing was dropped: the connection never filled";
    Collector collector(stalled.peer.fd());
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (loopback::SendQueue(port) != 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    for (const Bytes& n : notes) keys.Play(n);
    collector.WaitForTail(after);
    EXPECT_TRUE(DisconnectReturns(forward.thread));
    EXPECT_TRUE(collector.WaitForEnd());
    ASSERT_TRUE(forward.End());
    const std::string stream = collector.Data();
    // What the peer's reader makes of the stream.
    MidiStreamReader reader(true);
    std::vector<MidiStreamItem> items;
    reader.Feed(reinterpret_cast<const unsigned char*>(stream.data()), stream.size(), items);
    EXPECT_TRUE(reader.Finish().bytes.empty()) << "the stream ends inside a message";
    sysexRead.clear();
    notesRead.clear();
    for (const MidiStreamItem& item : items) {
      if (item.kind == MidiStreamItem::SysexMessage) {
        EXPECT_TRUE(notesRead.empty()) << "a system-exclusive message among the notes played after the stall";
        sysexRead.emplace_back(item.bytes.begin(), item.bytes.end());
      } else {
        unsigned char bytes[3];
        notesRead.emplace_back(bytes, bytes + EncodeShortMessage(item.packed, bytes));
      }
    }
  }, [&] { return probe::CheckDelivery(notesRead, notes); }));

  // Each message read is one that was played, byte for byte, in the order played.
  size_t next = 0;
  for (const Bytes& m : sysexRead) {
    while (next < messages.size() && messages[next] != m) ++next;
    ASSERT_LT(next, messages.size()) << "a message read that was not played as it was read ("
                                      << m.size() << " bytes, tag " << int(m.size() > 1 ? m[1] : 0) << ")";
    ++next;
  }
  EXPECT_GT(sysexRead.size(), 0u);
  EXPECT_LT(sysexRead.size(), messages.size()) << "nothing was dropped";
}

TEST_F(CableFaults, BytesThatTheReceivingSideSendsAreIgnoredAndTheCableKeepsForwarding) {
  probe::Source keys("keys");
  ASSERT_TRUE(keys.Ok());
  const int in = InId(keys.FullName());
  const std::vector<Bytes> notes = Notes(50);
  std::string expected;
  for (const Bytes& n : notes) expected += Text(n);

  std::string got;
  Lines lines;
  ASSERT_TRUE(probe::RunUntilDelivered(xruns, kTries, [&] {
    const int port = loopback::FreePort();
    TestCable<MidiThreadForward> forward(CableSettings{true, "", port, in, 0, true});
    ASSERT_TRUE(forward.page.WaitForLine(kListening));
    Socket peer = loopback::Connect(port);
    ASSERT_TRUE(forward.page.WaitForLine(kForwardConnected));
    ASSERT_TRUE(keys.WaitConnected(5s));
    {
      Collector collector(peer.fd());
      // The peer talks back while the notes cross: far more than one read takes.
      std::thread talker([&] {
        const std::string noise(256 * 1024, '\x90');
        size_t sent = 0;
        while (sent < noise.size()) {
          const ssize_t n = send(peer.fd(), noise.data() + sent, noise.size() - sent, MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += static_cast<size_t>(n);
        }
      });
      for (const Bytes& n : notes) keys.Play(n);
      collector.WaitForTail(expected);   // notes a missed JACK cycle dropped are judged below
      talker.join();
      got = collector.Data();
    }
    // Still connected; the peer now closes, which the cable does notice.
    EXPECT_FALSE(forward.page.WaitForLine(kConnectionLost, 0ms));
    peer.Close();
    ASSERT_TRUE(forward.End());
    lines = forward.page.Lines();
  }, [&] { return probe::CheckDelivery(got, notes); }));
  EXPECT_EQ(got, expected);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(Lines(lines.begin() + 3, lines.end()),
            Join({"MIDI input port #" + std::to_string(in) + " started", kForwardConnected, kConnectionLost},
                 kForwardExit));
}

TEST_F(CableFaults, APeerThatOnlyStopsSendingEndsTheCableAndStillSeesItClose) {
  probe::Source keys("keys");
  probe::Sink synth("synth");
  ASSERT_TRUE(keys.Ok() && synth.Ok());
  const int in = InId(keys.FullName());
  const int out = OutId(synth.FullName());
  {
    SCOPED_TRACE("a receiving end plays everything sent before the half-close, then ends");
    const std::vector<Bytes> sent = {{0x90, 0x3C, 0x40}, kIdentity, {0xC5, 0x07}, {0x80, 0x3C, 0x00}};
    std::vector<Bytes> played;
    Lines lines;
    ASSERT_TRUE(probe::RunUntilDelivered(xruns, kTries, [&] {
      synth.Clear();
      Socket listener = loopback::Listen();
      TestCable<MidiThreadReceive> receive(
          CableSettings{false, "127.0.0.1", loopback::PortOf(listener.fd()), 0, out, true});
      Socket peer = loopback::Accept(listener);
      ASSERT_TRUE(peer.valid());
      ASSERT_TRUE(receive.page.WaitForLine(kReceiveConnected));
      std::string bytes;
      for (const Bytes& m : sent) bytes += Text(m);
      ASSERT_EQ(send(peer.fd(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
      shutdown(peer.fd(), SHUT_WR);
      ASSERT_TRUE(receive.End());
      // The peer, still reading, sees the cable's close.
      EXPECT_TRUE(loopback::ReadUntilClosed(peer.fd()));
      played = synth.WaitForMessages(sent.size(), 10s);
      lines = receive.page.Lines();
    }, [&] { return probe::CheckDelivery(played, sent); }));
    EXPECT_EQ(played, sent);
    EXPECT_EQ(lines, Join({kSetUp, "MIDI output port #" + std::to_string(out) + " started",
                           kReceiveConnected, SysexLine(kIdentity), kShuttingDown},
                          kReceiveExit));
  }
  {
    SCOPED_TRACE("a forwarding end takes a peer that stops sending for one that is gone");
    const int port = loopback::FreePort();
    TestCable<MidiThreadForward> forward(CableSettings{true, "", port, in, 0, true});
    ASSERT_TRUE(forward.page.WaitForLine(kListening));
    Socket peer = loopback::Connect(port);
    ASSERT_TRUE(forward.page.WaitForLine(kForwardConnected));
    shutdown(peer.fd(), SHUT_WR);
    ASSERT_TRUE(forward.End());
    EXPECT_TRUE(loopback::ReadUntilClosed(peer.fd()));
    const Lines lines = forward.page.Lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(Lines(lines.end() - 3, lines.end()), Join({kConnectionLost}, kForwardExit));
  }
}

// --- hostile streams ---------------------------------------------------------------------------

TEST_F(CableFaults, AFloodOfGarbageOrEndlessSystemExclusiveDataDoesNotStopTheMessagesThatFollow) {
  probe::Sink synth("synth");
  ASSERT_TRUE(synth.Ok());
  const int out = OutId(synth.FullName());

  std::mt19937 random(20261216);
  std::string garbage(256 * 1024, '\0');
  for (char& b : garbage) b = static_cast<char>(random() & 0xFF);
  std::string endless = "\xF0" + std::string(4 * 1024 * 1024, '\x11') + "\xF7";
  std::string longest;   // back to back, each as long as the receiving end takes one
  for (int i = 0; i < 16; ++i) longest += "\xF0" + std::string(MidiStreamReader::kMaxSysex - 2, '\x22') + "\xF7";
  // Whatever state the flood left the reader in, it expects a status byte after these: the 0x80
  // ends a message being gathered or skipped or fills a data slot, and the data bytes after it
  // complete a short message or are thrown away as strays.
  std::string settle = std::string("\x80\x00\x00", 3);
  // Then all notes off and reset all controllers on every channel: the random bytes leave notes
  // and pedals held, which the cable would let go of after the tail, where it is compared.
  for (char channel = 0; channel < 16; ++channel)
    settle += std::string{static_cast<char>(0xB0 | channel), 123, 0, static_cast<char>(0xB0 | channel), 121, 0};
  struct Case {
    const char* what;
    std::string flood;
  };
  const Case cases[] = {
      {"random bytes", garbage + settle},
      {"a system-exclusive message of 4 MiB", endless},
      {"system-exclusive messages of the longest size, back to back", longest},
  };
  const Bytes endMark = {0xF0, 0x7D, 0x01, 0x02, 0xF7};
  const std::vector<Bytes> tail = {kIdentity, {0x90, 0x3C, 0x40}, {0xC5, 0x07}, {0x80, 0x3C, 0x00}, endMark};
  std::string tailBytes;
  for (const Bytes& m : tail) tailBytes += Text(m);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string played;
    Lines lines;
    ASSERT_TRUE(probe::RunUntilDelivered(xruns, kTries, [&] {
      synth.Clear();
      Socket listener = loopback::Listen();
      TestCable<MidiThreadReceive> receive(
          CableSettings{false, "127.0.0.1", loopback::PortOf(listener.fd()), 0, out, true});
      Socket peer = loopback::Accept(listener);
      ASSERT_TRUE(peer.valid());
      ASSERT_TRUE(receive.page.WaitForLine(kReceiveConnected));
      // The tail comes over a second after the cable has read the flood, so that its lines are
      // the first of their second: the flood's lines past ten a second are summed before them.
      const std::string* parts[] = {&c.flood, &tailBytes};
      for (const std::string* part : parts) {
        if (part == &tailBytes) {
          const int port = loopback::PortOf(listener.fd());
          const auto deadline = std::chrono::steady_clock::now() + 60s;
          while (UnreadFromPeer(port) != 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
          std::this_thread::sleep_for(1100ms);
        }
        size_t sent = 0;
        while (sent < part->size()) {
          const ssize_t n = send(peer.fd(), part->data() + sent, part->size() - sent, MSG_NOSIGNAL);
          ASSERT_GT(n, 0);
          sent += static_cast<size_t>(n);
        }
      }
      peer.Close();
      ASSERT_TRUE(receive.page.WaitForExit(120s));
      ASSERT_TRUE(receive.End());
      lines = receive.page.Lines();
      // The sink may join what a garbage message left open with the next system-exclusive
      // message, so what was played is compared as bytes.
      played = PlayedBytes(synth, tail.back());
    }, [&] {
      // What the flood itself played is not compared, so where the tail starts is not known: its
      // messages are matched from the end backwards. Bytes before the first that does not match
      // belong to the flood, so a message missing there cannot be told from a wrong one; the
      // checks below hold the run that is taken to the whole tail all the same.
      size_t end = played.size();
      for (size_t j = tail.size(); j-- > 0;) {
        const std::string m = Text(tail[j]);
        if (end < m.size() || played.compare(end - m.size(), m.size(), m) != 0) return probe::Delivery::Missing;
        end -= m.size();
      }
      return probe::Delivery::Complete;
    }));
    ASSERT_GE(played.size(), tailBytes.size());
    EXPECT_EQ(played.substr(played.size() - tailBytes.size()), tailBytes);
    // The cable read on to the end: the end mark is the last message it showed.
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(Lines(lines.end() - 4, lines.end()), Join({SysexLine(endMark), kShuttingDown}, kReceiveExit));
  }
}

// --- paths that drop or slow down (a network namespace of the test's own) -----------------------

TEST_F(CablePaths, APathThatDropsHoldsWhatIsPlayedUntilItComesBackAndNeverHoldsUpADisconnect) {
  probe::Source keys("keys");
  probe::Sink synth("synth");
  ASSERT_TRUE(keys.Ok() && synth.Ok());
  const int in = InId(keys.FullName());
  const int out = OutId(synth.FullName());
  const std::vector<Bytes> notes = Notes(40);

  std::vector<Bytes> played;
  Lines forwardLines, receiveLines;
  ASSERT_TRUE(probe::RunUntilDelivered(xruns, kTries, [&] {
    synth.Clear();
    ASSERT_TRUE(ns.SetLoopback(true));
    std::unique_ptr<JoinedCable> cable;
    int port;
    {
      NetNamespace::Inside inside(ns);
      ASSERT_TRUE(inside.Ok());
      cable = std::make_unique<JoinedCable>(in, out);
      port = cable->port;
    }
    ASSERT_TRUE(cable->Connected());
    ASSERT_TRUE(keys.WaitConnected(5s) && synth.WaitConnected(5s));
    keys.Play(notes[0]);
    ASSERT_EQ(synth.WaitForMessages(1, 10s).size(), 1u);

    // The path drops: neither end is told. What is played waits in the connection.
    ASSERT_TRUE(ns.SetLoopback(false));
    for (size_t i = 1; i < notes.size() / 2; ++i) keys.Play(notes[i]);
    {
      NetNamespace::Inside inside(ns);
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (loopback::SendQueue(port) < static_cast<long>(3 * (notes.size() / 2 - 1)) &&
             std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    }
    // The path comes back: what waited arrives, then what follows.
    ASSERT_TRUE(ns.SetLoopback(true));
    for (size_t i = notes.size() / 2; i < notes.size(); ++i) keys.Play(notes[i]);
    played = synth.WaitForMessages(notes.size(), 30s);

    // It drops again, for good: the users' Disconnects still return, and both ends end.
    ASSERT_TRUE(ns.SetLoopback(false));
    EXPECT_TRUE(DisconnectReturns(cable->forward->thread));
    EXPECT_TRUE(DisconnectReturns(cable->receive->thread));
    cable->End();
    forwardLines = cable->forward->page.Lines();
    receiveLines = cable->receive->page.Lines();
  }, [&] { return probe::CheckDelivery(played, notes); }));
  EXPECT_EQ(played, notes);
  ASSERT_GE(forwardLines.size(), 3u);
  EXPECT_EQ(Lines(forwardLines.end() - 3, forwardLines.end()), Join({kShuttingDown}, kForwardExit));
  EXPECT_EQ(receiveLines, Join({kSetUp, "MIDI output port #" + std::to_string(out) + " started",
                                kReceiveConnected, kShuttingDown},
                               kReceiveExit));
}

TEST_F(CablePaths, ASlowPathThatDropsPacketsLosesAndReordersNothing) {
  probe::Source keys("keys");
  probe::Sink synth("synth");
  ASSERT_TRUE(keys.Ok() && synth.Ok());
  const int in = InId(keys.FullName());
  const int out = OutId(synth.FullName());
  // Segments of an ordinary network, a slow link, and a queue so short that bursts overflow it:
  // the connection loses packets and sends them again, and messages arrive split and joined.
  ASSERT_TRUE(ns.SetLoopbackMtu(1500));
  ASSERT_TRUE(ns.ShapeLoopback("tbf rate 1mbit burst 2000 limit 1600")) << "needs tc (iproute2)";
  std::vector<Bytes> sent;
  for (const Bytes& n : Notes(600)) {
    sent.push_back(n);
    if (sent.size() % 150 == 0) sent.push_back(Sysex(200 + sent.size() * 4));
  }

  std::vector<Bytes> played;
  ASSERT_TRUE(probe::RunUntilDelivered(xruns, kTries, [&] {
    synth.Clear();
    std::unique_ptr<JoinedCable> cable;
    {
      NetNamespace::Inside inside(ns);
      ASSERT_TRUE(inside.Ok());
      cable = std::make_unique<JoinedCable>(in, out);
    }
    ASSERT_TRUE(cable->Connected());
    ASSERT_TRUE(keys.WaitConnected(5s) && synth.WaitConnected(5s));
    for (size_t i = 0; i < sent.size(); ++i) {
      if (i % 64 == 0) xruns.Settle();
      keys.Play(sent[i]);
    }
    played = synth.WaitForMessages(sent.size(), 60s);
    EXPECT_TRUE(DisconnectReturns(cable->forward->thread));
    cable->End();
  }, [&] { return probe::CheckDelivery(played, sent); }));
  ASSERT_EQ(played.size(), sent.size());
  size_t wrong = 0;
  for (size_t i = 0; i < sent.size(); ++i) wrong += played[i] != sent[i];
  EXPECT_EQ(wrong, 0u);
  EXPECT_GT(ns.LoopbackDrops(), 0) << "the path dropped nothing: the test proves nothing";
}

// --- many cycles -------------------------------------------------------------------------------

TEST_F(CableFaults, ManyConnectCyclesOfOneCableLeaveNoDescriptorThreadOrMemoryBehind) {
  probe::Source keys("keys");
  probe::Sink synth("synth");
  ASSERT_TRUE(keys.Ok() && synth.Ok());
  const int in = InId(keys.FullName());
  const int out = OutId(synth.FullName());
#ifdef __SANITIZE_THREAD__
  // Under ThreadSanitizer a JACK client's close now and then never returns: JACK cancels its
  // threads, and one cancelled inside the sanitizer's own lock leaves it held. Few cycles here.
  const int cycles = LongRun() ? 1000 : 8;
#else
  const int cycles = LongRun() ? 1000 : 40;
#endif

  // Each cycle connects the cable, plays a note across it and has a user end it on one side or
  // the other. A note lost in a cycle during which JACK missed cycles is excused (a missed cycle
  // drops MIDI events); nothing else is: a cable that did not connect, a wrong note, a
  // Disconnect that did not return or an end that hung fails the test whatever JACK did.
  int stalled = 0;
  auto cycle = [&](int i) {
    const uint64_t xrunsBefore = xruns.Count();
    synth.Clear();
    JoinedCable cable(in, out);
    const bool connected = cable.Connected();
    bool played = false, lost = false;
    if (connected && keys.WaitConnected(5s) && synth.WaitConnected(5s)) {
      const Bytes note = {0x90, static_cast<uint8_t>(i % 128), 0x40};
      keys.Play(note);
      const std::vector<Bytes> got = synth.WaitForMessages(1, 5s);
      played = got == std::vector<Bytes>{note};
      lost = got.empty();
    }
    MidiThread* user = i % 2 ? static_cast<MidiThread*>(cable.receive->thread) : cable.forward->thread;
    const bool returned = DisconnectReturns(user);   // comes back once the Disconnect is over
    // Only the user's side was told to stop: the other ends on its own, the client (receiving
    // end) included when its server stopped listening and closed the connection.
    const bool forwardEnded = cable.forward->page.WaitForExit(10s);
    const bool receiveEnded = cable.receive->page.WaitForExit(10s);
    const bool ended = forwardEnded && receiveEnded;
    if (!ended) {
      cable.forward->page.WaitForExit(180s);
      cable.receive->page.WaitForExit(180s);
    }
    cable.End();
    if (connected && played && returned && ended) return;
    xruns.Settle();
    if (connected && lost && returned && ended && xruns.Count() != xrunsBefore) {
      ++stalled;
      return;
    }
    ADD_FAILURE() << "cycle " << i << (connected ? "" : ": the cable did not connect")
                  << (connected && lost && xruns.Count() == xrunsBefore ? ": the note was lost while JACK kept every cycle" : "")
                  << (connected && !played && !lost ? ": a wrong note arrived" : "")
                  << (returned ? "" : ": the user's Disconnect did not return")
                  << (forwardEnded ? "" : i % 2 ? ": the server, whose client left, did not end on its own" : ": the server hung after the user's Disconnect")
                  << (receiveEnded ? "" : i % 2 ? ": the client hung after the user's Disconnect" : ": the client, whose server stopped listening, did not end on its own");
  };
  for (int i = 0; i < 3; ++i) cycle(i);   // the libraries' own descriptors, threads and pools are there from now on
  const size_t fds = CountEntries("/proc/self/fd");
  const size_t tasks = CountEntries("/proc/self/task");
  const long rss = ResidentKiB();
  for (int i = 0; i < cycles && !HasFailure(); ++i) cycle(i);
  const long grown = ResidentKiB() - rss;
  EXPECT_EQ(CountEntries("/proc/self/fd"), fds);
  EXPECT_EQ(SettledThreadCount(tasks), tasks);
  std::printf("%d cycles: resident memory grew by %ld KiB; %d notes lost in cycles JACK missed\n", cycles, grown, stalled);
  EXPECT_LE(stalled, cycles / 20) << "JACK missed cycles too often for the run to mean much";
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // The sanitizers keep freed memory aside on purpose; a plain build gives back what a cycle took.
  EXPECT_LT(grown, 4 * 1024) << "resident memory grew with the cycles";
#endif
}

// --- helpers -------------------------------------------------------------------------------------

namespace {

std::string HexWord(const Bytes& bytes) {
  std::string text;
  char digits[3];
  for (uint8_t b : bytes) {
    std::snprintf(digits, sizeof digits, "%02X", b);
    text += digits;
  }
  return text;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

std::string PlayedBytes(const probe::Sink& sink, const Bytes& last) {
  const std::string end = Text(last);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    std::string played;
    for (const Bytes& m : sink.Messages()) played += Text(m);
    const bool ended = played.size() >= end.size() && played.compare(played.size() - end.size(), end.size(), end) == 0;
    if (ended || std::chrono::steady_clock::now() >= deadline) return played;
    std::this_thread::sleep_for(5ms);
  }
}

Collector::Collector(int fd) : m_fd(fd), m_thread([this] { Run(); }) {}

Collector::~Collector() {
  m_stop = true;
  m_thread.join();
}

void Collector::Run() {
  char buffer[8192];
  while (!m_stop) {
    pollfd p{m_fd, POLLIN, 0};
    if (poll(&p, 1, 20) != 1) continue;
    const ssize_t n = recv(m_fd, buffer, sizeof buffer, 0);
    std::lock_guard<std::mutex> lock(m_lock);
    if (n <= 0) {
      shutdown(m_fd, SHUT_WR);
      m_ended = true;
      m_changed.notify_all();
      return;
    }
    m_data.append(buffer, static_cast<size_t>(n));
    m_changed.notify_all();
  }
}

bool Collector::WaitForTail(const std::string& tail, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(m_lock);
  return m_changed.wait_for(lock, limit, [&] {
    return m_data.size() >= tail.size() && m_data.compare(m_data.size() - tail.size(), tail.size(), tail) == 0;
  });
}

bool Collector::WaitForEnd(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(m_lock);
  return m_changed.wait_for(lock, limit, [&] { return m_ended; });
}

std::string Collector::Data() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_data;
}

long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

}  // namespace
