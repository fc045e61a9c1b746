// EngineBench.h
// Rows measured through real cables of the engine: a forwarding end (server) and a receiving end
// (client) joined over loopback TCP, between ports of the benchmark's stand-in MIDI layer. Every
// row is timed from the moment the layer hands a message to the forwarding end's callback to the
// moment the receiving end hands it to its output port.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "BenchTable.h"

namespace bench {

// One-way latency of a note through one cable, one message at a time, after `warmUp` untimed
// notes. The timed notes go in `blocks` blocks, and `beforeEachBlock` runs before each (with the
// block's number): the floor's own blocks go in between, so that both meet the same load on the
// machine.
// With `rtp`, the cable's two ends speak RTP-MIDI over loopback UDP instead of TCP.
Latencies EngineLatency(int messages, int warmUp, int blocks,
                        const std::function<void(int)>& beforeEachBlock, bool rtp = false);

// What a rate row reached: messages (or bytes) per second, and what did not come out right.
struct RateResult {
  double perSecond = -1;
  uint64_t messages = 0;
  uint64_t lost = 0;
  uint64_t reordered = 0;   // or, for system-exclusive rows, messages that came out altered
  std::vector<double> runs; // each run's rate, in order
  uint64_t heldBack = 0;    // times the receiving end waited for its page's window
};

// Short messages through one cable, handed over back to back; the best of `runs`.
// `beforeEachRun` runs before each run (the floor's own runs go in between, so that both see the
// same load on the machine).
RateResult EngineRate(int messages, int runs, const std::function<void()>& beforeEachRun);

// System-exclusive messages of `size` bytes (0xF0, data, 0xF7) through one cable; bytes per
// second, the best of `runs`. The receiving end writes each message's line to its page, which
// queues it as the program's page does (see BenchPage).
RateResult SysexRate(size_t size, int messages, int runs);

// Many cables at once, each carrying `notesPerSecond` notes for `seconds`, then idle. The notes
// are handed over by `senderThreads` MIDI delivery threads (0: one per cable).
struct ScaleResult {
  int cables = 0;
  Latencies latency;          // every note of every cable
  double forwardCpu = -1;     // share of one core, busy: forwarding ends and their MIDI delivery
  double receiveCpu = -1;     // share of one core, busy: receiving ends
  double idleCpu = -1;        // share of one core, the whole process with every cable idle
  double rssPerCableKiB = -1; // resident memory per cable (both ends)
  std::string failure;        // set when the cables could not all be connected
};
ScaleResult EngineScale(int cables, int senderThreads, int notesPerSecond, double seconds,
                        double idleSeconds);

// A forwarding end (server) whose peer reads the notes and sends all the while as fast as the
// connection takes it, which a receiving end never does. Notes go at `notesPerSecond` for
// `seconds`.
struct FloodResult {
  double cableCpu = -1;      // share of one core: the forwarding end's cable thread over the run
  double floodMBs = -1;      // what the peer sent, MB/s
  uint64_t notes = 0;        // handed to the forwarding end
  uint64_t arrived = 0;      // read by the peer
  uint64_t outOfOrder = 0;   // read out of order or not as sent
  std::string failure;
};
FloodResult ForwardUnderFlood(double seconds, int notesPerSecond);

}  // namespace bench
