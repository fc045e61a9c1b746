// MidiSendQueue.cpp
// The bytes a forwarding end has taken from its MIDI input and not yet sent: bounded, whole units.
#include "engine/MidiSendQueue.h"

#include <algorithm>
#include <cstring>

// ---------------------------------------------------------------------------------------------
// implementation
// ---------------------------------------------------------------------------------------------

MidiSendQueue::MidiSendQueue(size_t capacity) : m_buffer(capacity) {}

bool MidiSendQueue::Push(const unsigned char* data, size_t length) {
  if (length > m_buffer.size() - m_size) {
    ++m_dropped;
    return false;
  }
  const size_t tail = (m_head + m_size) % m_buffer.size();
  const size_t first = std::min(length, m_buffer.size() - tail);
  std::memcpy(m_buffer.data() + tail, data, first);
  std::memcpy(m_buffer.data(), data + first, length - first);
  m_size += length;
  return true;
}

size_t MidiSendQueue::Front(const unsigned char** data) const {
  *data = m_buffer.data() + m_head;
  return std::min(m_size, m_buffer.size() - m_head);
}

void MidiSendQueue::Pop(size_t count) {
  count = std::min(count, m_size);
  m_head = (m_head + count) % m_buffer.size();
  m_size -= count;
  if (m_size == 0) m_head = 0;   // the next units lie in one piece
}

void MidiSendQueue::Clear() {
  m_head = 0;
  m_size = 0;
}
