// TcpFloor.h
// The floors every cable row is held against: a plain loopback TCP connection carrying 3-byte
// messages, with nothing of the program in the way.
#pragma once
#include <cstdint>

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

// Floor (a): one-way latency of one 3-byte message, timed from just before its send to the
// moment its last byte has been read. The reader waits with poll and takes one byte per read; the
// writer sends the next message once the reader has the last one. `warmUp` messages go first,
// untimed.
Latencies FloorLatency(int messages, int warmUp);

// Floor (b): the rate of 3-byte messages, one send each, from the first send to the moment the
// reader has the last byte; the reader takes whatever is there (64 KiB reads), so the sends set
// the pace. The best of `runs` runs, in messages per second.
double FloorRate(int messages, int runs);

}  // namespace bench
