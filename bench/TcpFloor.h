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

// Floor (a): one-way latency of one 3-byte message over one long-lived connection, timed from
// just before its send to the moment the reader has it. The reader waits in poll and takes
// whatever is there in one read of 4 KiB, as the cable's receiving end does; the writer sends the
// next message once the reader has the last one. The connection lives as long as the object, so
// it is warmed exactly as the cable is (the same untimed notes first) and then measured block by
// block between the cable's blocks.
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

// Floor (b): the rate of 3-byte messages from the first send to the moment the reader has the last
// byte; the reader takes whatever is there (64 KiB reads), so the sends set the pace. Each run
// sends them twice, one send per message and joined into 64 KiB sends; the best of all, in
// messages per second. -1 when every run failed (no pair, a failed send).
double FloorRate(int messages, int runs);

// The scale floor: `pairs` bare loopback connections carrying notes on the scale row's schedule,
// in this one process, with the cables' threads minus the cables' work: `senderThreads` threads
// wake once per note period at their own offsets and send one note on each of their connections
// (one send each); one reader thread per connection waits in poll and reads whatever is there.
// Each note is timed from just before its send to the moment its reader has it. `failure` says
// why it could not run; empty otherwise.
struct ScaleFloorResult {
  Latencies latency;
  std::string failure;
};
ScaleFloorResult ScaleFloor(int pairs, int senderThreads, int notesPerSecond, double seconds);

}  // namespace bench
