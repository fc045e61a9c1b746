// RtpPlayout.h
// When the receiving side of a network MIDI cable hands each message to its end: at its sender's
// time, mapped onto our clock with a small fixed delay, so that the way over the network does
// not change the spacing of notes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "engine/RtpPayload.h"
#include "engine/RtpSession.h"

// Cable thread only; pure code (the caller gives the time). Times are our steady clock in the
// session's 100 us units; a packet's timestamp and its messages' times are the sender's clock in
// the same units.
//
// Each packet's messages are released at the packet's time mapped to our clock, plus each one's
// distance from the packet's timestamp (its delta times), so that messages joined in one packet
// keep their spacing. The mapping is our clock minus the sender's at the quickest packet seen
// (the lowest offset), plus kDelay: a packet that took longer on the way waits less, and the
// spacing between packets stays as sent. The mapping starts afresh at the first packet, after
// kGap without a packet, and when a packet comes kJump later than the mapping allows (the
// sender's clock jumped, or ran slower than ours). A message never waits more than kMaxHold past
// its packet's arrival; one that is late goes at once. Messages come out in the order they went
// in, whatever their times (a release is never earlier than the one before), and each whole:
// none is dropped, a system-exclusive message is one message.
class RtpPlayout {
public:
  static constexpr int64_t kDelay = 30;        // 3 ms past the quickest packet
  static constexpr RtpTime kGap = 10000;       // 1 s without a packet
  static constexpr int64_t kJump = 500;        // 50 ms later than the mapping
  static constexpr int64_t kMaxHold = 10000;   // 1 s

  // One packet that arrived at `arrival`, with the RTP `timestamp` it carried and its messages.
  void Add(RtpTime arrival, uint32_t timestamp, std::vector<RtpMidiMessage> messages);
  // Appends the messages due at `now` to `out`, in order.
  void TakeDue(RtpTime now, std::vector<RtpMidiBytes>& out);
  // When the first message held is due; nothing when none is held.
  std::optional<RtpTime> NextDue() const;
  size_t Held() const { return m_held.size(); }
  // Forgets what is held and the mapping (the session went).
  void Clear();

private:
  struct Entry {
    RtpTime at;
    RtpMidiBytes bytes;
  };
  std::deque<Entry> m_held;
  bool m_mapped = false;
  int64_t m_offset = 0;          // our clock minus the sender's, for the quickest packet
  int64_t m_senderTime = 0;      // the last packet's timestamp, carried on past the 32-bit wrap
  uint32_t m_lastTimestamp = 0;
  RtpTime m_lastArrival = 0;
  RtpTime m_lastRelease = 0;
};
