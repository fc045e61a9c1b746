// RtpPlayout.cpp
// When the receiving side of a network MIDI cable hands each message to its end.
#include "engine/RtpPlayout.h"

#include <algorithm>
#include <utility>

void RtpPlayout::Add(RtpTime arrival, uint32_t timestamp, std::vector<RtpMidiMessage> messages) {
  const int64_t now = static_cast<int64_t>(arrival);
  if (!m_mapped) {
    m_mapped = true;
    m_senderTime = timestamp;
    m_offset = now - m_senderTime;
  } else {
    // Timestamps wrap at 32 bits; the difference from the packet before tells the way.
    m_senderTime += static_cast<int32_t>(timestamp - m_lastTimestamp);
    const int64_t offset = now - m_senderTime;
    if (arrival - m_lastArrival > kGap || offset - m_offset > kJump || offset < m_offset) m_offset = offset;
  }
  m_lastTimestamp = timestamp;
  m_lastArrival = arrival;

  for (RtpMidiMessage& m : messages) {
    // A message's distance from its packet's timestamp: never negative, never past the hold.
    const int64_t delta = std::max<int64_t>(0, static_cast<int32_t>(m.time - timestamp));
    int64_t at = m_senderTime + delta + m_offset + kDelay;
    at = std::min(at, now + kMaxHold);
    at = std::max(at, now);
    RtpTime release = std::max(static_cast<RtpTime>(at), m_lastRelease);
    m_lastRelease = release;
    m_held.push_back(Entry{release, std::move(m.bytes)});
  }
}

void RtpPlayout::TakeDue(RtpTime now, std::vector<RtpMidiBytes>& out) {
  while (!m_held.empty() && m_held.front().at <= now) {
    out.push_back(std::move(m_held.front().bytes));
    m_held.pop_front();
  }
}

std::optional<RtpTime> RtpPlayout::NextDue() const {
  if (m_held.empty()) return std::nullopt;
  return m_held.front().at;
}

void RtpPlayout::Clear() {
  m_held.clear();
  m_mapped = false;
  m_lastRelease = 0;
}
