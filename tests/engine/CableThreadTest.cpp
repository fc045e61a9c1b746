// CableThreadTest.cpp
// The cable thread's connection set-up, poll loop and teardown over real loopback TCP.
#include <netinet/tcp.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <atomic>
#include <fstream>
#include <sstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Loopback.h"
#include "NetNamespace.h"
#include "ProcessEntries.h"
#include "TestCable.h"
#include "engine/MidiThread.h"

using namespace std::chrono_literals;
using loopback::Socket;
using Lines = std::vector<std::string>;

namespace {

const std::string kSetUp = "\n**********************\nSetting up connection\n";
const std::string kListening = "\n*** Listening on server socket ***\n";
const std::string kShuttingDown = "\n*** Shutting down ***\n";
const std::string kConnected = "probe connected";
const std::string kLost = "probe lost its peer";
const std::string kGoodbye = "Goodbye....\n";

// A cable thread with no MIDI port: it sets the connection up, then watches it as the forwarding
// end does, reading and throwing away what arrives.
class ProbeThread : public MidiThread {
public:
  using MidiThread::MidiThread;
  std::atomic<int> noDelay{-1};   // TCP_NODELAY as read back from the connection
  wxString Title() const { return m_settings.title; }

protected:
  bool OpenMidiPort(bool connected) override {
    if (!connected) return false;
    int value = 0;
    socklen_t length = sizeof value;
    getsockopt(m_connection.Get(), IPPROTO_TCP, TCP_NODELAY, &value, &length);
    noDelay = value;
    PostSystemMessage(kConnected);
    return true;
  }
  wxString EndKind() const override { return "probe thread shutting down"; }
  bool OnReadable() override {
    char byte;
    const ssize_t n = recv(m_connection.Get(), &byte, 1, 0);
    if (n > 0 || (n < 0 && SocketWouldBlock(SocketLastError()))) return true;
    if (IsDisconnecting()) return true;   // the end of our own disconnect, not a lost peer
    PostSystemMessage(kLost);
    Disconnect(false);
    return false;
  }
  void OnReconnected() override {}
  void ReleaseMidiPort() override {}
  void OnConnectionGone() override {}
  void FillFigures(CableFigures&) const override {}
};

Lines ExitLines(bool server) {
  return {std::string(server ? "Server " : "Client ") + "probe thread shutting down", kGoodbye};
}

using ProbeCable = TestCable<ProbeThread>;

}  // namespace

TEST(CableSetUp, ServerAcceptsOnePeerAndReportsEachStep) {
  const int port = loopback::FreePort();
  ProbeCable cable(true, "ignored in server mode", port);
  ASSERT_TRUE(cable.page.WaitForLine(kListening));
  Socket peer = loopback::Connect(port);
  ASSERT_TRUE(peer.valid());
  ASSERT_TRUE(cable.page.WaitForLine(kConnected));
  EXPECT_EQ(cable.thread->noDelay, 1);
  // The page's title reached the thread, which names its MIDI port after it.
  EXPECT_EQ(cable.thread->Title(), "Cable 7");
  const std::string accepted =
      "Accepted connection from 127.0.0.1 on port " + std::to_string(loopback::PortOf(peer.fd()));

  // The listener is gone once the peer is in: a second peer is refused.
  Socket second = loopback::Connect(port);
  EXPECT_FALSE(second.valid());
  EXPECT_EQ(errno, ECONNREFUSED);

  // The peer leaves: the cable notices and ends without a drain.
  peer.Close();
  ASSERT_TRUE(cable.End());
  EXPECT_EQ(cable.page.Lines(), Join({kSetUp, kListening, accepted, kConnected, kLost}, ExitLines(true)));
}

TEST(CableSetUp, ClientConnectsAndTheUserDisconnectDrainsUntilThePeerCloses) {
  Socket listener = loopback::Listen();
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    ProbeCable cable(false, host, loopback::PortOf(listener.fd()));
    Socket peer = loopback::Accept(listener);
    ASSERT_TRUE(peer.valid());
    ASSERT_TRUE(cable.page.WaitForLine(kConnected));
    EXPECT_EQ(cable.thread->noDelay, 1);

    // The peer sends a little, sees the half-close, and only then closes its side.
    ASSERT_EQ(send(peer.fd(), "xyz", 3, 0), 3);
    auto disconnect = std::async(std::launch::async, [&] { cable.thread->Disconnect(true); });
    EXPECT_TRUE(loopback::ReadUntilClosed(peer.fd()));
    peer.Close();
    EXPECT_EQ(disconnect.wait_for(10s), std::future_status::ready);
    ASSERT_TRUE(cable.End());
    EXPECT_EQ(cable.page.Lines(), Join({kSetUp, kConnected, kShuttingDown}, ExitLines(false)));
    EXPECT_EQ(cable.page.ExitEvents(), 1);
  }
}

TEST(CableSetUp, FailuresPostTheirMessageAndLeaveNoSocket) {
  Socket listener = loopback::Listen();
  const int listening = loopback::PortOf(listener.fd());
  const int closed = loopback::FreePort();
  struct Case {
    const char* what;
    bool server;
    const char* host;
    int port;
    std::string message;
  };
  const std::string to = " on 127.0.0.1 (127.0.0.1)";
  const Case cases[] = {
      {"a server cannot bind a port another socket listens on", true, "", listening,
       "Cannot bind to port " + std::to_string(listening)},
      {"a server port above 65535 is refused, not cut to 16 bits", true, "", closed + 65536,
       "Cannot bind to port " + std::to_string(closed + 65536)},
      {"a server port of 0 is refused", true, "", 0, "Cannot bind to port 0"},
      {"a client takes the empty host name for this machine", false, "", closed,
       "Cannot connect to port " + std::to_string(closed) + " on  (127.0.0.1)"},
      {"a client connect is refused", false, "127.0.0.1", closed,
       "Cannot connect to port " + std::to_string(closed) + to},
      {"a client names the host it was given and the address it tried", false, "localhost", closed,
       "Cannot connect to port " + std::to_string(closed) + " on localhost (127.0.0.1)"},
      {"a client port above 65535 is refused, not cut to the listening port", false, "127.0.0.1",
       listening + 65536, "Cannot connect to port " + std::to_string(listening + 65536) + to},
      {"a negative client port is refused", false, "127.0.0.1", -1, "Cannot connect to port -1" + to},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProbeCable cable(c.server, c.host, c.port);
    ASSERT_TRUE(cable.End());
    EXPECT_EQ(cable.page.Lines(), Join({kSetUp, c.message}, ExitLines(c.server)));
  }
  // Nothing of the cable reached the listener.
  pollfd p{listener.fd(), POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0);
}

// A client that reconnects and keeps failing alike writes the failure once, not at every try;
// one whose port no wait can mend does not try again.
TEST(CableSetUp, ARunOfTheSameFailureIsWrittenOnceAndAPortOutOfRangeIsNotTriedAgain) {
  const int closed = loopback::FreePort();
  struct Case {
    const char* what;
    int port;
    int tries;   // waited for before the stop
    Lines lines;
  };
  const std::string to = " on 127.0.0.1 (127.0.0.1)";
  const Case cases[] = {
      {"a refused port, tried again and again", closed, 30,
       {kSetUp, "Cannot connect to port " + std::to_string(closed) + to, "Trying again in 0.001 s"}},
      {"a refused port, tried with growing waits", closed, 4,
       {kSetUp, "Cannot connect to port " + std::to_string(closed) + to, "Trying again in 0.05 s"}},
      {"a port above 65535", 70000, 1, {kSetUp, "Cannot connect to port 70000" + to}},
      {"a port of 0", 0, 1, {kSetUp, "Cannot connect to port 0" + to}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<int> tries{0};
    CableSettings settings{false, "127.0.0.1", c.port};
    settings.reconnect = true;
    settings.retry.first = c.tries > 10 ? 1ms : 50ms;
    settings.retry.longest = c.tries > 10 ? 1ms : 400ms;
    settings.stageHook = [&tries](MidiThread::SetUpStage stage) {
      if (stage == MidiThread::SetUpStage::Resolving) ++tries;
    };
    // Through the receiving end as well: its lines pass the same way.
    for (bool receive : {false, true}) {
      SCOPED_TRACE(receive ? "receiving end" : "probe");
      tries = 0;
      std::unique_ptr<ProbeCable> probe;
      std::unique_ptr<TestCable<MidiThreadReceive>> end;
      if (receive)
        end = std::make_unique<TestCable<MidiThreadReceive>>(settings);
      else
        probe = std::make_unique<ProbeCable>(settings);
      MidiThread* thread = receive ? static_cast<MidiThread*>(end->thread) : probe->thread;
      FakePage& page = receive ? end->page : probe->page;
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (tries.load() < c.tries && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
      ASSERT_GE(tries.load(), c.tries);
      EXPECT_TRUE(DisconnectReturns(thread, 1s));
      ASSERT_TRUE(receive ? end->End() : probe->End());
      if (c.tries == 1) {
        EXPECT_EQ(tries.load(), 1) << "tried again";
      }
      const Lines ending = receive ? Join({"Unable to connect receiving end of MIDI virtual cable\n"},
                                          {"Client receiving thread shutting down", kGoodbye})
                                   : ExitLines(false);
      EXPECT_EQ(page.Lines(), Join(c.lines, ending));
    }
  }
}

TEST(CableTeardown, DisconnectWhileListeningEndsTheWaitWithoutAnAcceptMessage) {
  const int port = loopback::FreePort();
  ProbeCable cable(true, "", port);
  ASSERT_TRUE(cable.page.WaitForLine(kListening));
  EXPECT_TRUE(DisconnectReturns(cable.thread));
  ASSERT_TRUE(cable.End());
  EXPECT_EQ(cable.page.Lines(), Join({kSetUp, kListening}, ExitLines(true)));
  // The listening socket is closed.
  EXPECT_FALSE(loopback::Connect(port).valid());
}

TEST(CableTeardown, AServerListensAgainOnItsPortRightAfterItsUserDisconnected) {
  // The server closes first, so its side of the connection lingers on the port for a while.
  const int port = loopback::FreePort();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ProbeCable cable(true, "", port);
    ASSERT_TRUE(cable.page.WaitForLine(kListening));
    Socket peer = loopback::Connect(port);
    ASSERT_TRUE(cable.page.WaitForLine(kConnected));
    auto disconnect = std::async(std::launch::async, [&] { cable.thread->Disconnect(true); });
    EXPECT_TRUE(loopback::ReadUntilClosed(peer.fd()));
    peer.Close();
    EXPECT_EQ(disconnect.wait_for(10s), std::future_status::ready);
    ASSERT_TRUE(cable.End());
    EXPECT_EQ(cable.page.Lines().back(), kGoodbye);
    EXPECT_EQ(cable.page.Lines()[3], kConnected);
  }
}

TEST(CableTeardown, DisconnectEndsAConnectThatNeverCompletes) {
  // A listener whose queue of one is taken and that never accepts: further SYNs go unanswered.
  Socket listener = loopback::Listen(0);
  const int port = loopback::PortOf(listener.fd());
  Socket filler = loopback::Connect(port);
  ASSERT_TRUE(filler.valid());

  ProbeCable cable(false, "127.0.0.1", port);
  ASSERT_TRUE(loopback::WaitForSynSent(port));
  EXPECT_TRUE(DisconnectReturns(cable.thread));
  // Well before the system's own connect time-out.
  ASSERT_TRUE(cable.page.WaitForExit(5s));
  ASSERT_TRUE(cable.End());
  EXPECT_EQ(cable.page.Lines(),
            Join({kSetUp, "Cannot connect to port " + std::to_string(port) + " on 127.0.0.1 (127.0.0.1)"},
                 ExitLines(false)));
}

TEST(CableTeardown, AUserDisconnectReturnsAtOnceAndTheDrainGivesUpOnAPeerThatNeitherSendsNorCloses) {
  Socket listener = loopback::Listen();
  ProbeCable cable(false, "127.0.0.1", loopback::PortOf(listener.fd()));
  Socket peer = loopback::Accept(listener);
  ASSERT_TRUE(cable.page.WaitForLine(kConnected));
  // Called here, as the GUI thread calls it: it only asks, and the cable thread half-closes and
  // drains on its own. Were the drain done here, it would be over (and the cable ended soon after)
  // before the call returned.
  cable.thread->Disconnect(true);
  EXPECT_EQ(cable.page.ExitEvents(), 0) << "the cable ended without waiting for its peer";
  // The page gets the exit event once the drain has given up on the peer.
  ASSERT_TRUE(cable.End());
  EXPECT_EQ(cable.page.Lines(), Join({kSetUp, kConnected, kShuttingDown}, ExitLines(false)));
  // The cable closed its side: the peer reads the end of the stream.
  EXPECT_TRUE(loopback::ReadUntilClosed(peer.fd()));
}

TEST(CableTeardown, OnlyTheFirstOfManyDisconnectsActs) {
  Socket listener = loopback::Listen();
  ProbeCable cable(false, "127.0.0.1", loopback::PortOf(listener.fd()));
  Socket peer = loopback::Accept(listener);
  ASSERT_TRUE(cable.page.WaitForLine(kConnected));
  // The peer closes once it sees the half-close, as a receiving end does.
  std::thread closer([&] {
    loopback::ReadUntilClosed(peer.fd());
    peer.Close();
  });
  std::atomic<bool> go{false};
  std::vector<std::thread> callers;
  for (int i = 0; i < 2; ++i)
    callers.emplace_back([&] {
      while (!go) std::this_thread::yield();
      cable.thread->Disconnect(true);
    });
  go = true;
  for (auto& t : callers) t.join();
  closer.join();
  ASSERT_TRUE(cable.page.WaitForExit());
  // Late, between the exit event and the page's handling of it: does nothing.
  cable.thread->Disconnect(true);
  ASSERT_TRUE(cable.End());
  EXPECT_EQ(cable.page.Lines(), Join({kSetUp, kConnected, kShuttingDown}, ExitLines(false)));
  EXPECT_EQ(cable.page.ExitEvents(), 1);
}

TEST(CableTeardown, ManyCyclesLeaveNoDescriptorOrThreadBehind) {
  // Two probes joined to each other, torn down at different moments: before the peer is in,
  // by the client's user, by the server's user.
  auto cycle = [](int i) {
    const int port = loopback::FreePort();
    ProbeCable server(true, "", port);
    ASSERT_TRUE(server.page.WaitForLine(kListening));
    ProbeCable client(false, "127.0.0.1", port);
    if (i % 3 == 0) {
      server.thread->Disconnect(true);
      // Now and then the kernel completes the client's connection just as the listener closes
      // and no reset reaches it: the client then holds a connection to no one, as with a peer
      // that vanished silently, until its user disconnects; it is told to, as a user would.
      ASSERT_TRUE(server.End());
      client.thread->Disconnect(true);
    } else {
      ASSERT_TRUE(server.page.WaitForLine(kConnected));
      ASSERT_TRUE(client.page.WaitForLine(kConnected));
      (i % 3 == 1 ? client : server).thread->Disconnect(true);
    }
    auto said = [](const ProbeCable& cable) {
      std::string text;
      for (const std::string& line : cable.page.Lines()) text += "  " + line + "\n";
      return text;
    };
    ASSERT_TRUE(client.End()) << "client:\n" << said(client) << "server:\n" << said(server);
    ASSERT_TRUE(server.End()) << "client:\n" << said(client) << "server:\n" << said(server);
    if (i % 3 != 0) {
      const auto& peer = (i % 3 == 1 ? server : client).page.Lines();
      EXPECT_NE(std::find(peer.begin(), peer.end(), kLost), peer.end());
    }
  };
  cycle(1);   // the libraries' own descriptors and threads are there from now on
  const size_t fds = CountEntries("/proc/self/fd");
  const size_t tasks = CountEntries("/proc/self/task");
  for (int i = 0; i < 200 && !HasFatalFailure(); ++i) {
    SCOPED_TRACE(i);
    cycle(i);
  }
  EXPECT_EQ(CountEntries("/proc/self/fd"), fds);
  EXPECT_EQ(SettledThreadCount(tasks), tasks);
}

// --- who may connect: the listening address and the allowed peers --------------------------------

namespace {

const std::string kRefused = "Refused connection from ";

// The refusals the lines count: one each, and the "(and N more)" that a line adds.
long RefusalsCounted(const Lines& lines) {
  long count = 0;
  for (const std::string& l : lines) {
    if (l.compare(0, kRefused.size(), kRefused) != 0) continue;
    ++count;
    const size_t more = l.find(" (and ");
    if (more != std::string::npos) count += std::stol(l.substr(more + 6));
  }
  return count;
}

}  // namespace

TEST(PeerAccess, ARefusedPeerIsClosedAtOnceAndTheCableWaitsOnForAnAllowedOne) {
  const int port = loopback::FreePort();
  ProbeCable cable(CableSettings{true, "", port, 0, 0, true, nullptr, "", "127.0.0.2"});
  ASSERT_TRUE(cable.page.WaitForLine(kListening));

  Socket stranger = loopback::ConnectFrom("127.0.0.1", "127.0.0.1", port);
  ASSERT_TRUE(stranger.valid()) << std::strerror(errno);
  EXPECT_TRUE(loopback::WaitForRefusal(stranger.fd()));
  EXPECT_TRUE(cable.page.WaitForLine(kRefused + "127.0.0.1"));

  Socket friendly = loopback::ConnectFrom("127.0.0.2", "127.0.0.1", port);
  ASSERT_TRUE(friendly.valid()) << std::strerror(errno);
  ASSERT_TRUE(cable.page.WaitForLine(kConnected));
  const Lines lines = cable.page.Lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[2], kRefused + "127.0.0.1");
  EXPECT_EQ(lines[3].rfind("Accepted connection from 127.0.0.2 on port ", 0), 0u) << lines[3];
  EXPECT_TRUE(DisconnectReturns(cable.thread));
  EXPECT_TRUE(cable.End());
}

TEST(PeerAccess, AFloodOfRefusedPeersLeavesTheCableListeningWithFewLinesAndNoDescriptor) {
  const int port = loopback::FreePort();
  ProbeCable cable(CableSettings{true, "", port, 0, 0, true, nullptr, "", "127.0.0.2"});
  ASSERT_TRUE(cable.page.WaitForLine(kListening));
  const size_t descriptors = CountEntries("/proc/self/fd");

  const long kFlood = 1000;
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < kFlood; ++i) {
    Socket stranger = loopback::ConnectFrom("127.0.0.1", "127.0.0.1", port);
    // The cable may have accepted and reset the peer before the connect call returned to it: a
    // refusal seen early, not a failure.
    ASSERT_TRUE(stranger.valid() || errno == ECONNRESET) << i << ": " << std::strerror(errno);
  }
  // Every refusal is counted on the page, the last ones within a second of the flood's end.
  EXPECT_TRUE(cable.page.WaitForLines([&](const Lines& l) { return RefusalsCounted(l) == kFlood; }))
      << RefusalsCounted(cable.page.Lines());
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const Lines refusals = cable.page.LinesStartingWith(kRefused);
  // One line a second at most: the first at once, then one per second that had refusals.
  EXPECT_LE(static_cast<double>(refusals.size()), 1.0 + seconds + 1.0) << seconds;
  EXPECT_GE(refusals.size(), 2u);
  EXPECT_EQ(refusals.front(), kRefused + "127.0.0.1");
  EXPECT_NE(refusals.back().find(" (and "), std::string::npos) << refusals.back();
  EXPECT_EQ(CountEntries("/proc/self/fd"), descriptors) << "a refused peer left a descriptor open";

  // Still listening: the allowed peer gets in.
  Socket friendly = loopback::ConnectFrom("127.0.0.2", "127.0.0.1", port);
  ASSERT_TRUE(friendly.valid()) << std::strerror(errno);
  EXPECT_TRUE(cable.page.WaitForLine(kConnected));
  EXPECT_TRUE(DisconnectReturns(cable.thread));
  EXPECT_TRUE(cable.End());
}

TEST(PeerAccess, RefusalsPendingWhenTheUserStopsAreStillWritten) {
  const int port = loopback::FreePort();
  ProbeCable cable(CableSettings{true, "", port, 0, 0, true, nullptr, "", "127.0.0.2"});
  ASSERT_TRUE(cable.page.WaitForLine(kListening));
  for (int i = 0; i < 3; ++i) {
    Socket stranger = loopback::ConnectFrom("127.0.0.3", "127.0.0.1", port);
    ASSERT_TRUE(stranger.valid());
    ASSERT_TRUE(loopback::WaitForRefusal(stranger.fd()));
  }
  EXPECT_TRUE(DisconnectReturns(cable.thread));
  EXPECT_TRUE(cable.End());
  EXPECT_EQ(RefusalsCounted(cable.page.Lines()), 3);
  EXPECT_EQ(cable.page.LinesStartingWith(kRefused),
            (Lines{kRefused + "127.0.0.3", kRefused + "127.0.0.3 (and 1 more)"}));
}

// The machine's second address is made in a namespace of the test's own; the cable thread, started
// inside it, listens there.
TEST(PeerAccess, ABindAddressIsTheOnlyAddressTheServerListensOn) {
  NetNamespace ns;
  WIRROW_SKIP_WITHOUT_NAMESPACE(ns);
  ASSERT_TRUE(ns.AddLoopbackAddress("10.200.0.1/32"));
  NetNamespace::Inside inside(ns);
  ASSERT_TRUE(inside.Ok());

  struct BindCase {
    const char* what;
    const char* bind;
    const char* reaches;    // the address a peer connects to
    const char* refused;    // an address of the machine where nobody listens; null: none
  };
  const BindCase kCases[] = {
      {"127.0.0.1: this computer only", "127.0.0.1", "127.0.0.1", "10.200.0.1"},
      {"one interface's address", "10.200.0.1", "10.200.0.1", "127.0.0.1"},
      {"no bind address: every interface", "", "10.200.0.1", nullptr},
  };
  for (const BindCase& c : kCases) {
    SCOPED_TRACE(c.what);
    const int port = loopback::FreePort();
    ProbeCable cable(CableSettings{true, "", port, 0, 0, true, nullptr, c.bind, ""});
    ASSERT_TRUE(cable.page.WaitForLine(kListening));
    if (c.refused) {
      Socket outside = loopback::ConnectFrom(nullptr, c.refused, port);
      EXPECT_FALSE(outside.valid());
      EXPECT_EQ(errno, ECONNREFUSED) << std::strerror(errno);
    }
    Socket peer = loopback::ConnectFrom(nullptr, c.reaches, port);
    ASSERT_TRUE(peer.valid()) << std::strerror(errno);
    EXPECT_TRUE(cable.page.WaitForLine(kConnected));
    EXPECT_TRUE(DisconnectReturns(cable.thread));
    EXPECT_TRUE(cable.End());
  }

  // An address of no interface here fails as a bind does, saying which address.
  const int port = loopback::FreePort();
  ProbeCable cable(CableSettings{true, "", port, 0, 0, true, nullptr, "10.200.0.2", ""});
  EXPECT_TRUE(cable.End());
  const Lines lines = cable.page.Lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[1], "Cannot bind to port " + std::to_string(port));
  EXPECT_EQ(lines[2], "Address 10.200.0.2: " + std::string(std::strerror(EADDRNOTAVAIL)));
}

namespace {

// The first IPv4 name server of the machine's resolver settings, or an empty text.
std::string MachineNameServer() {
  std::ifstream settings("/etc/resolv.conf");
  for (std::string line; std::getline(settings, line);) {
    std::istringstream words(line);
    std::string key, address;
    in_addr parsed{};
    if (words >> key >> address && key == "nameserver" && inet_pton(AF_INET, address.c_str(), &parsed) == 1)
      return address;
  }
  return std::string();
}

}  // namespace

// The system's lookup asks the machine's name server. In a namespace of the test's own, that
// address belongs to a socket of the test's that takes every question and answers none: a name
// server that hangs, as a dead one behind a live route does. Nothing leaves the namespace.
TEST(HostLookup, ADisconnectDuringALookupThatNeverAnswersEndsTheCableAtOnce) {
  NetNamespace ns;
  WIRROW_SKIP_WITHOUT_NAMESPACE(ns);
  const std::string server = MachineNameServer();
  if (server.empty()) GTEST_SKIP() << "no IPv4 name server in /etc/resolv.conf";
  ASSERT_TRUE(ns.AddLoopbackAddress(server + "/32"));
  NetNamespace::Inside inside(ns);
  ASSERT_TRUE(inside.Ok());
  Socket silent(socket(AF_INET, SOCK_DGRAM, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(53);
  inet_pton(AF_INET, server.c_str(), &address.sin_addr);
  ASSERT_EQ(bind(silent.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);

  const std::string host = "wirrow-lookup.example";
  ProbeCable cable(false, host, 5004);
  // The question reached the silent server: the lookup waits for its answer now.
  pollfd p{silent.fd(), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 10000), 1) << "the lookup never asked the name server";
  EXPECT_EQ(cable.thread->Figures().state, MidiThread::CableState::Resolving);
  EXPECT_TRUE(DisconnectReturns(cable.thread, 1s));
  // The cable ends without waiting out the resolver's time-outs (5 s a question, and more).
  EXPECT_TRUE(cable.page.WaitForExit(2s)) << "the stop waited for the lookup";
  ASSERT_TRUE(cable.End());
  EXPECT_EQ(cable.page.Lines(), Join({kSetUp, "Cannot resolve hostname " + host}, ExitLines(false)));
}
