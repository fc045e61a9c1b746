// RtpSessionTest.cpp
// The network MIDI session: its commands as bytes, and both roles driven by packets and time.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/RtpSession.h"
#include "engine/RtpSessionCommand.h"
#include "RtpBytes.h"

// ---------------------------------------------------------------------------------------------
// declarations
// ---------------------------------------------------------------------------------------------

namespace {

using Kind = RtpSessionCommand::Kind;
using Event = RtpSessionEvent::Kind;

const RtpEndpoint kPeerControl{"127.0.0.1", 5004};
// One port above the control port. The initiator is given only the control address and must arrive
// at this one by itself.
const RtpEndpoint kPeerData{"127.0.0.1", 5005};
// Differs from the peer in its host, so it stands for a sender the session has no dealings with.
const RtpEndpoint kStranger{"10.0.0.9", 5004};
// Differs from the peer's SSRC, so a check on an answer can tell our own number from one merely
// copied out of the request.
constexpr uint32_t kOurSsrc = 0x0A0B0C0D;
constexpr uint32_t kPeerSsrc = 0x11223344;
// Its bytes 12 34 56 78 appear again in the packet tables below, as do those of the two SSRCs.
constexpr uint32_t kToken = 0x12345678;
constexpr RtpTime kSecond = RtpSession::kSecond;

// The defaults describe a command coming from the peer; for one that we would send, the tests pass
// kOurSsrc.
RtpSessionCommand Command(Kind kind, uint32_t ssrc = kPeerSsrc, uint32_t token = kToken, std::string name = "");
// The count says how far the exchange has come, and with it which of the times mean something: 0
// brings t0, 1 adds t1, 2 adds t2. Times not given stay 0.
RtpSessionCommand Clock(uint8_t count, uint64_t t0, uint64_t t1 = 0, uint64_t t2 = 0, uint32_t ssrc = kPeerSsrc);
// The one packet sent in `out`, decoded; fails the test when there is not exactly one.
RtpSessionCommand Sent(const RtpSessionOutput& out, RtpPort via, const RtpEndpoint& to);
// Keeps the kinds in order and leaves out the details, so a comparison with a list also fails on
// an extra event.
std::vector<Event> Events(const RtpSessionOutput& out);

// Feeds a command to the session.
RtpSessionOutput In(RtpSession& s, RtpPort port, const RtpEndpoint& from, const RtpSessionCommand& c, RtpTime now);
// A responder with a session up with the peer, at time `now`.
void JoinResponder(RtpSession& s, RtpTime now);
// An initiator with a session up with the peer, at time `now`.
void JoinInitiator(RtpSession& s, RtpTime now);

}  // namespace

// ---------------------------------------------------------------------------------------------
// implementation
// ---------------------------------------------------------------------------------------------

namespace {

RtpSessionCommand Command(Kind kind, uint32_t ssrc, uint32_t token, std::string name) {
  RtpSessionCommand c;
  c.kind = kind;
  c.ssrc = ssrc;
  c.token = token;
  c.name = std::move(name);
  return c;
}

// The token that Command fills in does not matter here: on the wire a clock sync has its SSRC
// right after the command letters, and no token.
RtpSessionCommand Clock(uint8_t count, uint64_t t0, uint64_t t1, uint64_t t2, uint32_t ssrc) {
  RtpSessionCommand c = Command(Kind::ClockSync, ssrc);
  c.count = count;
  c.times[0] = t0;
  c.times[1] = t1;
  c.times[2] = t2;
  return c;
}

// Checks with EXPECT, because the ASSERT macros return without a value and do not compile in a
// function that returns one. The early return below does the stopping instead.
RtpSessionCommand Sent(const RtpSessionOutput& out, RtpPort via, const RtpEndpoint& to) {
  EXPECT_EQ(out.send.size(), 1u);
  // The count check above does not stop the function, so without this line an empty list would be
  // indexed.
  if (out.send.empty()) return {};
  EXPECT_EQ(out.send[0].via, via);
  EXPECT_EQ(out.send[0].to.host, to.host);
  EXPECT_EQ(out.send[0].to.port, to.port);
  const auto c = DecodeSessionCommand(out.send[0].bytes.data(), out.send[0].bytes.size());
  EXPECT_TRUE(c.has_value()) << "we sent a packet we cannot read back: " << ToHex(out.send[0].bytes);
  // An unreadable packet has already failed the test; a default command lets the caller go on
  // without touching an empty optional.
  return c.value_or(RtpSessionCommand());
}

std::vector<Event> Events(const RtpSessionOutput& out) {
  std::vector<Event> kinds;
  for (const RtpSessionEvent& e : out.events) kinds.push_back(e.kind);
  return kinds;
}

// Goes through real bytes, so the session decodes what a peer would have sent. Fields the encoder
// does not write for a kind are gone by then, such as the name of a refusal.
RtpSessionOutput In(RtpSession& s, RtpPort port, const RtpEndpoint& from, const RtpSessionCommand& c, RtpTime now) {
  const RtpTestBytes bytes = EncodeSessionCommand(c);
  return s.PacketIn(port, from, bytes.data(), bytes.size(), now);
}

// The order matters: an invitation on the data port is refused unless one on the control port came
// first. Both carry the same SSRC and token, which ties them together.
void JoinResponder(RtpSession& s, RtpTime now) {
  In(s, RtpPort::Control, kPeerControl, Command(Kind::Invitation, kPeerSsrc, kToken, "Mac"), now);
  In(s, RtpPort::Data, kPeerData, Command(Kind::Invitation, kPeerSsrc, kToken, "Mac"), now);
  // Leaves only this helper when it fails; the calling test runs on.
  ASSERT_EQ(s.state(), RtpSession::State::Up);
}

// The session must have been built with kToken, since an answer with another token is ignored. The
// last answer makes the session send its first clock sync, and that output is thrown away here, so
// a test that counts syncs has to add it.
void JoinInitiator(RtpSession& s, RtpTime now) {
  s.Start(kPeerControl, now);
  In(s, RtpPort::Control, kPeerControl, Command(Kind::Accepted, kPeerSsrc, kToken, "Mac"), now);
  In(s, RtpPort::Data, kPeerData, Command(Kind::Accepted, kPeerSsrc, kToken, "Mac"), now);
  ASSERT_EQ(s.state(), RtpSession::State::Up);
}

}  // namespace

// The commands as bytes: what a packet decodes to, and which packets are turned away.
TEST(RtpSessionCommand, DecodesWellFormedCommandsAndRejectsEverythingElse) {
  struct Case {
    const char* what;
    const char* bytes;
    std::optional<Kind> kind;   // nothing: rejected
    // For a rejected packet these are not compared. Feedback has no token on the wire, so 0 is
    // expected there.
    uint32_t token, ssrc;
    const char* name;
  };
  // Text in single quotes stands for its characters as bytes, and the bars and spaces are only for
  // reading. A clock sync has one exact size, 2 + 2 + 4 + 1 + 3 + 24 = 36 bytes, and feedback has
  // 12, so one byte less or more is rejected. Commands with a token may have bytes after the SSRC,
  // under the rules the cases show.
  const Case kCases[] = {
      {"an invitation brings version, token, SSRC and its name",
       "FF FF 'IN' 00 00 00 02 | 12 34 56 78 | 11 22 33 44 | 'Cable 3' 00", Kind::Invitation, kToken, kPeerSsrc, "Cable 3"},
      {"an answer may leave its name out", "FF FF 'OK' 00 00 00 02 12 34 56 78 11 22 33 44", Kind::Accepted, kToken,
       kPeerSsrc, ""},
      {"an empty name is only its NUL", "FF FF 'OK' 00 00 00 02 12 34 56 78 11 22 33 44 00", Kind::Accepted, kToken,
       kPeerSsrc, ""},
      {"a refusal has no name", "FF FF 'NO' 00 00 00 02 12 34 56 78 11 22 33 44", Kind::Refused, kToken, kPeerSsrc, ""},
      {"an ending has no name", "FF FF 'BY' 00 00 00 02 12 34 56 78 11 22 33 44", Kind::Bye, kToken, kPeerSsrc, ""},
      {"feedback is SSRC and sequence number", "FF FF 'RS' 11 22 33 44 01 02 00 00", Kind::Feedback, 0, kPeerSsrc, ""},
      {"a name without its NUL is rejected", "FF FF 'IN' 00 00 00 02 12 34 56 78 11 22 33 44 'Mac'", std::nullopt, 0, 0, ""},
      {"bytes after the name's NUL are rejected", "FF FF 'IN' 00 00 00 02 12 34 56 78 11 22 33 44 'Mac' 00 'x'",
       std::nullopt, 0, 0, ""},
      {"an invitation cut before its SSRC is rejected", "FF FF 'IN' 00 00 00 02 12 34 56 78 11 22 33", std::nullopt, 0, 0, ""},
      {"protocol version 1 is rejected", "FF FF 'IN' 00 00 00 01 12 34 56 78 11 22 33 44 00", std::nullopt, 0, 0, ""},
      {"a wrong signature is rejected", "FF FE 'IN' 00 00 00 02 12 34 56 78 11 22 33 44 00", std::nullopt, 0, 0, ""},
      {"an unknown command is rejected", "FF FF 'XX' 00 00 00 02 12 34 56 78 11 22 33 44", std::nullopt, 0, 0, ""},
      {"an ending may carry a name, which is not read",
       "FF FF 'BY' 00 00 00 02 12 34 56 78 11 22 33 44 'Cable 3' 00 00", Kind::Bye, kToken, kPeerSsrc, ""},
      {"NUL padding after a name is taken", "FF FF 'OK' 00 00 00 02 12 34 56 78 11 22 33 44 'Mac' 00 00 00",
       Kind::Accepted, kToken, kPeerSsrc, "Mac"},
      {"a clock sync one byte short is rejected",
       "FF FF 'CK' 11 22 33 44 01 000000 0000000000000001 0000000000000002 00000000000000", std::nullopt, 0, 0, ""},
      {"a clock sync one byte long is rejected",
       "FF FF 'CK' 11 22 33 44 01 000000 0000000000000001 0000000000000002 0000000000000000 00", std::nullopt, 0, 0, ""},
      {"a clock sync count of 3 is rejected",
       "FF FF 'CK' 11 22 33 44 03 000000 0000000000000001 0000000000000002 0000000000000000", std::nullopt, 0, 0, ""},
      {"feedback one byte short is rejected", "FF FF 'RS' 11 22 33 44 01 02 00", std::nullopt, 0, 0, ""},
      {"feedback one byte long is rejected", "FF FF 'RS' 11 22 33 44 01 02 00 00 00", std::nullopt, 0, 0, ""},
      {"the signature alone is rejected", "FF FF", std::nullopt, 0, 0, ""},
      {"nothing is rejected", "", std::nullopt, 0, 0, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const RtpTestBytes bytes = Hex(c.bytes);
    const auto got = DecodeSessionCommand(bytes.data(), bytes.size());
    // Must stop the test on a mismatch: below, both optionals are read on the strength of this
    // check.
    ASSERT_EQ(got.has_value(), c.kind.has_value());
    // A packet that was rejected as expected has no fields to compare.
    if (!got) continue;
    EXPECT_EQ(got->kind, *c.kind);
    EXPECT_EQ(got->token, c.token);
    EXPECT_EQ(got->ssrc, c.ssrc);
    EXPECT_EQ(got->name, c.name);
  }
}

TEST(RtpSessionCommand, EncodesEachCommandAsItsPeersExpect) {
  struct Case {
    const char* what;
    RtpSessionCommand command;
    const char* bytes;
  };
  RtpSessionCommand rs = Command(Kind::Feedback);
  // Set by hand, as Command takes no sequence number. Its two bytes differ, so a swapped byte
  // order would show: BE EF is expected.
  rs.sequence = 0xBEEF;
  // The refusal is given a name on purpose, to show that it does not reach the packet. The clock
  // times have eight different bytes each, so a misplaced byte cannot go unseen.
  const Case kCases[] = {
      {"an invitation ends its name with a NUL", Command(Kind::Invitation, kOurSsrc, kToken, "Cable 3"),
       "FF FF 'IN' 00 00 00 02 12 34 56 78 0A 0B 0C 0D 'Cable 3' 00"},
      {"an answer carries our name too", Command(Kind::Accepted, kOurSsrc, kToken, "W"),
       "FF FF 'OK' 00 00 00 02 12 34 56 78 0A 0B 0C 0D 'W' 00"},
      {"a refusal carries no name", Command(Kind::Refused, kOurSsrc, kToken, "ignored"),
       "FF FF 'NO' 00 00 00 02 12 34 56 78 0A 0B 0C 0D"},
      {"an ending carries no name", Command(Kind::Bye, kOurSsrc, kToken), "FF FF 'BY' 00 00 00 02 12 34 56 78 0A 0B 0C 0D"},
      {"a clock sync has its count, padding and three 64-bit times",
       Clock(2, 0x0102030405060708ull, 0x1112131415161718ull, 0x2122232425262728ull, kOurSsrc),
       "FF FF 'CK' 0A 0B 0C 0D 02 00 00 00 0102030405060708 1112131415161718 2122232425262728"},
      {"feedback has the sequence number and two bytes of padding", rs, "FF FF 'RS' 11 22 33 44 BE EF 00 00"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const RtpTestBytes bytes = EncodeSessionCommand(c.command);
    // The expected text is parsed and printed again, which brings both sides to one format
    // whatever spacing and quotes the table uses.
    EXPECT_EQ(ToHex(bytes), ToHex(Hex(c.bytes)));
    const auto back = DecodeSessionCommand(bytes.data(), bytes.size());
    ASSERT_TRUE(back.has_value());
    // Compares the kind alone, since not every field survives the trip: the refusal's name is left
    // out when encoding.
    EXPECT_EQ(back->kind, c.command.kind);
  }
}

// Walks one session through its whole life in time order; each step starts from the state the one
// before it left.
TEST(RtpSessionResponder, AcceptsOnControlThenDataAnswersClockSyncAndEndsOnBye) {
  RtpSession s(RtpSession::Role::Responder, "Cable 3", kOurSsrc, 0);
  RtpSessionOutput out = In(s, RtpPort::Control, kPeerControl, Command(Kind::Invitation, kPeerSsrc, kToken, "Mac"), 100);
  RtpSessionCommand ok = Sent(out, RtpPort::Control, kPeerControl);
  EXPECT_EQ(ok.kind, Kind::Accepted);
  // The answer repeats the token of the invitation, by which the inviting side knows it as its
  // own.
  EXPECT_EQ(ok.token, kToken);
  EXPECT_EQ(ok.ssrc, kOurSsrc);
  EXPECT_EQ(ok.name, "Cable 3");
  EXPECT_TRUE(out.events.empty()) << "not up before the data port has joined";

  // The control-port OK was lost and the peer asks again: the same answer, nothing else.
  out = In(s, RtpPort::Control, kPeerControl, Command(Kind::Invitation, kPeerSsrc, kToken, "Mac"), 200);
  EXPECT_EQ(Sent(out, RtpPort::Control, kPeerControl).kind, Kind::Accepted);

  out = In(s, RtpPort::Data, kPeerData, Command(Kind::Invitation, kPeerSsrc, kToken, "Mac"), 300);
  EXPECT_EQ(Sent(out, RtpPort::Data, kPeerData).kind, Kind::Accepted);
  // Stops here on a failure, because the next lines index the first event.
  ASSERT_EQ(Events(out), std::vector<Event>{Event::Up});
  EXPECT_EQ(out.events[0].peerName, "Mac");
  EXPECT_EQ(out.events[0].peerSsrc, kPeerSsrc);
  // The data address is taken from where the data-port invitation came from.
  EXPECT_EQ(s.peerData().port, 5005);

  out = In(s, RtpPort::Data, kPeerData, Clock(0, 1000), 400);
  const RtpSessionCommand ck1 = Sent(out, RtpPort::Data, kPeerData);
  EXPECT_EQ(ck1.count, 1);
  // The first time is the peer's, sent back unchanged; the second is our clock when its packet
  // came in.
  EXPECT_EQ(ck1.times[0], 1000u);
  EXPECT_EQ(ck1.times[1], 400u);
  EXPECT_EQ(ck1.ssrc, kOurSsrc);
  // CK 2: the peer sent at 1000 and heard back at 1020, so our 400 was its 1010.
  In(s, RtpPort::Data, kPeerData, Clock(2, 1000, 400, 1020), 410);
  // The offset is the peer's clock minus ours, with the peer's reading taken halfway between its
  // two times: (1000 + 1020) / 2 - 400 = 610. The round trip is 1020 - 1000 = 20, both from the
  // peer's clock.
  EXPECT_EQ(s.clockOffset(), 610);
  EXPECT_EQ(s.roundTrip(), 20u);
  // Times from the far ends of the range (a peer's clock is outside input) give some estimate,
  // never a fault: the fuzzer found the signed overflow this once had.
  In(s, RtpPort::Data, kPeerData, Clock(2, 0xA5290000DEADBEEFull, 0x3344000000000000ull, 0xFFFFFFFFFFFFFFFFull), 420);
  EXPECT_EQ(s.state(), RtpSession::State::Up);

  out = In(s, RtpPort::Control, kPeerControl, Command(Kind::Bye), 500);
  EXPECT_EQ(Events(out), std::vector<Event>{Event::Ended});
  EXPECT_EQ(s.state(), RtpSession::State::Idle);
  // Free again for the next invitation.
  out = In(s, RtpPort::Control, kPeerControl, Command(Kind::Invitation, kPeerSsrc, kToken + 1), 600);
  EXPECT_EQ(Sent(out, RtpPort::Control, kPeerControl).kind, Kind::Accepted);
}

TEST(RtpSessionResponder, RefusesWhomTheFilterTurnsAwayAndStrangersWhileBusy) {
  RtpSession s(RtpSession::Role::Responder, "Cable 3", kOurSsrc, 0);
  // The filter sees the host alone, so ports and SSRCs play no part in whom it lets in.
  s.SetFilter([](const std::string& host) { return host == "127.0.0.1"; });

  RtpSessionOutput out = In(s, RtpPort::Control, kStranger, Command(Kind::Invitation, 0x99, 7), 0);
  EXPECT_EQ(Sent(out, RtpPort::Control, kStranger).kind, Kind::Refused);
  // A refusal is also reported to our own side, with the address, and leaves the session idle.
  ASSERT_EQ(Events(out), std::vector<Event>{Event::Refused});
  EXPECT_EQ(out.events[0].address, "10.0.0.9");
  EXPECT_EQ(s.state(), RtpSession::State::Idle);

  // A data-port invitation that did not follow a control-port one joins nothing.
  out = In(s, RtpPort::Data, kPeerData, Command(Kind::Invitation), 0);
  EXPECT_EQ(Sent(out, RtpPort::Data, kPeerData).kind, Kind::Refused);
  EXPECT_EQ(s.state(), RtpSession::State::Idle);

  JoinResponder(s, 0);
  // The same host as the peer but another port: the filter would let it in, so what turns it away
  // is that the session is busy.
  const RtpEndpoint otherPort{"127.0.0.1", 6004};
  out = In(s, RtpPort::Control, otherPort, Command(Kind::Invitation, 0x99, 7), 0);
  EXPECT_EQ(Sent(out, RtpPort::Control, otherPort).kind, Kind::Refused);
  EXPECT_EQ(Events(out), std::vector<Event>{Event::Refused});
  EXPECT_EQ(s.state(), RtpSession::State::Up) << "the session up stays up";
  // Nor does a stranger end it.
  In(s, RtpPort::Control, kStranger, Command(Kind::Bye, kPeerSsrc), 0);
  EXPECT_EQ(s.state(), RtpSession::State::Up);

  // The peer itself, started again without its BY reaching us: the old session ends, the new
  // invitation is taken.
  out = In(s, RtpPort::Control, kPeerControl, Command(Kind::Invitation, 0x77, kToken + 1, "Mac"), 0);
  // One packet brings both the end of the old session and the answer to the new invitation, so a
  // caller has to handle events and packets from the same output.
  EXPECT_EQ(Events(out), std::vector<Event>{Event::Ended});
  EXPECT_EQ(Sent(out, RtpPort::Control, kPeerControl).kind, Kind::Accepted);
  EXPECT_EQ(s.state(), RtpSession::State::Joining);
  out = In(s, RtpPort::Data, kPeerData, Command(Kind::Invitation, 0x77, kToken + 1, "Mac"), 0);
  EXPECT_EQ(Events(out), std::vector<Event>{Event::Up});
}

// Time is handed in with each call, so long silences cost nothing to test and the limits can be
// checked to the exact unit.
TEST(RtpSessionResponder, LosesAPeerThatFallsSilentAndDropsAHalfJoinedOne) {
  RtpSession s(RtpSession::Role::Responder, "Cable 3", kOurSsrc, 0);
  JoinResponder(s, 0);
  // The peer's clock sync keeps it alive.
  In(s, RtpPort::Data, kPeerData, Clock(0, 5), 20 * kSecond);
  EXPECT_TRUE(s.Tick(20 * kSecond + RtpSession::kPeerSilenceLimit - 1).events.empty());
  // The limit itself already counts as silent: one unit less and the session is still up.
  EXPECT_EQ(Events(s.Tick(20 * kSecond + RtpSession::kPeerSilenceLimit)), std::vector<Event>{Event::Lost});
  EXPECT_EQ(s.state(), RtpSession::State::Idle);

  // Joined on the control port only: after kJoinLimit the slot is free, without an event.
  In(s, RtpPort::Control, kPeerControl, Command(Kind::Invitation), 100 * kSecond);
  EXPECT_EQ(s.state(), RtpSession::State::Joining);
  // No event, because the session never reported itself up, so there is nothing for the caller to
  // take back.
  EXPECT_TRUE(s.Tick(100 * kSecond + RtpSession::kJoinLimit).events.empty());
  EXPECT_EQ(s.state(), RtpSession::State::Idle);
}

TEST(RtpSessionInitiator, InvitesControlThenDataAndSyncsTheClock) {
  RtpSession s(RtpSession::Role::Initiator, "Cable 3", kOurSsrc, kToken);
  RtpSessionOutput out = s.Start(kPeerControl, 0);
  RtpSessionCommand in = Sent(out, RtpPort::Control, kPeerControl);
  EXPECT_EQ(in.kind, Kind::Invitation);
  EXPECT_EQ(in.token, kToken);
  EXPECT_EQ(in.name, "Cable 3");
  // Unanswered, it is sent again a second later.
  EXPECT_TRUE(s.Tick(kSecond - 1).send.empty());
  // The wait ends at exactly one second; one unit earlier nothing goes out.
  EXPECT_EQ(Sent(s.Tick(kSecond), RtpPort::Control, kPeerControl).kind, Kind::Invitation);

  // An answer with another token is someone else's.
  EXPECT_TRUE(In(s, RtpPort::Control, kPeerControl, Command(Kind::Accepted, kPeerSsrc, 1), kSecond).send.empty());
  out = In(s, RtpPort::Control, kPeerControl, Command(Kind::Accepted, kPeerSsrc, kToken, "Mac"), kSecond);
  // The second invitation goes to the data port, whose number the test never gave to the session;
  // it is the control port plus one.
  EXPECT_EQ(Sent(out, RtpPort::Data, kPeerData).kind, Kind::Invitation);
  out = In(s, RtpPort::Data, kPeerData, Command(Kind::Accepted, kPeerSsrc, kToken, "Mac"), kSecond + 10);
  ASSERT_EQ(Events(out), std::vector<Event>{Event::Up});
  EXPECT_EQ(out.events[0].peerName, "Mac");
  // The first clock sync leaves in the same output that reports the session up, without waiting
  // for a tick.
  RtpSessionCommand ck0 = Sent(out, RtpPort::Data, kPeerData);
  EXPECT_EQ(ck0.kind, Kind::ClockSync);
  EXPECT_EQ(ck0.count, 0);
  EXPECT_EQ(ck0.times[0], kSecond + 10);

  // The peer answers: CK 2 completes it, and the offset is the peer's clock minus ours.
  out = In(s, RtpPort::Data, kPeerData, Clock(1, kSecond + 10, 50000), kSecond + 30);
  const RtpSessionCommand ck2 = Sent(out, RtpPort::Data, kPeerData);
  EXPECT_EQ(ck2.count, 2);
  EXPECT_EQ(ck2.times[0], kSecond + 10);
  EXPECT_EQ(ck2.times[1], 50000u);
  EXPECT_EQ(ck2.times[2], kSecond + 30);
  EXPECT_EQ(s.roundTrip(), 20u);
  // The peer's 50000 is set against the middle of our two times, kSecond + 10 and kSecond + 30,
  // which is kSecond + 20. The cast keeps the subtraction signed, since an offset may be negative.
  EXPECT_EQ(s.clockOffset(), 50000 - (int64_t(kSecond) + 20));
}

TEST(RtpSessionInitiator, SyncsOftenAtFirstThenEveryFewSecondsAndLosesASilentPeer) {
  RtpSession s(RtpSession::Role::Initiator, "Cable 3", kOurSsrc, kToken);
  JoinInitiator(s, 0);   // the first CK 0 went out at 0
  // The helper threw away the output with the first sync, so its time is entered by hand;
  // otherwise the first gap would not be measured.
  std::vector<RtpTime> sent = {0};
  for (RtpTime now = 0; now <= 60 * kSecond; now += 100) {
    const RtpSessionOutput out = s.Tick(now);
    for (const RtpOutgoing& o : out.send) {
      const auto c = DecodeSessionCommand(o.bytes.data(), o.bytes.size());
      // Nothing but the opening packet of a clock sync is due from these ticks: no MIDI was noted
      // as received, so there is no feedback to send.
      ASSERT_TRUE(c && c->kind == Kind::ClockSync && c->count == 0);
      sent.push_back(now);
      // Answered at once, so the peer never counts as silent.
      In(s, RtpPort::Data, kPeerData, Clock(1, c->times[0], 7), now);
    }
  }
  // Makes sure that both spacings were seen. With fewer entries the loop below could pass without
  // checking the slower one.
  ASSERT_GE(sent.size(), size_t(RtpSession::kStartSyncs) + 2);
  for (size_t i = 1; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    // The first kStartSyncs syncs have one gap fewer between them, so the short spacing holds
    // while i is below that number, and from then on the long one. The ticks come every 100 units,
    // so the times can be met exactly.
    EXPECT_EQ(sent[i] - sent[i - 1], i < size_t(RtpSession::kStartSyncs) ? RtpSession::kStartSyncEvery : RtpSession::kSyncEvery);
  }
  EXPECT_EQ(s.state(), RtpSession::State::Up);

  // From now on the peer answers nothing: lost 10 s after its last answer, not before.
  const RtpTime last = sent.back();
  bool lost = false;
  // Syncs sent during this time are left unanswered. The range includes the limit itself, the one
  // tick at which the loss is expected.
  for (RtpTime now = 60 * kSecond + 100; now <= last + RtpSession::kSilenceLimit && !lost; now += 100) {
    lost = Events(s.Tick(now)) == std::vector<Event>{Event::Lost};
    if (lost) {
      EXPECT_EQ(now, last + RtpSession::kSilenceLimit);
    }
  }
  // Without this, a session that never noticed the silence would leave the loop and pass.
  EXPECT_TRUE(lost);
  EXPECT_EQ(s.state(), RtpSession::State::Idle);
}

TEST(RtpSessionInitiator, GivesUpOnAnUnansweredInvitationAndStopsOnARefusal) {
  RtpSession s(RtpSession::Role::Initiator, "Cable 3", kOurSsrc, kToken);
  s.Start(kPeerControl, 0);
  // Starts at 1 for the invitation that Start has just returned, which the loop does not see.
  int invitations = 1;
  std::vector<Event> events;
  // The time bound keeps a session that never gives up from looping for ever; the count below
  // would then fail.
  for (RtpTime now = 0; now < 60 * kSecond && s.state() != RtpSession::State::Idle; now += 100) {
    const RtpSessionOutput out = s.Tick(now);
    invitations += static_cast<int>(out.send.size());
    for (Event e : Events(out)) events.push_back(e);
  }
  // The number of tries includes the first invitation, not just the repeats.
  EXPECT_EQ(invitations, RtpSession::kInviteTries);
  EXPECT_EQ(events, std::vector<Event>{Event::Lost});

  // The same object can be started again once it has gone idle.
  s.Start(kPeerControl, 0);
  In(s, RtpPort::Control, kPeerControl, Command(Kind::Accepted), 0);
  // The control port had already accepted, so this shows that a refusal at the second step ends
  // the attempt as well.
  const RtpSessionOutput out = In(s, RtpPort::Data, kPeerData, Command(Kind::Refused), 0);
  ASSERT_EQ(Events(out), std::vector<Event>{Event::Refused});
  EXPECT_EQ(out.events[0].address, "127.0.0.1");
  EXPECT_EQ(s.state(), RtpSession::State::Idle);
  EXPECT_TRUE(s.Tick(10 * kSecond).send.empty()) << "a refused initiator sends nothing more";
}

TEST(RtpSession, SendsFeedbackWhenTheSequenceMovesPassesThePeersOnAndSaysByeOnStop) {
  for (RtpSession::Role role : {RtpSession::Role::Responder, RtpSession::Role::Initiator}) {
    SCOPED_TRACE(role == RtpSession::Role::Responder ? "responder" : "initiator");
    // Both roles get kToken. The initiator needs it to match the answers in its helper, while the
    // responder takes the token from the invitation.
    RtpSession s(role, "Cable 3", kOurSsrc, kToken);
    if (role == RtpSession::Role::Responder) JoinResponder(s, 0);
    else JoinInitiator(s, 0);
    // Moves the session's clock as well as reading from it, so each call is a step in time. Other
    // packets are skipped, because an initiator may send a clock sync in the same tick.
    const auto feedback = [&](RtpTime now) {
      std::vector<uint16_t> seqs;
      for (const RtpOutgoing& o : s.Tick(now).send) {
        const auto c = DecodeSessionCommand(o.bytes.data(), o.bytes.size());
        if (c && c->kind == Kind::Feedback) seqs.push_back(c->sequence);
      }
      return seqs;
    };
    s.NoteReceived(41);
    s.NoteReceived(42);
    // One report covers both packets, as it names just the latest sequence number.
    EXPECT_EQ(feedback(kSecond), std::vector<uint16_t>{42});
    EXPECT_TRUE(feedback(3 * kSecond).empty()) << "nothing new received, nothing to say";
    s.NoteReceived(43);
    // Goes out at once, because more than a second has passed since the last report.
    EXPECT_EQ(feedback(3 * kSecond + 10), std::vector<uint16_t>{43});
    s.NoteReceived(44);
    // The last report was at 3 s + 10, so this tick is 10 units short of a full second.
    EXPECT_TRUE(feedback(4 * kSecond).empty()) << "at most one a second";
    // The number held back is not forgotten: it goes out as soon as the second is over.
    EXPECT_EQ(feedback(4 * kSecond + 10), std::vector<uint16_t>{44});

    RtpSessionCommand rs = Command(Kind::Feedback);
    rs.sequence = 7;
    RtpSessionOutput out = In(s, RtpPort::Data, kPeerData, rs, 4 * kSecond);
    ASSERT_EQ(Events(out), std::vector<Event>{Event::Feedback});
    // The session hands the peer's number on as an event and leaves it to the caller what to do
    // with it.
    EXPECT_EQ(out.events[0].sequence, 7);

    // MIDI counts only from the peer's data port.
    const RtpTestBytes midi = Hex("80 61 00 01 00000000 11223344 03 90 3C 40");
    EXPECT_TRUE(s.PacketIn(RtpPort::Data, kPeerData, midi.data(), midi.size(), 4 * kSecond).midi);
    EXPECT_FALSE(s.PacketIn(RtpPort::Control, kPeerControl, midi.data(), midi.size(), 4 * kSecond).midi);
    EXPECT_FALSE(s.PacketIn(RtpPort::Data, kStranger, midi.data(), midi.size(), 4 * kSecond).midi);
    // Junk changes nothing.
    const RtpTestBytes junk = Hex("FF FF 'CK' 00");
    // Starts like a clock sync but is cut short. It gets no answer and does not end the session,
    // although it comes from the peer's own data port.
    EXPECT_TRUE(s.PacketIn(RtpPort::Data, kPeerData, junk.data(), junk.size(), 4 * kSecond).send.empty());
    EXPECT_EQ(s.state(), RtpSession::State::Up);

    out = s.Stop(5 * kSecond);
    // The goodbye goes to the control port only; Sent would fail on a second packet.
    const RtpSessionCommand by = Sent(out, RtpPort::Control, kPeerControl);
    EXPECT_EQ(by.kind, Kind::Bye);
    EXPECT_EQ(by.ssrc, kOurSsrc);
    EXPECT_EQ(s.state(), RtpSession::State::Idle);
    // The session is idle after the first stop, so there is no peer left to tell.
    EXPECT_TRUE(s.Stop(6 * kSecond).send.empty()) << "a second stop says nothing";
  }
}
