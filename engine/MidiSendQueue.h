// MidiSendQueue.h
// The bytes a forwarding end has taken from its MIDI input and not yet sent: bounded, whole units.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

// A first-in, first-out queue of bytes that takes whole units (one message's bytes, or one
// system-exclusive buffer) or nothing, so that what leaves it is never half a message unless the
// sender stops halfway. Not synchronised: its owner guards it (the forwarding end's send lock).
//
// The producer is the MIDI layer's delivery thread (Push); the consumer is the cable thread
// (Front, Pop). Neither ever waits on the other beyond the owner's lock.
class MidiSendQueue {
public:
  // The most bytes held. 64 KiB holds about 20,000 notes or 64 full system-exclusive buffers: a
  // few seconds of the densest playing, and more than a peer that only lags behind falls back.
  static constexpr size_t kCapacity = 64 * 1024;

  // The buffer is made at the first unit pushed: most cables never queue anything. `reserve`
  // bytes more may be held past the capacity, by PushIntoReserve only.
  explicit MidiSendQueue(size_t capacity = kCapacity, size_t reserve = 0);

  // Appends the unit whole and returns true, or, when it does not fit within the capacity, leaves
  // it out and returns false (the owner counts what it drops).
  bool Push(const unsigned char* data, size_t length);
  // As Push, but the unit may also take the reserve past the capacity: for the rest of a message
  // whose start has gone out, which must not be cut short.
  bool PushIntoReserve(const unsigned char* data, size_t length);
  // The oldest bytes held that lie in one piece: `*data` and the count (0 when empty). What lies
  // after them, if anything, comes in the next piece.
  size_t Front(const unsigned char** data) const;
  // Takes the first `count` bytes off (no more than Size()).
  void Pop(size_t count);
  // Throws away everything held (a connection that failed takes nothing more).
  void Clear();

  bool Empty() const { return m_size == 0; }
  size_t Size() const { return m_size; }
  size_t Capacity() const { return m_capacity; }

private:
  bool PushWithin(size_t limit, const unsigned char* data, size_t length);

  size_t m_capacity;
  size_t m_bufferSize;                         // the capacity and the reserve
  std::unique_ptr<unsigned char[]> m_buffer;   // a ring: m_size bytes from m_head on, wrapping round
  size_t m_head = 0;
  size_t m_size = 0;
};
