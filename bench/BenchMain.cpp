// BenchMain.cpp
// The benchmark program: measures the floors and the cable rows in one run and prints one table.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <wx/init.h>

#include "BenchTable.h"
#include "EngineBench.h"
#include "TcpFloor.h"

// ---------------------------------------------------------------------------------------------
// declarations
// ---------------------------------------------------------------------------------------------
namespace {

struct Options {
  int messages = 20000;        // per latency row
  int rateMessages = 500000;   // per throughput run
  int runs = 3;                // throughput runs; the best counts
  int cables = 64;
  int senders = 0;             // MIDI delivery threads in the scale rows; 0: one per cable
  double scaleSeconds = 10;
  double idleSeconds = 10;
};

Options ParseOptions(int argc, char** argv);
void Progress(const char* what);

}  // namespace

// ---------------------------------------------------------------------------------------------
// implementation
// ---------------------------------------------------------------------------------------------
namespace {

Options ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() { return i + 1 < argc ? std::atof(argv[++i]) : 0.0; };
    if (a == "--messages") o.messages = std::max(static_cast<int>(value()), 1);
    else if (a == "--rate-messages") o.rateMessages = std::max(static_cast<int>(value()), 1);
    else if (a == "--runs") o.runs = std::max(static_cast<int>(value()), 1);
    else if (a == "--cables") o.cables = std::max(static_cast<int>(value()), 1);
    else if (a == "--senders") o.senders = std::max(static_cast<int>(value()), 0);
    else if (a == "--scale-seconds") o.scaleSeconds = std::max(value(), 1.0);
    else if (a == "--idle-seconds") o.idleSeconds = std::max(value(), 1.0);
    else {
      std::fprintf(stderr,
                   "usage: %s [--messages N] [--rate-messages N] [--runs N] [--cables N]\n"
                   "          [--senders N] [--scale-seconds S] [--idle-seconds S]\n",
                   argv[0]);
      std::exit(2);
    }
  }
  return o;
}

void Progress(const char* what) { std::fprintf(stderr, "measuring %s...\n", what); }

std::string Percent(double share) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f%%", share * 100);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace bench;
  const Options o = ParseOptions(argc, argv);
  wxInitializer wx;
  if (!wx.IsOk()) {
    std::fprintf(stderr, "the wx base library did not start\n");
    return 2;
  }
  std::vector<Row> rows;
  int status = 0;

  Progress("floor (a), loopback TCP latency");
  const Latencies floorA = FloorLatency(o.messages, 1000);
  Row a = LatencyRow("floor (a) TCP, poll + 1 byte/read", floorA);
  a.ratio = "1.00x";
  rows.push_back(a);

  Progress("floor (b), loopback TCP send rate");
  const double floorB = FloorRate(o.rateMessages, o.runs);
  Row b;
  b.name = "floor (b) TCP, 1 send/message";
  b.count = std::to_string(o.rateMessages);
  b.rate = floorB;
  b.rateUnit = "msg/s";
  b.ratio = "1.00x";
  b.note = "best of " + std::to_string(o.runs);
  rows.push_back(b);

  Progress("engine latency");
  const Latencies engine = EngineLatency(o.messages, 1000);
  Row e = LatencyRow("engine: callback -> TCP -> output", engine);
  e.ratio = Ratio(e.p50Us, a.p50Us) + " / " + Ratio(e.p99Us, a.p99Us) + " (a)";
  rows.push_back(e);
  if (engine.ns.empty()) status = 1;

  Progress("engine throughput");
  const RateResult rate = EngineRate(o.rateMessages, o.runs);
  Row r;
  r.name = "engine throughput, notes";
  r.count = std::to_string(o.rateMessages);
  r.rate = rate.perSecond;
  r.rateUnit = "msg/s";
  r.ratio = Ratio(rate.perSecond, floorB) + " (b)";
  r.note = std::to_string(rate.lost) + " lost, " + std::to_string(rate.reordered) +
           " reordered, best of " + std::to_string(o.runs);
  rows.push_back(r);

  for (size_t size : {size_t(1024), size_t(16384)}) {
    Progress(size == 1024 ? "system-exclusive 1 KiB" : "system-exclusive 16 KiB");
    const int count = size == 1024 ? 4000 : 500;
    const RateResult sysex = SysexRate(size, count, o.runs);
    Row s;
    s.name = std::string("engine sysex, ") + (size == 1024 ? "1024 B" : "16 KiB") + " messages";
    s.count = std::to_string(count);
    s.rate = sysex.perSecond;
    s.rateUnit = "B/s";
    s.note = std::to_string(sysex.lost) + " lost, " + std::to_string(sysex.reordered) +
             " altered, best of " + std::to_string(o.runs);
    rows.push_back(s);
  }

  Progress("scale");
  const ScaleResult scale = EngineScale(o.cables, o.senders, 1000, o.scaleSeconds, o.idleSeconds);
  if (!scale.failure.empty()) {
    std::fprintf(stderr, "scale: %s\n", scale.failure.c_str());
    status = 1;
  } else {
    const std::string cables = std::to_string(scale.cables);
    Row busy = LatencyRow(cables + " busy cables, 1000 notes/s each", scale.latency);
    busy.note += ", CPU fwd " + Percent(scale.forwardCpu) + " recv " + Percent(scale.receiveCpu) +
                 ", " + std::to_string(static_cast<long>(scale.rssPerCableKiB + 0.5)) + " KiB/cable";
    busy.ratio = Ratio(busy.p99Us, 1000) + " of 1 ms";
    rows.push_back(busy);
    Row idle;
    idle.name = cables + " idle cables";
    idle.note = "CPU " + Percent(scale.idleCpu) + " of a core";
    rows.push_back(idle);
  }

  PrintTable(rows);
  return status;
}
