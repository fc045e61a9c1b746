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
#include "engine/MidiPlayerState.h"
#include "engine/MidiSendQueue.h"
#include "engine/MidiStream.h"
#include "platform/Socket.h"

// Two threads meet here, under one lock: the MIDI layer's delivery thread (SendShort, SendSysex)
// and the cable thread (everything else). The lock keeps units in order across the direct path and
// the queue, and a unit begun is finished before the next starts. Neither thread ever waits on
// the connection: the send it is given must not block.
class ForwardSendPath {
public:
  // What one send did: `sent` bytes went out (fewer than asked when the connection is full), or
  // the connection has failed and takes nothing more, with the system's error when there is one.
  struct SendResult {
    size_t sent = 0;
    bool failed = false;
    int error = 0;
  };
  using Send = std::function<SendResult(SOCKET connection, const unsigned char* data, size_t length)>;
  // The socket's own send, without blocking and without SIGPIPE.
  static SendResult SocketSend(SOCKET connection, const unsigned char* data, size_t length);

  // `longestPlayed`: the longest system-exclusive message the peer plays (longer ones it throws
  // away whole); the queue keeps one more byte than that past its capacity, so that a message
  // whose start has gone out is always finished or ended where the peer throws it away.
  explicit ForwardSendPath(Send send = SocketSend, size_t capacity = MidiSendQueue::kCapacity,
                           size_t longestPlayed = MidiStreamReader::kMaxSysex);

  // Cable thread. Takes a connection up: the delivery thread may send on it from now on. With
  // `replayState` (a cable that reconnects), what the player has set up (MidiPlayerState) is
  // queued first, whole messages and no notes, before anything newer.
  void Open(SOCKET connection, bool replayState = false);
  // Cable thread. Forgets the connection, its queue (with a unit begun on it), what went out on
  // it and the releases it is owed, and the error its send met. Until the next Open, what the
  // delivery thread hands over is thrown away: not counted when the cable is ending (its port
  // closes before anything else could come), counted as dropped while it `reconnects`.
  void Close(bool reconnects = false);

  // Cable thread, before the MIDI input opens. Whether clock, transport and system common messages
  // go out (EncodeShortMessage's choice); off at first, which sends exactly what a cable always has.
  void CarryClockAndTransport(bool carry) { m_carryClock.store(carry, std::memory_order_relaxed); }

  // Delivery thread. One short message, packed lowest byte first: sent or queued whole, or, when
  // the queue has no room, dropped, unless it releases a note or pedal that went out, which is
  // then owed. What it sets up on its channel is kept, connected or not, for a replay. Returns its
  // bytes when taken (0: dropped, owed, or no connection). `*wake` is set
  // when the queue filled from empty: the cable thread must be woken to send it.
  size_t SendShort(uint32_t packed, bool* wake);
  // Delivery thread. A piece of a system-exclusive message (the layer hands a long one over in
  // pieces, in order, the first starting with 0xF0, the last ending with 0xF7); true when taken.
  // A message is taken or dropped whole, never spliced: when its first piece finds no room, it and
  // every piece after it through the one that ends it are dropped; once its first piece has been
  // taken, the rest follow into the queue's reserve past its capacity. Only a message too long for
  // the peer to play (longestPlayed) may find the reserve short: then the rest of it is dropped
  // and what went out is ended with filler bytes and an end byte, which makes the peer throw it
  // away as it throws away every message that long. Either way a dropped message counts once.
  bool SendSysex(const unsigned char* data, size_t length, bool* wake);

  // Cable thread. Whether the queue holds bytes (the poll then asks for room).
  bool WantsToSend() const;
  // Cable thread, the connection has room: sends from the queue while it takes it; the room goes
  // to the owed releases first.
  void OnWritable();

  // Cable thread. The drops not yet reported, when a report is due: at once when `now`, else once
  // kDropReportInterval has passed since the last one. `*held` says whether drops are left unsaid.
  uint64_t DropsToReport(bool now, bool* held);
  // Cable thread. Units handed over while a cable that reconnects had no connection, not yet
  // reported; reported once (the count goes to 0).
  uint64_t DropsWhileClosedToReport();
  // Any thread. The error the last failed send on the connection met (the send took it off the
  // connection, so a read would not see it), or 0.
  int SendError() const;
  // Any thread. Units dropped since the path was made (while the connection was too slow, and
  // while a cable that reconnects had none); bytes queued now.
  uint64_t Dropped() const;
  size_t QueuedBytes() const;

  // Drops are reported at most this often: a peer that lags for minutes must not bury the page in
  // lines, and a second is soon enough for the player to know why notes went missing.
  static constexpr std::chrono::seconds kDropReportInterval{1};

private:
  // Where the delivery thread stands in a system-exclusive message handed over in pieces.
  enum class SysexState {
    Between,    // no message under way
    Taking,     // its pieces so far were taken: the rest must follow
    Dropping,   // dropped: its pieces are thrown away through the one that ends it
  };

  bool SendOrQueue(const unsigned char* data, size_t length, bool* queued);
  // The rest of a message whose start went out: sent or queued, into the reserve if need be.
  void SendOrQueueBeyond(const unsigned char* data, size_t length, bool* queued);
  // Ends a message whose start went out so that the peer throws it away: filler data bytes until
  // it is longer than the peer plays, then the end byte.
  void AbandonSysex(bool* queued);
  size_t PayOwed();
  // A unit that went nowhere: counted as a drop when `m_countWhileClosed`.
  void DropWhileClosed();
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
  const size_t m_longestPlayed;
  SysexState m_sysex = SysexState::Between;
  size_t m_sysexTaken = 0;             // bytes of the message under way taken so far
  // What the player has set up on each channel, kept across connections.
  MidiPlayerState m_playerState;
  int m_sendError = 0;                 // of the open connection's send that failed, or 0
  bool m_countWhileClosed = false;     // closed by a cable that reconnects
  uint64_t m_droppedWhileClosed = 0;   // not yet reported
  uint64_t m_dropped = 0;              // units dropped since the path was made
  uint64_t m_droppedUnreported = 0;    // of those, not yet reported
  // The cable thread's only: when it last reported drops.
  std::chrono::steady_clock::time_point m_lastDropReport{};
};
