// MidiRing.h
// A lock-free ring of whole MIDI messages, from one producer thread to one consumer thread.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

// Each message is stored as a 4-byte length and its bytes. Positions count every byte ever
// written or read, so a full ring and an empty one never look alike. The storage is left
// uninitialised: the system gives it pages only as messages reach them, so an idle ring costs
// next to no memory.
class MidiRing {
public:
  // Any thread, before the producer and consumer start. The capacity in bytes is rounded up to a
  // power of two; a message needs its size plus 4 bytes.
  explicit MidiRing(size_t capacity) {
    size_t size = 64;
    while (size < capacity) size <<= 1;
    m_buffer.reset(new uint8_t[size]);
    m_size = size;
    m_mask = size - 1;
  }
  MidiRing(const MidiRing&) = delete;
  MidiRing& operator=(const MidiRing&) = delete;

  // Producer thread. Never blocks and never allocates: false, with nothing stored, when the
  // message does not fit.
  bool Push(const uint8_t* data, size_t size) {
    const size_t head = m_head.load(std::memory_order_relaxed);
    const size_t tail = m_tail.load(std::memory_order_acquire);
    const size_t need = sizeof(uint32_t) + size;
    if (need > m_size - (head - tail)) return false;
    const uint32_t length = static_cast<uint32_t>(size);
    CopyIn(head, reinterpret_cast<const uint8_t*>(&length), sizeof length);
    CopyIn(head + sizeof length, data, size);
    m_head.store(head + need, std::memory_order_release);
    return true;
  }

  // Consumer thread. Moves the oldest message into `message`; false when the ring is empty.
  bool Pop(std::vector<uint8_t>& message) {
    const size_t tail = m_tail.load(std::memory_order_relaxed);
    const size_t head = m_head.load(std::memory_order_acquire);
    if (head == tail) return false;
    uint32_t length = 0;
    CopyOut(tail, reinterpret_cast<uint8_t*>(&length), sizeof length);
    message.resize(length);
    CopyOut(tail + sizeof length, message.data(), length);
    m_tail.store(tail + sizeof length + length, std::memory_order_release);
    return true;
  }

  // Consumer thread. The size of the oldest message into `size`; false when the ring is empty.
  bool Peek(size_t* size) const {
    const size_t tail = m_tail.load(std::memory_order_relaxed);
    const size_t head = m_head.load(std::memory_order_acquire);
    if (head == tail) return false;
    uint32_t length = 0;
    CopyOut(tail, reinterpret_cast<uint8_t*>(&length), sizeof length);
    *size = length;
    return true;
  }

  // Consumer thread, after Peek: moves the oldest message into `data`, which has room for the size
  // Peek gave. Never allocates.
  void PopInto(uint8_t* data) {
    const size_t tail = m_tail.load(std::memory_order_relaxed);
    uint32_t length = 0;
    CopyOut(tail, reinterpret_cast<uint8_t*>(&length), sizeof length);
    CopyOut(tail + sizeof length, data, length);
    m_tail.store(tail + sizeof length + length, std::memory_order_release);
  }

  // Any thread: whether the consumer has taken everything pushed so far.
  bool Empty() const {
    return m_head.load(std::memory_order_acquire) == m_tail.load(std::memory_order_acquire);
  }

  size_t Capacity() const { return m_size; }

private:
  void CopyIn(size_t position, const uint8_t* data, size_t size) {
    if (size == 0) return;
    const size_t at = position & m_mask;
    const size_t first = size < m_size - at ? size : m_size - at;
    std::memcpy(m_buffer.get() + at, data, first);
    std::memcpy(m_buffer.get(), data + first, size - first);
  }
  void CopyOut(size_t position, uint8_t* data, size_t size) const {
    if (size == 0) return;
    const size_t at = position & m_mask;
    const size_t first = size < m_size - at ? size : m_size - at;
    std::memcpy(data, m_buffer.get() + at, first);
    std::memcpy(data + first, m_buffer.get(), size - first);
  }

  std::unique_ptr<uint8_t[]> m_buffer;
  size_t m_size = 0;
  size_t m_mask = 0;
  std::atomic<size_t> m_head{0};   // written by the producer only
  std::atomic<size_t> m_tail{0};   // written by the consumer only
};
