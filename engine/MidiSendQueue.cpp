// MidiSendQueue.cpp
// The bytes a forwarding end has taken from its MIDI input and not yet sent: bounded, whole units.
#include "engine/MidiSendQueue.h"

#include <algorithm>
#include <cstring>

// ---------------------------------------------------------------------------------------------
// implementation
// ---------------------------------------------------------------------------------------------

MidiSendQueue::MidiSendQueue(size_t capacity, size_t reserve)
    : m_capacity(capacity), m_bufferSize(capacity + reserve) {}

bool MidiSendQueue::Push(const unsigned char* data, size_t length) {
  return PushWithin(m_capacity, data, length);
}

bool MidiSendQueue::PushIntoReserve(const unsigned char* data, size_t length) {
  return PushWithin(m_bufferSize, data, length);
}

bool MidiSendQueue::PushWithin(size_t limit, const unsigned char* data, size_t length) {
  // Past the capacity (the reserve in use), nothing more fits within it.
  if (m_size > limit || length > limit - m_size) return false;
  if (!m_buffer) m_buffer.reset(new unsigned char[m_bufferSize]);
  const size_t tail = (m_head + m_size) % m_bufferSize;
  const size_t first = std::min(length, m_bufferSize - tail);
  std::memcpy(m_buffer.get() + tail, data, first);
  std::memcpy(m_buffer.get(), data + first, length - first);
  m_size += length;
  return true;
}

size_t MidiSendQueue::Front(const unsigned char** data) const {
  // Empty, the queue may have no buffer yet: then m_head is 0 and no byte is handed out.
  *data = m_buffer.get() + m_head;
  return std::min(m_size, m_bufferSize - m_head);
}

void MidiSendQueue::Pop(size_t count) {
  count = std::min(count, m_size);
  m_head = (m_head + count) % m_bufferSize;
  m_size -= count;
  if (m_size == 0) m_head = 0;   // the next units lie in one piece
}

void MidiSendQueue::Clear() {
  m_head = 0;
  m_size = 0;
}
