// ForwardSendPath.cpp
// The forwarding end's way to the connection: direct sends, the queue, owed releases and drops.
#include "engine/ForwardSendPath.h"

#include <algorithm>
#include <vector>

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
  if (n >= 0) return {static_cast<size_t>(n), false, 0};
  const int error = SocketLastError();
  if (SocketWouldBlock(error)) return {0, false, 0};
  return {0, true, error};
}

ForwardSendPath::ForwardSendPath(Send send, size_t capacity, size_t longestPlayed)
    : m_send(std::move(send)), m_queue(capacity, longestPlayed + 1), m_longestPlayed(longestPlayed) {}

void ForwardSendPath::Open(SOCKET connection, bool replayState) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_connection = connection;
  m_countWhileClosed = false;
  if (!replayState) return;
  // The queue is empty here and holds far more than the largest state; what is replayed is held
  // at the peer as if it had been played, so a pedal replayed down is released like any other.
  m_playerState.Replay([this](uint32_t message) {
    unsigned char bytes[3];
    m_queue.Push(bytes, EncodeShortMessage(message, bytes));
    m_sent.Track(message);
  });
}

void ForwardSendPath::Close(bool reconnects) {
  std::lock_guard<std::mutex> lock(m_lock);
  // Bytes for a connection that is gone, the rest of a unit begun on it included, mean nothing to
  // the next one (it would start with half a message), nor do the notes it was sent and the
  // releases it was owed.
  m_connection = INVALID_SOCKET;
  m_countWhileClosed = reconnects;
  m_sendError = 0;
  m_queue.Clear();
  // The rest of a message begun on it has no start on the next one.
  if (m_sysex == SysexState::Taking) m_sysex = SysexState::Dropping;
  m_sent = MidiHeldNotes();
  m_owed = MidiHeldNotes();
}

size_t ForwardSendPath::SendShort(uint32_t packed, bool* wake) {
  unsigned char bytes[3];
  const size_t length = EncodeShortMessage(packed, bytes, m_carryClock.load(std::memory_order_relaxed));
  if (length == 0) return 0;
  std::lock_guard<std::mutex> lock(m_lock);
  // Kept with or without a connection: a peer connected again is brought to it first.
  m_playerState.Track(packed);
  if (m_connection == INVALID_SOCKET) {
    DropWhileClosed();
    return 0;
  }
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
  *wake = false;
  if (length == 0) return false;
  const bool starts = data[0] == 0xF0;
  const bool ends = data[length - 1] == 0xF7;
  std::lock_guard<std::mutex> lock(m_lock);
  const bool wasEmpty = m_queue.Empty();
  bool queued = false;
  // A message that starts while another is under way: the layer cut that one short, and the peer,
  // which has its start, must not play it cut.
  if (starts && m_sysex == SysexState::Taking && m_connection != INVALID_SOCKET) AbandonSysex(&queued);
  if (starts) m_sysex = SysexState::Between;
  bool taken = false;
  if (m_sysex == SysexState::Taking) {
    // The rest of a message whose start went out: owed releases wait behind it.
    if (SendOrQueue(data, length, &queued)) {
      taken = true;
    } else if (m_sysexTaken + length <= m_longestPlayed) {
      SendOrQueueBeyond(data, length, &queued);
      taken = true;
    } else {
      AbandonSysex(&queued);
      ++m_dropped;
      ++m_droppedUnreported;
    }
    if (taken) m_sysexTaken += length;
    m_sysex = ends ? SysexState::Between : taken ? SysexState::Taking : SysexState::Dropping;
  } else if (m_sysex == SysexState::Dropping || !starts || m_connection == INVALID_SOCKET) {
    // The rest of a message dropped (counted with its first piece), a piece whose start never
    // came, or no connection: thrown away through the end of the message. A message that starts
    // while a reconnecting cable has no connection counts once as dropped.
    if (starts && m_connection == INVALID_SOCKET) DropWhileClosed();
    m_sysex = ends ? SysexState::Between : SysexState::Dropping;
  } else {
    PayOwed();
    queued = wasEmpty && !m_queue.Empty();
    taken = m_owed.Empty() && SendOrQueue(data, length, &queued);
    if (!taken) {
      ++m_dropped;
      ++m_droppedUnreported;
    }
    m_sysexTaken = taken ? length : 0;
    m_sysex = ends ? SysexState::Between : taken ? SysexState::Taking : SysexState::Dropping;
  }
  *wake = queued || (wasEmpty && !m_queue.Empty());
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
  if (r.failed) {
    if (m_sendError == 0) m_sendError = r.error;
    return true;
  }
  // The rest of the unit (or all of it) goes first in the queue; an empty queue holds any unit.
  m_queue.Push(data + r.sent, length - r.sent);
  *queued = true;
  return true;
}

void ForwardSendPath::SendOrQueueBeyond(const unsigned char* data, size_t length, bool* queued) {
  if (m_queue.Empty()) {
    const SendResult r = m_send(m_connection, data, length);
    if (r.failed && m_sendError == 0) m_sendError = r.error;
    if (r.sent == length || r.failed) return;
    data += r.sent;
    length -= r.sent;
  }
  // The reserve holds one more byte than the longest message the peer plays, and only the
  // message under way goes past the capacity: the rest of it always fits.
  m_queue.PushIntoReserve(data, length);
  *queued = true;
}

void ForwardSendPath::AbandonSysex(bool* queued) {
  // The peer has gathered m_sysexTaken bytes of it: once it holds more than it plays, it throws
  // the message away through the next byte whose top bit is set.
  std::vector<unsigned char> rest(m_longestPlayed - std::min(m_sysexTaken, m_longestPlayed) + 1, 0);
  rest.back() = 0xF7;
  SendOrQueueBeyond(rest.data(), rest.size(), queued);
  m_sysexTaken = 0;
}

void ForwardSendPath::DropWhileClosed() {
  if (!m_countWhileClosed) return;
  ++m_dropped;
  ++m_droppedWhileClosed;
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
  // Releases owed never go in between the pieces of a message under way.
  do SendQueued();
  while (m_sysex != SysexState::Taking && PayOwed() > 0);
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
      if (m_sendError == 0) m_sendError = r.error;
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

uint64_t ForwardSendPath::DropsWhileClosedToReport() {
  std::lock_guard<std::mutex> lock(m_lock);
  const uint64_t dropped = m_droppedWhileClosed;
  m_droppedWhileClosed = 0;
  return dropped;
}

int ForwardSendPath::SendError() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_sendError;
}

uint64_t ForwardSendPath::Dropped() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_dropped;
}

size_t ForwardSendPath::QueuedBytes() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_queue.Size();
}
