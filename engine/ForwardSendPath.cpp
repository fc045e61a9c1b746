// ForwardSendPath.cpp
// The forwarding end's way to the connection: direct sends, the queue, owed releases and drops.
#include "engine/ForwardSendPath.h"

#include "engine/MidiStream.h"

// ---------------------------------------------------------------------------------------------
// declarations
// ---------------------------------------------------------------------------------------------
namespace {

// A release made back into the message that holds what it releases, so that a release that
// could not be queued yet is kept owed: a note-off becomes its note-on, a pedal-off a full press.
uint32_t HoldOf(uint32_t release) {
  if ((release & 0xF0) == 0x80) return (release & 0xFFFF) - 0x80 + 0x90 + (0x40u << 16);
  return (release & 0xFFFF) | 0x7Fu << 16;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// implementation
// ---------------------------------------------------------------------------------------------

ForwardSendPath::SendResult ForwardSendPath::SocketSend(SOCKET connection, const unsigned char* data,
                                                        size_t length) {
  const ssize_t n = send(connection, data, length, SEND_FLAGS);
  if (n >= 0) return {static_cast<size_t>(n), false};
  return {0, !SocketWouldBlock(SocketLastError())};
}

ForwardSendPath::ForwardSendPath(Send send, size_t capacity) : m_send(std::move(send)), m_queue(capacity) {}

void ForwardSendPath::Open(SOCKET connection) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_connection = connection;
}

void ForwardSendPath::Close() {
  std::lock_guard<std::mutex> lock(m_lock);
  // Bytes for a connection that is gone, the rest of a unit begun on it included, mean nothing to
  // the next one (it would start with half a message), nor do the notes it was sent and the
  // releases it was owed.
  m_connection = INVALID_SOCKET;
  m_queue.Clear();
  m_sent = MidiHeldNotes();
  m_owed = MidiHeldNotes();
}

size_t ForwardSendPath::SendShort(uint32_t packed, bool* wake) {
  unsigned char bytes[3];
  const size_t length = EncodeShortMessage(packed, bytes, m_carryClock.load(std::memory_order_relaxed));
  if (length == 0) return 0;
  std::lock_guard<std::mutex> lock(m_lock);
  if (m_connection == INVALID_SOCKET) return 0;
  const bool wasEmpty = m_queue.Empty();
  PayOwed();
  bool queued = wasEmpty && !m_queue.Empty();
  size_t taken = 0;
  // While releases are owed only releases are taken, and they join the owed ones: anything newer
  // would otherwise go out before them.
  if (m_owed.Empty() && SendOrQueue(bytes, length, &queued)) {
    m_sent.Track(packed);
    taken = length;
  } else if (!m_sent.TakeRelease(packed, m_owed)) {
    // A note-on dropped here never went out, so its note-off finds nothing to release and is
    // dropped in turn: the peer hears neither.
    ++m_dropped;
    ++m_droppedUnreported;
  }
  *wake = queued;
  return taken;
}

bool ForwardSendPath::SendSysex(const unsigned char* data, size_t length, bool* wake) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (m_connection == INVALID_SOCKET) return false;
  const bool wasEmpty = m_queue.Empty();
  PayOwed();
  bool queued = wasEmpty && !m_queue.Empty();
  const bool taken = m_owed.Empty() && SendOrQueue(data, length, &queued);
  if (!taken) {
    ++m_dropped;
    ++m_droppedUnreported;
  }
  *wake = queued;
  return taken;
}

bool ForwardSendPath::SendOrQueue(const unsigned char* data, size_t length, bool* queued) {
  if (!m_queue.Empty()) {
    // Behind what is queued, or not at all: the cable thread sends as the connection makes room.
    return m_queue.Push(data, length);
  }
  // Nothing queued: straight out when the connection takes the whole unit at once, which keeps
  // the latency of a cable whose peer keeps up at that of a bare send.
  const SendResult r = m_send(m_connection, data, length);
  if (r.sent == length) return true;
  // A connection that failed takes nothing more; the cable thread's read reports the loss.
  if (r.failed) return true;
  // The rest of the unit (or all of it) goes first in the queue; an empty queue holds any unit.
  m_queue.Push(data + r.sent, length - r.sent);
  *queued = true;
  return true;
}

size_t ForwardSendPath::PayOwed() {
  if (m_owed.Empty()) return 0;
  // Each release goes in whole while there is room; from the first that does not fit on, they
  // stay owed, and go in at the next chance, before anything newer.
  MidiHeldNotes stillOwed;
  size_t paid = 0;
  m_owed.Release([&](uint32_t release) {
    unsigned char bytes[3];
    const size_t length = EncodeShortMessage(release, bytes);
    if (stillOwed.Empty() && m_queue.Push(bytes, length))
      ++paid;
    else
      stillOwed.Track(HoldOf(release));
  });
  m_owed = stillOwed;
  return paid;
}

bool ForwardSendPath::WantsToSend() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return !m_queue.Empty();
}

void ForwardSendPath::OnWritable() {
  std::lock_guard<std::mutex> lock(m_lock);
  do SendQueued();
  while (PayOwed() > 0);
}

void ForwardSendPath::SendQueued() {
  while (!m_queue.Empty()) {
    const unsigned char* data = nullptr;
    const size_t length = m_queue.Front(&data);
    const SendResult r = m_send(m_connection, data, length);
    if (r.sent > 0) {
      m_queue.Pop(r.sent);
      if (r.sent < length) return;   // full again: the next POLLOUT goes on
      continue;
    }
    // A connection that failed takes nothing more; the cable thread's read reports the loss.
    if (r.failed) {
      m_queue.Clear();
      m_owed = MidiHeldNotes();
    }
    return;
  }
}

uint64_t ForwardSendPath::DropsToReport(bool now, bool* held) {
  const auto time = std::chrono::steady_clock::now();
  *held = false;
  std::lock_guard<std::mutex> lock(m_lock);
  if (m_droppedUnreported == 0) return 0;
  if (!now && m_lastDropReport != std::chrono::steady_clock::time_point{} &&
      time - m_lastDropReport < kDropReportInterval) {
    *held = true;
    return 0;
  }
  const uint64_t dropped = m_droppedUnreported;
  m_droppedUnreported = 0;
  m_lastDropReport = time;
  return dropped;
}

uint64_t ForwardSendPath::Dropped() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_dropped;
}

size_t ForwardSendPath::QueuedBytes() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_queue.Size();
}
