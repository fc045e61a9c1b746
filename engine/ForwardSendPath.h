// ForwardSendPath.h
// The forwarding end's way to the connection: a unit goes straight out when nothing is queued and
// the connection takes it whole, else into a bounded queue that the cable thread sends from; the
// releases of notes that went out are owed rather than dropped.
#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

#include "engine/MidiHeldNotes.h"
#include "engine/MidiSendQueue.h"
#include "platform/Socket.h"

// Two threads meet here, under one lock: the MIDI layer's delivery thread (SendShort, SendSysex)
// and the cable thread (everything else). The lock keeps units in order across the direct path and
// the queue, and a unit begun is finished before the next starts. Neither thread ever waits on
// the connection: the send it is given must not block.
class ForwardSendPath {
public:
  // What one send did: `sent` bytes went out (fewer than asked when the connection is full), or
  // the connection has failed and takes nothing more.
  struct SendResult {
    size_t sent = 0;
    bool failed = false;
  };
  using Send = std::function<SendResult(SOCKET connection, const unsigned char* data, size_t length)>;
  // The socket's own send, without blocking and without SIGPIPE.
  static SendResult SocketSend(SOCKET connection, const unsigned char* data, size_t length);

  explicit ForwardSendPath(Send send = SocketSend, size_t capacity = MidiSendQueue::kCapacity);

  // Cable thread. Takes a connection up: the delivery thread may send on it from now on.
  void Open(SOCKET connection);
  // Cable thread. Forgets the connection, its queue (with a unit begun on it), what went out on
  // it and the releases it is owed; until the next Open, what the delivery thread hands over is
  // thrown away (not counted as dropped).
  void Close();

  // Cable thread, before the MIDI input opens. Whether clock, transport and system common messages
  // go out (EncodeShortMessage's choice); off at first, which sends exactly what a cable always has.
  void CarryClockAndTransport(bool carry) { m_carryClock.store(carry, std::memory_order_relaxed); }

  // Delivery thread. One short message, packed lowest byte first: sent or queued whole, or, when
  // the queue has no room, dropped, unless it releases a note or pedal that went out, which is
  // then owed. Returns its bytes when taken (0: dropped, owed, or no connection). `*wake` is set
  // when the queue filled from empty: the cable thread must be woken to send it.
  size_t SendShort(uint32_t packed, bool* wake);
  // Delivery thread. A system-exclusive piece, whole or dropped; true when taken.
  bool SendSysex(const unsigned char* data, size_t length, bool* wake);

  // Cable thread. Whether the queue holds bytes (the poll then asks for room).
  bool WantsToSend() const;
  // Cable thread, the connection has room: sends from the queue while it takes it; the room goes
  // to the owed releases first.
  void OnWritable();

  // Cable thread. The drops not yet reported, when a report is due: at once when `now`, else once
  // kDropReportInterval has passed since the last one. `*held` says whether drops are left unsaid.
  uint64_t DropsToReport(bool now, bool* held);
  // Any thread. Units dropped since the path was made; bytes queued now.
  uint64_t Dropped() const;
  size_t QueuedBytes() const;

  // Drops are reported at most this often: a peer that lags for minutes must not bury the page in
  // lines, and a second is soon enough for the player to know why notes went missing.
  static constexpr std::chrono::seconds kDropReportInterval{1};

private:
  bool SendOrQueue(const unsigned char* data, size_t length, bool* queued);
  size_t PayOwed();
  void SendQueued();

  const Send m_send;
  std::atomic<bool> m_carryClock{false};
  mutable std::mutex m_lock;
  MidiSendQueue m_queue;
  SOCKET m_connection = INVALID_SOCKET;   // while open
  // The notes and pedals that went out on the connection (sent, or queued to be), and, once the
  // queue had no room, the releases of those that are still due. While any release is owed it
  // goes into the queue before anything newer, and only releases are taken meanwhile, so a note's
  // release never overtakes it and never goes missing.
  MidiHeldNotes m_sent;
  MidiHeldNotes m_owed;
  uint64_t m_dropped = 0;              // units dropped since the path was made
  uint64_t m_droppedUnreported = 0;    // of those, not yet reported
  // The cable thread's only: when it last reported drops.
  std::chrono::steady_clock::time_point m_lastDropReport{};
};
