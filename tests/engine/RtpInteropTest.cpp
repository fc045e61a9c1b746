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
#include "RtpNodePeer.h"

using namespace rtp_peer;

// ---------------------------------------------------------------------------------------------
// declarations
// ---------------------------------------------------------------------------------------------

namespace {

// Our side: a session, a payload writer with its journal, a payload reader, the two sockets.
struct OurSide {
  // The session gets the same 0x5EED0001 as the writer below, so session packets and MIDI packets
  // name one sender. Change both together.
  explicit OurSide(RtpSession::Role role) : session(role, "Wirrow test", 0x5EED0001, 0x70C0FFEE) {}
  void Apply(const RtpSessionOutput& out);
  void PlayScale();
  // Moves packets and time until done() or the deadline; false at the deadline.
  bool Pump(NodePeer& node, std::chrono::seconds limit, const std::function<bool()>& done);
  // Looks through the whole record, which is not cleared, so an Up still counts after the session
  // has ended.
  bool Had(RtpSessionEvent::Kind kind) const { return std::count(events.begin(), events.end(), kind) > 0; }
  std::vector<std::string> HeardHex() const;

  RtpSession session;
  // 0x1234 is the sequence number of the first packet, and the journal must start at the same
  // number: Trim compares acknowledgements with the numbers the writer hands out.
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
// An octave above their scale (60 to 67 there, 72 to 79 here), so no note of one direction can
// pass for a note of the other.
const int kOurNotes[] = {72, 74, 76, 77, 79};

}  // namespace

// ---------------------------------------------------------------------------------------------
// implementation
// ---------------------------------------------------------------------------------------------

namespace {

// The host has to be a dotted IPv4 address, because inet_pton looks up no names.
void SendTo(int fd, const RtpEndpoint& to, const std::vector<uint8_t>& bytes) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(to.port);
  inet_pton(AF_INET, to.host.c_str(), &a.sin_addr);
  sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

// Carries out what the session asks for, since the session itself only returns packets and events.
// Packets leave before the events are handled, so whatever the session sends along with an Up goes
// out ahead of the scale.
void OurSide::Apply(const RtpSessionOutput& out) {
  for (const RtpOutgoing& o : out.send) SendTo(o.via == RtpPort::Control ? udp.control : udp.data, o.to, o.bytes);
  for (const RtpSessionEvent& e : out.events) {
    events.push_back(e.kind);
    if (e.kind == RtpSessionEvent::Up) PlayScale();
    // nextSequence() is the number the next packet will get, so one less is the newest packet
    // sent. After the first packet it is 0x1235, and the newest is 0x1234. The journal needs this
    // to place the 16-bit acknowledgement and to ignore one for a packet not yet sent.
    if (e.kind == RtpSessionEvent::Feedback) journal.Trim(e.sequence, writer.nextSequence() - 1);
  }
}

void OurSide::PlayScale() {
  const uint32_t now = static_cast<uint32_t>(Now());
  for (int note : kOurNotes) {
    // Now() counts in steps of 100 microseconds, so the note-off is stamped 200 steps, or 20 ms,
    // after its note-on. Velocities 100 and 64 are the 64 and 40 in hex that the peer prints.
    const std::vector<RtpMidiMessage> pair = {{now, {0x90, uint8_t(note), 100}}, {now + 200, {0x80, uint8_t(note), 64}}};
    for (const RtpMidiBytes& packet : writer.Write(pair, &journal)) SendTo(udp.data, session.peerData(), packet);
  }
}

// One thread does everything: tick the session, wait, read the peer's lines, then drain both
// sockets. done() is asked before the deadline is checked, so a condition that already holds
// returns true without any traffic.
bool OurSide::Pump(NodePeer& node, std::chrono::seconds limit, const std::function<bool()>& done) {
  const RtpTime deadline = Now() + static_cast<RtpTime>(limit.count()) * RtpSession::kSecond;
  while (!done()) {
    const RtpTime now = Now();
    if (now >= deadline) return false;
    Apply(session.Tick(now));
    // The order matters: the loop below takes index 0 as control and 1 as data. The node's pipe is
    // there just to wake poll early, as Read() runs on every round.
    pollfd fds[3] = {{udp.control, POLLIN, 0}, {udp.data, POLLIN, 0}, {node.fd(), POLLIN, 0}};
    poll(fds, 3, 20);   // short: Tick runs often enough for the retries and the clock sync
    node.Read();
    for (int i = 0; i < 2; ++i) {
      uint8_t buffer[2048];
      sockaddr_in from{};
      socklen_t length = sizeof from;
      ssize_t n;
      // The sockets are non-blocking, so the loop ends with -1 once the queue is empty. A result
      // of 0 is an empty datagram, not the end, hence >= 0.
      while ((n = recvfrom(fds[i].fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length)) >= 0) {
        char host[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &from.sin_addr, host, sizeof host);
        const RtpEndpoint sender{host, ntohs(from.sin_port)};
        const RtpSessionOutput out =
            session.PacketIn(i == 0 ? RtpPort::Control : RtpPort::Data, sender, buffer, static_cast<size_t>(n), Now());
        Apply(out);
        // The session sees every packet first and decides whether it is MIDI; the payload reader
        // gets just those.
        if (out.midi) {
          reader.Feed(buffer, static_cast<size_t>(n), heard);
          // highestSequence() may hold nothing, so it is tested before it is read.
          if (reader.highestSequence()) session.NoteReceived(*reader.highestSequence());
        }
        // recvfrom overwrites length with the size of the address it stored, so it is set back
        // before the next call.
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

// Lower-case hex, unlike kTheirScale: note 74 gives "MIDI 90 4a 64" and then "MIDI 80 4a 40".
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

// The peer is the one that invites and later says goodbye. Our sockets are opened before it
// starts, because it gets our port on its command line.
TEST(RtpInterop, TheirSessionInvitesOursNotesCrossBothWaysAndTheirByeEndsIt) {
  std::string why;
  const std::string module = FindRtpmidi(why);
  if (module.empty()) GTEST_SKIP() << why;
  OurSide ours(RtpSession::Role::Responder);
  ASSERT_TRUE(ours.udp.Open());
  NodePeer node;
  ASSERT_TRUE(node.Start(module, FreeEvenPort(), {"invite", std::to_string(ours.udp.port)}));

  // Waits for the end of the session and not for the notes, so the checks below see everything
  // that crossed before the goodbye.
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
  // The probe sockets are closed again by the time this returns, which leaves the port free for
  // the node process to bind.
  const uint16_t theirPort = FreeEvenPort();
  NodePeer node;
  ASSERT_TRUE(node.Start(module, theirPort, {"listen"}));
  // The node process may not be listening yet when this first invitation leaves; the retries that
  // Tick makes inside Pump cover that.
  ours.Apply(ours.session.Start({"127.0.0.1", theirPort}, Now()));

  const bool exchanged = ours.Pump(node, std::chrono::seconds(15), [&] {
    // Both directions have to finish: five notes, each on and off, make ten messages each way.
    return ours.heard.size() >= kTheirScale.size() && node.Count("MIDI ") >= 10;
  });
  EXPECT_TRUE(exchanged) << "they said:\n" << node.Transcript();
  EXPECT_TRUE(ours.Had(RtpSessionEvent::Up));
  EXPECT_EQ(ours.HeardHex(), kTheirScale);
  // Let a clock sync round or two pass, then end it.
  ours.Pump(node, std::chrono::seconds(2), [] { return false; });
  EXPECT_EQ(ours.session.state(), RtpSession::State::Up) << "the clock sync keeps the session up";
  ours.Apply(ours.session.Stop(Now()));
  // Stop's packets were already sent by Apply; this goes on pumping so that the peer's "ENDED"
  // line can be read.
  const bool ended = ours.Pump(node, std::chrono::seconds(5), [&] { return node.Said("ENDED"); });
  EXPECT_TRUE(ended) << "our BY did not end their session; they said:\n" << node.Transcript();
  EXPECT_EQ(node.Count("UP Wirrow test"), 1u) << node.Transcript();
}
