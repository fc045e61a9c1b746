// RtpInteropTest.cpp
// Our network MIDI session and payload against a peer no one here wrote (npm's rtpmidi), over loopback UDP.
//
// Skipped, with the reason shown, when node or the rtpmidi package is missing: scripts/install-deps
// puts the package in build/npm/ of the source tree; WIRROW_RTPMIDI_DIR names another copy.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "engine/RtpPayload.h"
#include "engine/RtpSession.h"
#include "RtpBytes.h"

extern char** environ;

// ---------------------------------------------------------------------------------------------
// declarations
// ---------------------------------------------------------------------------------------------

namespace {

// The package's folder, or empty with `why` set.
std::string FindRtpmidi(std::string& why);
RtpTime Now();

// The session's two UDP sockets on 127.0.0.1: control on an even port N, data on N + 1 (the peer
// under test picks its socket by the parity of the port it sends to).
class UdpPair {
public:
  bool Open();
  ~UdpPair();
  int control = -1, data = -1;
  uint16_t port = 0;
};

// An even port whose pair was free a moment ago, for the node peer to take.
uint16_t FreeEvenPort();

// The node peer as a child process; its lines starting "@@ " are kept, without the mark.
class NodePeer {
public:
  bool Start(const std::string& moduleDir, uint16_t port, const std::vector<std::string>& more);
  ~NodePeer();
  int fd() const { return m_fd; }
  void Read();
  bool Said(const std::string& line) const;
  size_t Count(const std::string& prefix) const;
  std::string Transcript() const;
  std::vector<std::string> lines;

private:
  pid_t m_pid = -1;
  int m_fd = -1;
  std::string m_partial;
};

// Our side: a session, a payload writer with its journal, a payload reader, the two sockets.
struct OurSide {
  explicit OurSide(RtpSession::Role role) : session(role, "Wirrow test", 0x5EED0001, 0x70C0FFEE) {}
  void Apply(const RtpSessionOutput& out);
  void PlayScale();
  // Moves packets and time until done() or the deadline; false at the deadline.
  bool Pump(NodePeer& node, std::chrono::seconds limit, const std::function<bool()>& done);
  bool Had(RtpSessionEvent::Kind kind) const { return std::count(events.begin(), events.end(), kind) > 0; }
  std::vector<std::string> HeardHex() const;

  RtpSession session;
  RtpPayloadWriter writer{0x5EED0001, 0x1234};
  RtpJournalSender journal{0x1234};
  RtpPayloadReader reader;
  UdpPair udp;
  std::vector<RtpMidiMessage> heard;
  std::vector<RtpSessionEvent::Kind> events;
};

// Their scale as we should hear it, and ours as they should.
const std::vector<std::string> kTheirScale = {"90 3C 64", "80 3C 40", "90 3E 64", "80 3E 40", "90 40 64",
                                              "80 40 40", "90 41 64", "80 41 40", "90 43 64", "80 43 40"};
const int kOurNotes[] = {72, 74, 76, 77, 79};

}  // namespace

// ---------------------------------------------------------------------------------------------
// implementation
// ---------------------------------------------------------------------------------------------

namespace {

std::string FindRtpmidi(std::string& why) {
  if (std::system("node --version >/dev/null 2>&1") != 0) {
    why = "node is not installed (scripts/install-deps installs it)";
    return "";
  }
  const char* env = std::getenv("WIRROW_RTPMIDI_DIR");
  const std::string dir = env && *env ? env : std::string(WIRROW_SOURCE_DIR) + "/build/npm/node_modules/rtpmidi";
  if (access((dir + "/package.json").c_str(), R_OK) != 0) {
    why = "npm's rtpmidi is not at " + dir + " (scripts/install-deps installs it; WIRROW_RTPMIDI_DIR names another copy)";
    return "";
  }
  return dir;
}

RtpTime Now() {
  using namespace std::chrono;
  return static_cast<RtpTime>(duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count() / 100);
}

int BoundUdp(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

bool UdpPair::Open() {
  for (int tries = 0; tries < 100; ++tries) {
    const int c = BoundUdp(0);
    if (c < 0) return false;
    sockaddr_in a{};
    socklen_t length = sizeof a;
    getsockname(c, reinterpret_cast<sockaddr*>(&a), &length);
    const uint16_t p = ntohs(a.sin_port);
    const int d = p % 2 == 0 && p < 65535 ? BoundUdp(static_cast<uint16_t>(p + 1)) : -1;
    if (d < 0) {
      close(c);
      continue;
    }
    control = c;
    data = d;
    port = p;
    return true;
  }
  return false;
}

UdpPair::~UdpPair() {
  if (control >= 0) close(control);
  if (data >= 0) close(data);
}

uint16_t FreeEvenPort() {
  UdpPair pair;
  return pair.Open() ? pair.port : 0;
}

bool NodePeer::Start(const std::string& moduleDir, uint16_t port, const std::vector<std::string>& more) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  std::vector<std::string> args = {"node", std::string(WIRROW_SOURCE_DIR) + "/tests/engine/rtpmidi_peer.js",
                                   moduleDir, std::to_string(port)};
  args.insert(args.end(), more.begin(), more.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int rc = posix_spawnp(&m_pid, "node", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    m_pid = -1;
    return false;
  }
  m_fd = fds[0];
  fcntl(m_fd, F_SETFL, O_NONBLOCK);
  return true;
}

NodePeer::~NodePeer() {
  if (m_pid > 0) {
    kill(m_pid, SIGTERM);
    waitpid(m_pid, nullptr, 0);
  }
  if (m_fd >= 0) close(m_fd);
}

void NodePeer::Read() {
  char buffer[4096];
  ssize_t n;
  while ((n = read(m_fd, buffer, sizeof buffer)) > 0) {
    m_partial.append(buffer, static_cast<size_t>(n));
    size_t end;
    while ((end = m_partial.find('\n')) != std::string::npos) {
      const std::string line = m_partial.substr(0, end);
      m_partial.erase(0, end + 1);
      if (line.rfind("@@ ", 0) == 0) lines.push_back(line.substr(3));
    }
  }
}

bool NodePeer::Said(const std::string& line) const {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

size_t NodePeer::Count(const std::string& prefix) const {
  return static_cast<size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

std::string NodePeer::Transcript() const {
  std::string s;
  for (const std::string& l : lines) s += "  " + l + "\n";
  return s;
}

void SendTo(int fd, const RtpEndpoint& to, const std::vector<uint8_t>& bytes) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(to.port);
  inet_pton(AF_INET, to.host.c_str(), &a.sin_addr);
  sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

void OurSide::Apply(const RtpSessionOutput& out) {
  for (const RtpOutgoing& o : out.send) SendTo(o.via == RtpPort::Control ? udp.control : udp.data, o.to, o.bytes);
  for (const RtpSessionEvent& e : out.events) {
    events.push_back(e.kind);
    if (e.kind == RtpSessionEvent::Up) PlayScale();
    if (e.kind == RtpSessionEvent::Feedback) journal.Trim(e.sequence, writer.nextSequence() - 1);
  }
}

void OurSide::PlayScale() {
  const uint32_t now = static_cast<uint32_t>(Now());
  for (int note : kOurNotes) {
    const std::vector<RtpMidiMessage> pair = {{now, {0x90, uint8_t(note), 100}}, {now + 200, {0x80, uint8_t(note), 64}}};
    for (const RtpMidiBytes& packet : writer.Write(pair, &journal)) SendTo(udp.data, session.peerData(), packet);
  }
}

bool OurSide::Pump(NodePeer& node, std::chrono::seconds limit, const std::function<bool()>& done) {
  const RtpTime deadline = Now() + static_cast<RtpTime>(limit.count()) * RtpSession::kSecond;
  while (!done()) {
    const RtpTime now = Now();
    if (now >= deadline) return false;
    Apply(session.Tick(now));
    pollfd fds[3] = {{udp.control, POLLIN, 0}, {udp.data, POLLIN, 0}, {node.fd(), POLLIN, 0}};
    poll(fds, 3, 20);   // short: Tick runs often enough for the retries and the clock sync
    node.Read();
    for (int i = 0; i < 2; ++i) {
      uint8_t buffer[2048];
      sockaddr_in from{};
      socklen_t length = sizeof from;
      ssize_t n;
      while ((n = recvfrom(fds[i].fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length)) >= 0) {
        char host[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &from.sin_addr, host, sizeof host);
        const RtpEndpoint sender{host, ntohs(from.sin_port)};
        const RtpSessionOutput out =
            session.PacketIn(i == 0 ? RtpPort::Control : RtpPort::Data, sender, buffer, static_cast<size_t>(n), Now());
        Apply(out);
        if (out.midi) {
          reader.Feed(buffer, static_cast<size_t>(n), heard);
          if (reader.highestSequence()) session.NoteReceived(*reader.highestSequence());
        }
        length = sizeof from;
      }
    }
  }
  return true;
}

std::vector<std::string> OurSide::HeardHex() const {
  std::vector<std::string> out;
  for (const RtpMidiMessage& m : heard) out.push_back(ToHex(m.bytes));
  return out;
}

std::vector<std::string> OurScaleAsTheyPrintIt() {
  std::vector<std::string> out;
  char line[32];
  for (int note : kOurNotes) {
    std::snprintf(line, sizeof line, "MIDI 90 %02x 64", note);
    out.push_back(line);
    std::snprintf(line, sizeof line, "MIDI 80 %02x 40", note);
    out.push_back(line);
  }
  return out;
}

}  // namespace

TEST(RtpInterop, TheirSessionInvitesOursNotesCrossBothWaysAndTheirByeEndsIt) {
  std::string why;
  const std::string module = FindRtpmidi(why);
  if (module.empty()) GTEST_SKIP() << why;
  OurSide ours(RtpSession::Role::Responder);
  ASSERT_TRUE(ours.udp.Open());
  NodePeer node;
  ASSERT_TRUE(node.Start(module, FreeEvenPort(), {"invite", std::to_string(ours.udp.port)}));

  const bool ended = ours.Pump(node, std::chrono::seconds(15), [&] { return ours.Had(RtpSessionEvent::Ended); });
  EXPECT_TRUE(ended) << "their BY never ended our session; they said:\n" << node.Transcript();
  EXPECT_TRUE(ours.Had(RtpSessionEvent::Up));
  EXPECT_EQ(ours.session.state(), RtpSession::State::Idle);
  EXPECT_EQ(ours.HeardHex(), kTheirScale) << node.Transcript();
  std::vector<std::string> theyHeard;
  for (const std::string& l : node.lines)
    if (l.rfind("MIDI ", 0) == 0) theyHeard.push_back(l);
  EXPECT_EQ(theyHeard, OurScaleAsTheyPrintIt()) << node.Transcript();
  EXPECT_EQ(node.Count("UP Wirrow test"), 1u) << node.Transcript();
  EXPECT_EQ(ours.reader.counts().lost, 0u);
}

TEST(RtpInterop, OurSessionInvitesTheirsNotesCrossBothWaysAndOurByeEndsIt) {
  std::string why;
  const std::string module = FindRtpmidi(why);
  if (module.empty()) GTEST_SKIP() << why;
  OurSide ours(RtpSession::Role::Initiator);
  ASSERT_TRUE(ours.udp.Open());
  const uint16_t theirPort = FreeEvenPort();
  NodePeer node;
  ASSERT_TRUE(node.Start(module, theirPort, {"listen"}));
  ours.Apply(ours.session.Start({"127.0.0.1", theirPort}, Now()));

  const bool exchanged = ours.Pump(node, std::chrono::seconds(15), [&] {
    return ours.heard.size() >= kTheirScale.size() && node.Count("MIDI ") >= 10;
  });
  EXPECT_TRUE(exchanged) << "they said:\n" << node.Transcript();
  EXPECT_TRUE(ours.Had(RtpSessionEvent::Up));
  EXPECT_EQ(ours.HeardHex(), kTheirScale);
  // Let a clock sync round or two pass, then end it.
  ours.Pump(node, std::chrono::seconds(2), [] { return false; });
  EXPECT_EQ(ours.session.state(), RtpSession::State::Up) << "the clock sync keeps the session up";
  ours.Apply(ours.session.Stop(Now()));
  const bool ended = ours.Pump(node, std::chrono::seconds(5), [&] { return node.Said("ENDED"); });
  EXPECT_TRUE(ended) << "our BY did not end their session; they said:\n" << node.Transcript();
  EXPECT_EQ(node.Count("UP Wirrow test"), 1u) << node.Transcript();
}
