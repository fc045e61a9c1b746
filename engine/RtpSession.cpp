// RtpSession.cpp
// One network MIDI session, as responder or initiator: invitations, clock sync, feedback, ending.
#include "RtpSession.h"

#include <algorithm>
#include <limits>

// ---------------------------------------------------------------------------------------------
// declarations
// ---------------------------------------------------------------------------------------------

namespace {

// The largest RtpTime, so std::min with a real deadline picks the real one. Adding to it would
// wrap round to a small time.
constexpr RtpTime kNever = std::numeric_limits<RtpTime>::max();

RtpSessionEvent Event(RtpSessionEvent::Kind kind) {
  RtpSessionEvent e;
  e.kind = kind;
  return e;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// implementation
// ---------------------------------------------------------------------------------------------

RtpSession::RtpSession(Role role, std::string name, uint32_t ssrc, uint32_t token)
    : m_role(role), m_name(std::move(name)), m_ssrc(ssrc), m_ownToken(token) {}

// Puts back what belongs to one peer; role, name, SSRC, own token and filter stay. m_highest keeps
// its old value, which is harmless because m_received is false and the next NoteReceived
// overwrites it. m_lastFeedback stays too, so the RS rate limit carries over into the next
// session. Anything still needed from the peer fields must be used before this call.
void RtpSession::Reset() {
  m_state = State::Idle;
  m_peerControl = m_peerData = RtpEndpoint();
  m_peerSsrc = 0;
  m_token = 0;
  m_peerName.clear();
  m_tries = 0;
  m_offset = 0;
  m_roundTrip = 0;
  m_received = false;
  m_feedbackDue = false;
}

// Fills in our SSRC and name for every kind it sends; the encoder writes the name for IN and OK
// only. The token is a parameter because a refusal must echo the token of an invitation that never
// became m_token.
void RtpSession::Answer(RtpSessionOutput& out, RtpPort via, const RtpEndpoint& to,
                        RtpSessionCommand::Kind kind, uint32_t token) {
  RtpSessionCommand c;
  c.kind = kind;
  c.token = token;
  c.ssrc = m_ssrc;
  c.name = m_name;
  out.send.push_back({via, to, EncodeSessionCommand(c)});
}

// The state picks the port, so a caller sets m_state before calling. The count covers one port:
// sent first at 0 s, the twelfth IN leaves at 11 s, and the Tick at 12 s finds m_tries at
// kInviteTries and gives up.
void RtpSession::SendInvitation(RtpSessionOutput& out, RtpTime now) {
  const bool data = m_state == State::Joining;
  Answer(out, data ? RtpPort::Data : RtpPort::Control, data ? m_peerData : m_peerControl,
         RtpSessionCommand::Invitation, m_token);
  ++m_tries;
  m_nextSend = now + kInviteRetry;
}

void RtpSession::SendClockSync(RtpSessionOutput& out, RtpTime now) {
  RtpSessionCommand c;
  c.kind = RtpSessionCommand::ClockSync;
  c.ssrc = m_ssrc;
  c.count = 0;
  c.times[0] = now;
  out.send.push_back({RtpPort::Data, m_peerData, EncodeSessionCommand(c)});
  ++m_tries;
  // m_tries was raised just above, so the first five calls plan the short wait and the sixth the
  // long one: CK 0 leaves at 0, 1.5, 3, 4.5, 6 and 7.5 s, then at 12.5 s and every 5 s after.
  m_nextSend = now + (m_tries < kStartSyncs ? kStartSyncEvery : kSyncEvery);
}

RtpSessionOutput RtpSession::Start(const RtpEndpoint& peer, RtpTime now) {
  RtpSessionOutput out;
  if (m_role != Role::Initiator) return out;
  Reset();
  m_peerControl = peer;
  // The data port is worked out, not learned: control port 5004 gives 5005. OnData later takes the
  // OK only from exactly this endpoint.
  m_peerData = {peer.host, static_cast<uint16_t>(peer.port + 1)};
  m_token = m_ownToken;
  m_state = State::Inviting;
  m_stateSince = now;
  SendInvitation(out, now);
  return out;
}

RtpSessionOutput RtpSession::Stop(RtpTime) {
  RtpSessionOutput out;
  // While still Inviting no OK has come, so there is nothing to end and no BY goes out. The BY is
  // built before Reset, which clears the address and token it needs.
  if (m_state == State::Up || m_state == State::Joining)
    Answer(out, RtpPort::Control, m_peerControl, RtpSessionCommand::Bye, m_token);
  Reset();
  return out;
}

// The caller decides what counts as highest; nothing here compares across the 16-bit wrap. A
// repeated number asks for no new RS, and m_received lets the first number of a session count even
// when it equals the one left from the session before.
void RtpSession::NoteReceived(uint16_t sequence) {
  if (m_received && m_highest == sequence) return;
  m_received = true;
  m_highest = sequence;
  m_feedbackDue = true;
}

void RtpSession::EndOn(const RtpSessionCommand& c, const RtpEndpoint& from, State inviting,
                       const RtpEndpoint& invited, RtpSessionOutput& out) {
  if (c.kind == RtpSessionCommand::Refused) {
    // Only the answer to our own invitation, on the port it went to, refuses the session.
    if (m_role != Role::Initiator || m_state != inviting || from != invited || c.token != m_token) return;
    out.events.push_back(Event(RtpSessionEvent::Refused));
    out.events.back().address = from.host;
  } else {
    if (!FromPeer(from, c)) return;
    out.events.push_back(Event(RtpSessionEvent::Ended));
  }
  // Reset comes last because `invited` refers to m_peerControl or m_peerData, which it clears.
  Reset();
}

// Compares the host but not the port, so a BY or RS from the peer counts on either of its ports.
// The SSRC tells the peer from another session on the same host.
bool RtpSession::FromPeer(const RtpEndpoint& from, const RtpSessionCommand& c) const {
  return m_state != State::Idle && from.host == m_peerControl.host && c.ssrc == m_peerSsrc;
}

RtpSessionOutput RtpSession::PacketIn(RtpPort port, const RtpEndpoint& from, const uint8_t* data,
                                      size_t size, RtpTime now) {
  if (!IsSessionCommand(data, size)) {
    RtpSessionOutput out;
    // MIDI counts only from the peer's data port while the session is up.
    out.midi = m_state == State::Up && port == RtpPort::Data && from == m_peerData;
    // For a responder MIDI is a sign of life. An initiator counts only CK 1, so MIDI coming in
    // does not hide a peer that has stopped answering the clock sync.
    if (out.midi && m_role == Role::Responder) m_lastHeard = now;
    return out;
  }
  const std::optional<RtpSessionCommand> c = DecodeSessionCommand(data, size);
  if (!c) return {};
  return port == RtpPort::Control ? OnControl(from, *c, now) : OnData(from, *c, now);
}

RtpSessionOutput RtpSession::OnControl(const RtpEndpoint& from, const RtpSessionCommand& c, RtpTime now) {
  RtpSessionOutput out;
  switch (c.kind) {
    case RtpSessionCommand::Invitation: {
      if (m_role != Role::Responder) break;
      const bool same = m_state != State::Idle && from == m_peerControl && c.ssrc == m_peerSsrc &&
                        c.token == m_token;
      if (same) {   // our OK was lost, or the peer asks again: answer alike
        // m_stateSince is left alone, so repeated INs do not stretch the time allowed for joining.
        Answer(out, RtpPort::Control, from, RtpSessionCommand::Accepted, c.token);
        break;
      }
      if (m_state != State::Idle && from == m_peerControl) {
        // The same peer with a new invitation: it started again without its BY reaching us (a
        // restart, a crash). The old session is over; the new one is taken as any other.
        if (m_state == State::Up) out.events.push_back(Event(RtpSessionEvent::Ended));
        Reset();
      }
      RtpSessionEvent refused = Event(RtpSessionEvent::Refused);
      refused.address = from.host;
      // After the Reset above the state is Idle, so a restarted peer passes the filter again like
      // any other. The filter is not asked while another session holds the slot.
      if (m_state != State::Idle || (m_allow && !m_allow(from.host))) {
        Answer(out, RtpPort::Control, from, RtpSessionCommand::Refused, c.token);
        out.events.push_back(refused);
        break;
      }
      m_state = State::Joining;
      m_stateSince = now;
      // Only the control endpoint is known now. m_peerData stays empty until the data-port IN
      // shows which port the peer uses.
      m_peerControl = from;
      m_peerSsrc = c.ssrc;
      m_token = c.token;
      m_peerName = c.name;
      Answer(out, RtpPort::Control, from, RtpSessionCommand::Accepted, c.token);
      break;
    }
    case RtpSessionCommand::Accepted:
      if (m_role != Role::Initiator || m_state != State::Inviting || from != m_peerControl ||
          c.token != m_token)
        break;
      m_peerSsrc = c.ssrc;
      m_peerName = c.name;
      m_state = State::Joining;
      m_stateSince = now;
      // The data port gets its own full set of tries. The state was set to Joining first, since
      // SendInvitation chooses the port by it.
      m_tries = 0;
      SendInvitation(out, now);
      break;
    case RtpSessionCommand::Refused:
    case RtpSessionCommand::Bye:
      EndOn(c, from, State::Inviting, m_peerControl, out);
      break;
    default:   // CK and RS belong on the data port; some peers send RS here too
      // Passes m_peerData as the sender because FromPeer has already matched the host; OnData
      // still drops the RS unless the session is up.
      if (c.kind == RtpSessionCommand::Feedback && FromPeer(from, c)) return OnData(m_peerData, c, now);
      break;
  }
  return out;
}

RtpSessionOutput RtpSession::OnData(const RtpEndpoint& from, const RtpSessionCommand& c, RtpTime now) {
  RtpSessionOutput out;
  switch (c.kind) {
    case RtpSessionCommand::Invitation:
      if (m_role != Role::Responder) break;
      // Only the host is compared with the control endpoint, as the data packets come from another
      // port of the peer.
      if (m_state == State::Idle || from.host != m_peerControl.host || c.ssrc != m_peerSsrc ||
          c.token != m_token) {
        // A data-port IN that did not follow a control-port OK: not for a session of ours.
        Answer(out, RtpPort::Data, from, RtpSessionCommand::Refused, c.token);
        break;
      }
      // The OK also goes out when the session is already up, because the peer repeats its IN if
      // the first OK was lost. The event below is given only on the step from Joining to Up.
      Answer(out, RtpPort::Data, from, RtpSessionCommand::Accepted, c.token);
      if (m_state == State::Joining) {
        m_peerData = from;
        m_state = State::Up;
        m_stateSince = m_lastHeard = now;
        RtpSessionEvent up = Event(RtpSessionEvent::Up);
        up.peerName = m_peerName;
        up.peerSsrc = m_peerSsrc;
        out.events.push_back(up);
      }
      break;
    case RtpSessionCommand::Accepted:
      if (m_role != Role::Initiator || m_state != State::Joining || from != m_peerData ||
          c.token != m_token || c.ssrc != m_peerSsrc)
        break;
      m_state = State::Up;
      m_stateSince = m_lastHeard = now;
      // From here on m_tries counts clock syncs, so it starts again at zero to give the quick
      // opening run.
      m_tries = 0;
      {
        RtpSessionEvent up = Event(RtpSessionEvent::Up);
        up.peerName = m_peerName;
        up.peerSsrc = m_peerSsrc;
        out.events.push_back(up);
      }
      SendClockSync(out, now);
      break;
    case RtpSessionCommand::Refused:
    case RtpSessionCommand::Bye:
      EndOn(c, from, State::Joining, m_peerData, out);
      break;
    case RtpSessionCommand::ClockSync: {
      if (m_state != State::Up || from != m_peerData || c.ssrc != m_peerSsrc) break;
      if (m_role == Role::Responder) m_lastHeard = now;
      // Copying the command keeps the times already filled in, which the other side needs to work
      // out its round trip.
      RtpSessionCommand answer = c;
      answer.ssrc = m_ssrc;
      if (c.count == 0) {
        answer.count = 1;
        answer.times[1] = now;
        answer.times[2] = 0;
        out.send.push_back({RtpPort::Data, m_peerData, EncodeSessionCommand(answer)});
      } else if (c.count == 1) {
        // The answer to a CK 0 of ours (its first time is one of our own times).
        if (c.times[0] > now) break;
        m_lastHeard = now;
        answer.count = 2;
        answer.times[2] = now;
        out.send.push_back({RtpPort::Data, m_peerData, EncodeSessionCommand(answer)});
        m_roundTrip = now - c.times[0];
        // The peer's times are outside input: worked out in wrapping unsigned arithmetic.
        m_offset = static_cast<int64_t>(c.times[1] - (c.times[0] + m_roundTrip / 2));
      } else {
        if (c.times[2] < c.times[0]) break;
        m_roundTrip = c.times[2] - c.times[0];
        // Here we are the one whose time is times[1]; the peer's clock minus ours.
        m_offset = static_cast<int64_t>(c.times[0] + m_roundTrip / 2 - c.times[1]);
      }
      break;
    }
    case RtpSessionCommand::Feedback:
      if (m_state != State::Up || c.ssrc != m_peerSsrc || from.host != m_peerData.host) break;
      if (m_role == Role::Responder) m_lastHeard = now;
      out.events.push_back(Event(RtpSessionEvent::Feedback));
      out.events.back().sequence = c.sequence;
      break;
  }
  return out;
}

RtpSessionOutput RtpSession::Tick(RtpTime now) {
  RtpSessionOutput out;
  switch (m_state) {
    case State::Idle:
      break;
    case State::Inviting:
    case State::Joining:
      if (m_role == Role::Responder) {
        // No event goes with this: the owner never heard of the session, and the slot is free for
        // the next invitation.
        if (now - m_stateSince >= kJoinLimit) Reset();   // the data-port IN never came
        break;
      }
      if (now < m_nextSend) break;
      if (m_tries >= kInviteTries) {
        out.events.push_back(Event(RtpSessionEvent::Lost));
        Reset();
        break;
      }
      SendInvitation(out, now);
      break;
    case State::Up: {
      const RtpTime limit = m_role == Role::Initiator ? kSilenceLimit : kPeerSilenceLimit;
      // The first test guards the unsigned subtraction, which would wrap and report a loss if now
      // were before m_lastHeard.
      if (now >= m_lastHeard && now - m_lastHeard >= limit) {
        out.events.push_back(Event(RtpSessionEvent::Lost));
        Reset();
        break;
      }
      if (m_role == Role::Initiator && now >= m_nextSend) SendClockSync(out, now);
      // However many packets came since the last RS, one RS with the newest number covers them.
      if (m_feedbackDue && now - m_lastFeedback >= kFeedbackEvery) {
        RtpSessionCommand rs;
        rs.kind = RtpSessionCommand::Feedback;
        rs.ssrc = m_ssrc;
        rs.sequence = m_highest;
        out.send.push_back({RtpPort::Data, m_peerData, EncodeSessionCommand(rs)});
        m_feedbackDue = false;
        m_lastFeedback = now;
      }
      break;
    }
  }
  return out;
}

// Mirrors the conditions in Tick, so a deadline added there must be added here or the caller
// sleeps past it. The result may already lie in the past, which means Tick is due now.
RtpTime RtpSession::NextTick() const {
  switch (m_state) {
    case State::Idle:
      return kNever;
    case State::Inviting:
    case State::Joining:
      return m_role == Role::Responder ? m_stateSince + kJoinLimit : m_nextSend;
    case State::Up: {
      RtpTime next = m_lastHeard + (m_role == Role::Initiator ? kSilenceLimit : kPeerSilenceLimit);
      if (m_role == Role::Initiator) next = std::min(next, m_nextSend);
      if (m_feedbackDue) next = std::min(next, m_lastFeedback + kFeedbackEvery);
      return next;
    }
  }
  return kNever;
}
