// TcpFloor.h
// The floors every cable row is held against: a plain loopback TCP connection carrying 3-byte
// messages, with nothing of the program in the way.
#pragma once
#include <cstdint>
#include <string>

#include "BenchTable.h"

namespace bench {

// Both ends of one loopback connection (127.0.0.1, a port the kernel picks), TCP_NODELAY on both.
struct LoopbackPair {
  int writer = -1;
  int reader = -1;
  ~LoopbackPair();
};
// False (with a line on stderr) when the connection cannot be made.
bool MakeLoopbackPair(LoopbackPair* pair);

// The former floor (a), kept as a reference row: one-way latency of one 3-byte message over one
// long-lived connection, timed from just before its send to the moment the reader has it. The
// reader waits in poll on the socket alone and takes whatever is there in one read of 4 KiB; the
// writer sends the next message once the reader has the last one. It has two threads, where a
// cable has three, and its reader waits on one descriptor, where a cable end waits on two: on a
// quiet machine it can cost several times what a cable does, so it is no floor there. The
// connection lives as long as the object, so it is warmed exactly as the cable is (the same untimed
// notes first) and then measured block by block between the cable's blocks.
class LatencyFloor {
public:
  LatencyFloor();
  ~LatencyFloor();
  LatencyFloor(const LatencyFloor&) = delete;
  LatencyFloor& operator=(const LatencyFloor&) = delete;

  // False (with a line on stderr) when the connection cannot be made.
  bool Open();
  // Sends `messages` one at a time; the timed ones go into `Result()`.
  void Run(int messages, bool timed);
  const Latencies& Result() const { return m_result; }

private:
  struct State;
  State* m_state;
  Latencies m_result;
};

// Floor (a): a cable's threads and wakes with none of its work. As in the latency row, the
// calling thread stands for the MIDI layer's delivery thread: it takes the time, sends the 3-byte
// message itself on the forwarding side's connection (as the forwarding end's callback does while
// nothing is queued), and waits on a semaphore for the arrival. The forwarding side has its thread
// too, idle in the cable's wait (the connection and a wake signal, the idle time-out), as a
// forwarding end's thread is while its callback sends. The receiving side's thread waits in the
// same call on its connection and its own wake signal, reads what is there in one read of 4 KiB,
// takes the time for each message it completes and posts the semaphore. Both are threads of the
// same kind as a cable's (wx threads, joinable). The object lives for the whole row, warmed and
// then measured block by block, as LatencyFloor.
class CablePathFloor {
public:
  CablePathFloor();
  ~CablePathFloor();
  CablePathFloor(const CablePathFloor&) = delete;
  CablePathFloor& operator=(const CablePathFloor&) = delete;

  // Main thread. False (with a line on stderr) when the connection or a thread cannot be made.
  bool Open();
  // Main thread. Sends `messages` one at a time; the timed ones go into `Result()`.
  void Run(int messages, bool timed);
  const Latencies& Result() const { return m_result; }

private:
  struct State;
  State* m_state;
  Latencies m_result;
};

// Floor (b): the rate of 3-byte messages from the first send to the moment the reader has the last
// byte; the reader takes whatever is there (64 KiB reads), so the sends set the pace. Each run
// sends them twice, one send per message and joined into 64 KiB sends. In messages per second, the
// best of each way over the runs; -1 for a way whose every run failed (no pair, a failed send).
// A sender can only join messages it already holds: one that is handed one message at a time
// (as a cable's forwarding end is, by the MIDI callback) is held against `perMessage`.
struct FloorRates {
  double perMessage = -1;
  double joined = -1;
  double Best() const { return perMessage > joined ? perMessage : joined; }
};
FloorRates FloorRate(int messages, int runs);

// The scale floor: `pairs` bare loopback connections carrying notes on the scale row's schedule,
// with the cables' threads minus the cables' work: `senderThreads` threads
// wake once per note period at their own offsets and send one note on each of their connections
// (one send each); one reader thread per connection waits in poll and reads whatever is there.
// Each note is timed from just before its send to the moment its reader has it. With
// `twoProcesses` the senders run in a child process of their own (forked; it calls nothing but
// the C and C++ runtime) and the readers in this one; the send times cross in shared memory, on
// the one system-wide clock. `failure` says why it could not run; empty otherwise.
struct ScaleFloorResult {
  Latencies latency;
  std::string failure;
};
ScaleFloorResult ScaleFloor(int pairs, int senderThreads, int notesPerSecond, double seconds,
                            bool twoProcesses);

}  // namespace bench
