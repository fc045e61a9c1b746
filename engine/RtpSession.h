// RtpSession.h
// One network MIDI session, as responder or initiator: invitations, clock sync, feedback, ending.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "RtpSessionCommand.h"

// Times are the caller's steady clock in 100-microsecond units (the unit of the clock sync).
using RtpTime = uint64_t;

// Which of the session's two UDP sockets: control (port N) or data (port N + 1).
enum class RtpPort { Control, Data };

// Where a packet came from or goes to: the peer's address as text and a UDP port. The session only
// compares and echoes it; the socket loop turns it into a socket address.
struct RtpEndpoint {
  std::string host;
  uint16_t port = 0;
  bool operator==(const RtpEndpoint& o) const { return host == o.host && port == o.port; }
  bool operator!=(const RtpEndpoint& o) const { return !(*this == o); }
};

// A packet the caller sends: from our socket `via`, to `to`.
struct RtpOutgoing {
  RtpPort via = RtpPort::Control;
  RtpEndpoint to;
  std::vector<uint8_t> bytes;
};

// What happened to the session.
struct RtpSessionEvent {
  enum Kind {
    Up,          // both ports accepted: MIDI may flow; peerName and peerSsrc are set
    Ended,       // the peer said BY
    Lost,        // the peer went silent (no clock sync for kSilenceLimit), or never answered an IN
    Refused,     // responder: an invitation from `address` was answered NO (the filter said so, or
                 // a session is already up); initiator: the peer answered our invitation NO
    Feedback,    // the peer received our packets up to `sequence`: trim the journal there
  };
  Kind kind = Up;
  std::string address;     // Refused: who was turned away (responder) or who refused (initiator)
  std::string peerName;    // Up
  uint32_t peerSsrc = 0;   // Up
  uint16_t sequence = 0;   // Feedback
};

// What one call hands back: packets to send now, events, and whether the packet given was MIDI
// data from the session's peer (a data-port packet that is not a session command), which the
// caller then hands to its payload reader.
struct RtpSessionOutput {
  std::vector<RtpOutgoing> send;
  std::vector<RtpSessionEvent> events;
  bool midi = false;
};

// The session protocol for one cable. Pure code, one thread at a time (the cable thread): fed the
// packets that arrived and the passing of time, it hands back what to send and what happened; no
// socket, no clock of its own.
//
// Responder (a server cable): an IN on the control port is checked by the filter (false: answered
// NO, event Refused) and answered OK; the same IN (same SSRC and token, same host) on the data port
// is answered OK and the session is up. IN from another peer while one is up or joining is
// answered NO; a new IN (another token or SSRC) from the peer's own control address means it
// started again: the old session ends (event Ended) and the new invitation is taken. CK 0 is answered with CK 1; BY from the peer ends it (event Ended). The initiator
// keeps it alive with its clock sync: a peer that sends nothing for kPeerSilenceLimit is Lost.
//
// Initiator (a client cable): Start sends IN to the peer's control port, then, after OK, to its
// data port (the control port + 1). Each IN is sent again every kInviteRetry, kInviteTries times
// in all; then the session is Lost. Once up it sends CK 0 (kStartSyncs of them kStartSyncEvery
// apart, then one every kSyncEvery), completes each CK 1 with CK 2, and counts as Lost when no
// CK 1 has come back for kSilenceLimit. A NO ends the attempt (event Refused).
//
// Both roles: RS is sent at most every kFeedbackEvery while the highest sequence number received
// (NoteReceived) has moved; RS from the peer becomes a Feedback event. Stop sends BY. After Ended,
// Lost, Refused (initiator) or Stop the session is idle; a responder then takes a new invitation,
// an initiator needs Start again (the cable's reconnect decides when).
class RtpSession {
public:
  static constexpr RtpTime kSecond = 10000;
  static constexpr RtpTime kInviteRetry = kSecond;              // an IN lost on the way is sent again
  static constexpr int kInviteTries = 12;
  static constexpr int kStartSyncs = 6;                         // a quick first estimate of the offset
  static constexpr RtpTime kStartSyncEvery = 3 * kSecond / 2;
  static constexpr RtpTime kSyncEvery = 5 * kSecond;            // two chances inside kSilenceLimit
  static constexpr RtpTime kSilenceLimit = 10 * kSecond;        // no CK 1 for this long: lost
  // A responder waits longer: initiators sync at their own pace (some every 10 s).
  static constexpr RtpTime kPeerSilenceLimit = 30 * kSecond;
  static constexpr RtpTime kFeedbackEvery = kSecond;
  static constexpr RtpTime kJoinLimit = 10 * kSecond;           // responder: data-port IN must follow

  enum class Role { Responder, Initiator };
  enum class State { Idle, Inviting, Joining, Up };

  // name: ours, sent in IN and OK (the cable's title). ssrc: our RTP source. token: the initiator
  // token of our invitations (random, chosen by the caller).
  RtpSession(Role role, std::string name, uint32_t ssrc, uint32_t token);

  // Responder: whether a host may start a session (the allow list and the bind address); unset
  // lets everyone in.
  void SetFilter(std::function<bool(const std::string& host)> allow) { m_allow = std::move(allow); }

  // Initiator: invites the peer whose control port is `peer`.
  RtpSessionOutput Start(const RtpEndpoint& peer, RtpTime now);
  // A packet arrived on our socket `port` from `from`.
  RtpSessionOutput PacketIn(RtpPort port, const RtpEndpoint& from, const uint8_t* data, size_t size,
                            RtpTime now);
  // Time passed: retries, clock sync, feedback, liveness. Call at least every NextTick() - now.
  RtpSessionOutput Tick(RtpTime now);
  // The cable stops: BY to the peer when a session is up or joining, then idle.
  RtpSessionOutput Stop(RtpTime now);
  // The highest RTP sequence number the payload reader accepted, for our RS.
  void NoteReceived(uint16_t sequence);

  State state() const { return m_state; }
  Role role() const { return m_role; }
  // Where MIDI goes while Up: the peer's data port.
  const RtpEndpoint& peerData() const { return m_peerData; }
  uint32_t peerSsrc() const { return m_peerSsrc; }
  // From the last complete clock sync: the peer's clock minus ours, and the round trip; both in
  // 100 us units, 0 before the first.
  int64_t clockOffset() const { return m_offset; }
  RtpTime roundTrip() const { return m_roundTrip; }
  // When Tick next has something to do (a large value while idle).
  RtpTime NextTick() const;

private:
  RtpSessionOutput OnControl(const RtpEndpoint& from, const RtpSessionCommand& c, RtpTime now);
  RtpSessionOutput OnData(const RtpEndpoint& from, const RtpSessionCommand& c, RtpTime now);
  void Answer(RtpSessionOutput& out, RtpPort via, const RtpEndpoint& to, RtpSessionCommand::Kind kind,
              uint32_t token);
  void SendInvitation(RtpSessionOutput& out, RtpTime now);
  void SendClockSync(RtpSessionOutput& out, RtpTime now);
  void Reset();
  bool FromPeer(const RtpEndpoint& from, const RtpSessionCommand& c) const;
  // A NO (to the invitation sent in state `inviting` to `invited`) or a BY from the peer: the
  // session's end, told as an event.
  void EndOn(const RtpSessionCommand& c, const RtpEndpoint& from, State inviting, const RtpEndpoint& invited,
             RtpSessionOutput& out);

  const Role m_role;
  const std::string m_name;
  const uint32_t m_ssrc;
  const uint32_t m_ownToken;
  std::function<bool(const std::string&)> m_allow;

  State m_state = State::Idle;
  RtpEndpoint m_peerControl, m_peerData;
  uint32_t m_peerSsrc = 0;
  uint32_t m_token = 0;           // of the session being joined or up
  std::string m_peerName;
  RtpTime m_lastHeard = 0;        // responder: last packet from the peer; initiator: last CK 1
  RtpTime m_stateSince = 0;
  int m_tries = 0;                // INs sent in this state, or CK 0s sent while up
  RtpTime m_nextSend = 0;         // next IN or CK 0
  int64_t m_offset = 0;
  RtpTime m_roundTrip = 0;
  bool m_received = false;        // NoteReceived was called
  uint16_t m_highest = 0;
  bool m_feedbackDue = false;
  RtpTime m_lastFeedback = 0;
};
