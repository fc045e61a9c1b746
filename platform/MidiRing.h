// MidiRing.h
// A lock-free ring of whole MIDI messages, from one producer thread to one consumer thread.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

// Each message is stored as a 4-byte length and its bytes, padded to a multiple of 4 bytes, so a
// length never straddles the end of the buffer. Positions count every byte ever written or read, so
// a full ring and an empty one never look alike. The storage is left uninitialised: the system
// gives it pages only as messages reach them. And a message pushed into an empty ring goes to the
// start of the buffer, the rest of the lap skipped, so a ring whose consumer keeps up keeps reusing
// its first bytes: it costs the memory of its largest backlog, not of its capacity.
class MidiRing {
public:
  // Any thread, before the producer and consumer start. The capacity in bytes is rounded up to a
  // power of two; a message needs its size plus 4 bytes, rounded up to a multiple of 4.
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
  bool Push(const uint8_t* data, size_t size) { return Push(nullptr, 0, data, size); }

  // Producer thread. The same for one message stored in two pieces, `head` then `data`: a stamp
  // the producer keeps beside the bytes, read back by PeekHead and left out by a pop's `skip`.
  bool Push(const uint8_t* headBytes, size_t headSize, const uint8_t* data, size_t size) {
    const size_t whole = headSize + size;
    if (!Holds(whole)) return false;
    size_t head = m_head.load(std::memory_order_relaxed);
    size_t tail = m_tail.load(std::memory_order_acquire);
    // A consumer still before the last skip passes it at its next read: the bytes skipped are free.
    if (tail == m_skipFrom.load(std::memory_order_relaxed)) tail = m_skipTo.load(std::memory_order_relaxed);
    const size_t need = Footprint(whole);
    if (head == tail && (head & m_mask) != 0) {
      // Empty: the consumer reads nothing until the head moves, so the skip can be recorded for it.
      const size_t lap = head + (m_size - (head & m_mask));
      m_skipFrom.store(head, std::memory_order_relaxed);
      m_skipTo.store(lap, std::memory_order_relaxed);
      head = lap;
      tail = lap;
    }
    if (need > m_size - (head - tail)) return false;
    StoreLength(head & m_mask, static_cast<uint32_t>(whole));
    CopyIn(head + sizeof(uint32_t), headBytes, headSize);
    CopyIn(head + sizeof(uint32_t) + headSize, data, size);
    m_head.store(head + need, std::memory_order_release);
    return true;
  }

  // Consumer thread. Moves the oldest message into `message`, less its first `skip` bytes (a
  // head pushed with it, at least that long); false when the ring is empty.
  bool Pop(std::vector<uint8_t>& message, size_t skip = 0) {
    size_t size = 0;
    if (!Peek(&size)) return false;
    message.resize(size - skip);
    PopInto(message.data(), skip);
    return true;
  }

  // Consumer thread. Copies the first `count` bytes of the oldest message, which has at least that
  // many, into `data` and leaves it in the ring; false when the ring is empty.
  bool PeekHead(uint8_t* data, size_t count) const {
    const size_t tail = m_tail.load(std::memory_order_relaxed);
    const size_t head = m_head.load(std::memory_order_acquire);
    if (head == tail) return false;
    CopyOut(Oldest(tail) + sizeof(uint32_t), data, count);
    return true;
  }

  // Consumer thread. The size of the oldest message into `size`; false when the ring is empty.
  bool Peek(size_t* size) const {
    const size_t tail = m_tail.load(std::memory_order_relaxed);
    const size_t head = m_head.load(std::memory_order_acquire);
    if (head == tail) return false;
    *size = LoadLength(Oldest(tail) & m_mask);
    return true;
  }

  // Consumer thread, after Peek: moves the oldest message, less its first `skip` bytes, into
  // `data`, which has room for the size Peek gave less `skip`. Never allocates.
  void PopInto(uint8_t* data, size_t skip = 0) {
    const size_t at = Oldest(m_tail.load(std::memory_order_relaxed));
    const uint32_t length = LoadLength(at & m_mask);
    CopyOut(at + sizeof(uint32_t) + skip, data, length - skip);
    m_tail.store(at + Footprint(length), std::memory_order_release);
  }

  // Any thread: whether the consumer has taken everything pushed so far.
  bool Empty() const {
    return m_head.load(std::memory_order_acquire) == m_tail.load(std::memory_order_acquire);
  }

  // Any thread: whether a message of `size` bytes fits the ring at all (an empty one).
  bool Holds(size_t size) const { return size <= m_size && Footprint(size) <= m_size; }
  // The bytes a message of `size` bytes takes in a ring: its length and its bytes, padded.
  static size_t Footprint(size_t size) { return (sizeof(uint32_t) + size + 3) & ~size_t(3); }

private:

  // Consumer thread, with a message there: where the oldest one starts, past the last skip if the
  // tail is where it began. The producer records a skip only into an empty ring, so the record
  // does not change while a message is there.
  size_t Oldest(size_t tail) const {
    return tail == m_skipFrom.load(std::memory_order_relaxed) ? m_skipTo.load(std::memory_order_relaxed) : tail;
  }
  void StoreLength(size_t at, uint32_t length) { std::memcpy(m_buffer.get() + at, &length, sizeof length); }
  uint32_t LoadLength(size_t at) const {
    uint32_t length = 0;
    std::memcpy(&length, m_buffer.get() + at, sizeof length);
    return length;
  }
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
  // The last skip, written by the producer only: a consumer whose tail is at `from` goes on at `to`.
  std::atomic<size_t> m_skipFrom{~size_t(0)};
  std::atomic<size_t> m_skipTo{0};
};
