// BenchMain.cpp
// The benchmark program: measures the floors and the cable rows in one run and prints one table.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <wx/init.h>

#include "BenchMidiLayer.h"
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
  int runs = 5;                // throughput runs; the best counts
  int cables = 64;
  int senders = 1;             // MIDI delivery threads in the scale rows; 0: one per cable
  double scaleSeconds = 10;
  double idleSeconds = 10;
  double floodSeconds = 5;
  int timingNotes = 600;       // per cycle size in the timing rows, one every second cycle
  std::string only;            // comma-separated groups to run; empty: all
  bool Runs(const char* group) const {
    return only.empty() || ("," + only + ",").find("," + std::string(group) + ",") != std::string::npos;
  }
};

Options ParseOptions(int argc, char** argv);
void Progress(const char* what);
// Runs the JACK program and adds its rows; false when it failed.
bool RunJackRows(int messages, std::vector<bench::Row>* rows);
// Runs a program that prints rows and adds them; false when it failed.
bool RunRowsOf(const std::string& command, std::vector<bench::Row>* rows);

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
    else if (a == "--flood-seconds") o.floodSeconds = std::max(value(), 1.0);
    else if (a == "--timing-notes") o.timingNotes = std::max(static_cast<int>(value()), 20);
    else if (a == "--only" && i + 1 < argc) o.only = argv[++i];
    else {
      std::fprintf(stderr,
                   "usage: %s [--messages N] [--rate-messages N] [--runs N] [--cables N]\n"
                   "          [--senders N] [--scale-seconds S] [--idle-seconds S] [--flood-seconds S]\n"
                   "          [--timing-notes N]\n"
                   "          [--only floors,engine,rtp,jack,timing,rate,sysex,flood,window,scale,scale-floors]\n",
                   argv[0]);
      std::exit(2);
    }
  }
  return o;
}

void Progress(const char* what) { std::fprintf(stderr, "measuring %s...\n", what); }

bool RunJackRows(int messages, std::vector<bench::Row>* rows) {
  return RunRowsOf("'" + std::string(WIRROW_BENCH_JACK) + "' --messages " + std::to_string(messages), rows);
}

bool RunRowsOf(const std::string& command, std::vector<bench::Row>* rows) {
  FILE* child = popen(command.c_str(), "r");
  if (!child) return false;
  char line[4096];
  while (std::fgets(line, sizeof line, child)) {
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    bench::Row row;
    if (bench::Deserialise(text, &row))
      rows->push_back(row);
    else
      std::fprintf(stderr, "%s\n", text.c_str());
  }
  return pclose(child) == 0;
}

// The one-minute load average: other work on the machine shows in every row.
std::string LoadAverage() {
  std::ifstream file("/proc/loadavg");
  std::string one;
  file >> one;
  return one.empty() ? "?" : one;
}

// The scale floor's row: bare TCP pairs on the scale rows' schedule, in one process or two.
bench::Row ScaleFloorRow(const Options& o, double seconds, bool twoProcesses) {
  Progress(twoProcesses ? "scale floor: bare TCP pairs in two processes" : "scale floor: bare TCP pairs");
  const bench::ScaleFloorResult floor = bench::ScaleFloor(o.cables, o.senders, 1000, seconds, twoProcesses);
  bench::Row bare = bench::LatencyRow(std::to_string(o.cables) + " bare TCP pairs, " +
                                          (twoProcesses ? "two processes, " : "") + "same schedule",
                                      floor.latency);
  if (!floor.failure.empty()) bare.note = std::string(bench::kFailed) + "not measured: " + floor.failure;
  bare.ratio = "1.00x";
  return bare;
}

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
  // The cables of this program play on the stand-in layer, never on a MIDI system.
  UseMidiLayer(benchmidi::MakeLayer());
  std::vector<Row> rows;
  int status = 0;
  const std::string loadBefore = LoadAverage();

  Row a, b;
  // Floor (a), the former floor (a) and the cable's latency take turns, block by block, so that
  // all three meet the same load on the machine.
  if (o.Runs("floors") || o.Runs("engine")) {
    Progress("floor (a), the former floor (a) and the engine's latency, in turns");
    const int blocks = 10;
    const int warmUp = 1000;
    // One connection for the whole row, warmed as the cable is: the same untimed notes first.
    CablePathFloor floor;
    LatencyFloor former;
    const bool floorOpen = floor.Open();
    const bool formerOpen = former.Open();
    if (floorOpen) floor.Run(warmUp, false);
    if (formerOpen) former.Run(warmUp, false);
    const int perBlock = (o.messages + blocks - 1) / blocks;
    auto floorBlock = [&](int) {
      if (floorOpen) floor.Run(perBlock, true);
      if (formerOpen) former.Run(perBlock, true);
    };
    Latencies engine;
    if (o.Runs("engine"))
      engine = EngineLatency(o.messages, warmUp, blocks, floorBlock);
    else
      for (int block = 0; block < blocks; ++block) floorBlock(block);
    a = LatencyRow("floor (a) TCP, the cable's threads and wakes", floor.Result());
    a.ratio = "1.00x";
    Row aFormer = LatencyRow("former floor (a), 2 threads, poll + 1 read", former.Result());
    aFormer.ratio = Ratio(aFormer.p50Us, a.p50Us) + " / " + Ratio(aFormer.p99Us, a.p99Us) + " (a)";
    aFormer.note += "; a reference, no floor";
    rows.insert(rows.begin(), aFormer);
    rows.insert(rows.begin(), a);
    if (o.Runs("engine")) {
      Row e = LatencyRow("engine: callback -> TCP -> output", engine);
      e.ratio = Ratio(e.p50Us, a.p50Us) + " / " + Ratio(e.p99Us, a.p99Us) + " (a)";
      if (!Failed(a) && !Failed(e)) {
        // The cable's cost over a bare connection: within 1.1x of floor (a) at p50 and p99.
        const bool kept = e.p50Us <= 1.1 * a.p50Us && e.p99Us <= 1.1 * a.p99Us;
        e.note += std::string("; within 1.1x of (a) at p50 and p99: ") + (kept ? "met" : "NOT MET");
      }
      if (!Failed(aFormer))
        e.note += "; vs the former floor " + Ratio(e.p50Us, aFormer.p50Us) + " / " +
                  Ratio(e.p99Us, aFormer.p99Us);
      rows.push_back(e);
      if (engine.ns.empty()) status = 1;
    }
  }

  // The same path with the cable's two ends speaking RTP-MIDI: a session over loopback UDP, a
  // packet per message with its recovery journal.
  if (o.Runs("rtp")) {
    Progress("the engine's latency over RTP-MIDI");
    const Latencies rtp = EngineLatency(o.messages, 1000, 1, nullptr, true);
    Row r = LatencyRow("engine: callback -> RTP-MIDI -> output", rtp);
    const auto tcp = std::find_if(rows.begin(), rows.end(), [](const Row& row) {
      return row.name == "engine: callback -> TCP -> output";
    });
    if (tcp != rows.end() && !Failed(*tcp) && !Failed(r))
      r.ratio = Ratio(r.p50Us, tcp->p50Us) + " / " + Ratio(r.p99Us, tcp->p99Us) + " TCP";
    rows.push_back(r);
    if (rtp.ns.empty()) status = 1;
  }

  if (o.Runs("jack")) {
    Progress("the JACK rows");
    if (!RunJackRows(std::min(o.messages, 10000), &rows)) status = 1;
  }

  // Notes at random frames of the cycle through a direct connection, a QmidiNet pair and a Wirrow
  // pair side by side: on the JACK server of the JACK rows, then on the one of the scale rows
  // (another cycle size) when the runner names one.
  if (o.Runs("timing")) {
    Progress("timing: notes at random frames, direct, QmidiNet pair and Wirrow pair");
    const std::string notes = " --notes " + std::to_string(o.timingNotes);
    if (!RunRowsOf("'" + std::string(WIRROW_BENCH_TIMING) + "'" + notes, &rows)) status = 1;
    const char* server = std::getenv("WIRROW_BENCH_SCALE_SERVER");
    if (server && *server &&
        !RunRowsOf("JACK_DEFAULT_SERVER='" + std::string(server) + "' '" + WIRROW_BENCH_TIMING + "'" + notes, &rows))
      status = 1;
  }

  // Floor (b) and the cable's throughput take turns, run by run, so that both meet the same load
  // on the machine; the best run of each counts.
  if (o.Runs("floors") || o.Runs("rate")) {
    Progress("floor (b) and the engine's throughput, in turns");
    b.name = "floor (b) TCP, 1 or 64 KiB sends";
    b.count = std::to_string(o.rateMessages);
    b.rate = 0;
    b.rateUnit = "msg/s";
    b.ratio = "1.00x";
    std::vector<FloorRates> floorRuns;
    FloorRates floorBest;
    auto floorRun = [&] {
      floorRuns.push_back(FloorRate(o.rateMessages, 1));
      floorBest.perMessage = std::max(floorBest.perMessage, floorRuns.back().perMessage);
      floorBest.joined = std::max(floorBest.joined, floorRuns.back().joined);
    };
    RateResult rate;
    if (o.Runs("rate"))
      rate = EngineRate(o.rateMessages, o.runs, floorRun);
    else
      for (int run = 0; run < o.runs; ++run) floorRun();
    auto rateText = [](double perSecond) {
      return perSecond > 0 ? RateText(perSecond, "msg/s") : std::string("failed");
    };
    b.rate = std::max(floorBest.Best(), 0.0);
    b.note = "best of " + std::to_string(o.runs) + ": 1 send/message " + rateText(floorBest.perMessage) +
             ", 64 KiB sends " + rateText(floorBest.joined);
    // A floor that never ran measures nothing: the row fails rather than print 0 msg/s, and so
    // does one of its two ways that never ran (the other's rate stays, to be read with care).
    if (floorBest.Best() <= 0) {
      b.rate = 0;
      b.ratio = "";
      b.note = kFailed + std::string("every run of the floor failed");
      status = 1;
    } else if (floorBest.perMessage <= 0 || floorBest.joined <= 0) {
      b.note = kFailed + std::string("every run of one way failed; ") + b.note;
      status = 1;
    }
    // Floor (b) goes under the rows of floor (a).
    rows.insert(rows.begin() + (o.Runs("floors") || o.Runs("engine") ? 2 : 0), b);
    if (o.Runs("rate")) {
      Row r;
      r.name = "engine throughput, notes";
      r.count = std::to_string(o.rateMessages);
      r.rate = rate.perSecond;
      r.rateUnit = "msg/s";
      r.ratio = Ratio(rate.perSecond, b.rate) + " (b)";
      // Each run against the floor's run just before it: the machine's load moves both alike.
      auto median = [&](bool perMessage) {
        std::vector<double> pairs;
        for (size_t k = 0; k < rate.runs.size() && k < floorRuns.size(); ++k) {
          const double floorRate = perMessage ? floorRuns[k].perMessage : floorRuns[k].Best();
          if (floorRate > 0) pairs.push_back(rate.runs[k] / floorRate);
        }
        std::sort(pairs.begin(), pairs.end());
        return pairs.empty() ? std::string("?") : Ratio(pairs[pairs.size() / 2], 1);
      };
      // The cable is handed one message per MIDI callback and cannot join messages that have not
      // come yet: the sub-floor it can be held against is one send per message.
      r.note = std::to_string(rate.lost) + " lost, " + std::to_string(rate.reordered) +
               " reordered; best of " + std::to_string(o.runs) + ", run by run " + median(false) +
               " (median) against (b), i.e. its 64 KiB sends, which a sender handed one message a"
               " callback cannot join; against 1 send/message " +
               (floorBest.perMessage > 0 ? Ratio(rate.perSecond, floorBest.perMessage) : std::string("?")) +
               ", run by run " + median(true) + " (median)";
      if (rate.perSecond <= 0) r.note = kFailed + r.note;
      FailOnLoss(&r, rate.lost);
      rows.push_back(r);
    }
  }

  if (o.Runs("sysex")) {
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
               " altered, best of " + std::to_string(o.runs) + "; lines to the page, " +
               std::to_string(sysex.heldBack) + " hold-backs";
      if (sysex.perSecond <= 0) s.note = kFailed + s.note;
      FailOnLoss(&s, sysex.lost);
      rows.push_back(s);
    }
  }

  if (o.Runs("flood")) {
    Progress("a forwarding end whose peer floods it");
    const FloodResult flood = ForwardUnderFlood(o.floodSeconds, 1000);
    Row f;
    f.name = "forwarding end, peer floods it";
    f.count = std::to_string(flood.notes);
    f.rate = flood.floodMBs * 1e6;
    f.rateUnit = "B/s";
    f.ratio = Percent(flood.cableCpu) + " of a core";
    f.note = "cable thread CPU over the run; 1000 notes/s: " + std::to_string(flood.arrived) + " read, " +
             std::to_string(flood.outOfOrder) + " out of order";
    if (!flood.failure.empty() || flood.cableCpu < 0) f.note = kFailed + flood.failure;
    else if (flood.arrived != flood.notes || flood.outOfOrder > 0) f.note = kFailed + f.note;
    rows.push_back(f);
  }

  if (o.Runs("window")) {
    // A real window: needs a display (Xvfb in the runner).
    Progress("the window's event loop under a flood of small system-exclusive messages");
    const char* display = std::getenv("DISPLAY");
    if (display && *display) {
      if (!RunRowsOf("'" + std::string(WIRROW_BENCH_WINDOW) + "' --seconds 5", &rows)) status = 1;
    } else {
      Row w;
      w.name = "window under 1 MB/s of 32 B sysex";
      w.note = std::string(kFailed) + "not measured: no display (DISPLAY)";
      rows.push_back(w);
    }
  }

  if (o.Runs("scale")) {
    Progress("scale");
    const ScaleResult scale = EngineScale(o.cables, o.senders, 1000, o.scaleSeconds, o.idleSeconds);
    const std::string cables = std::to_string(o.cables);
    if (!scale.failure.empty()) {
      std::fprintf(stderr, "scale: %s\n", scale.failure.c_str());
      Row failed;
      failed.name = cables + " busy cables";
      failed.note = std::string(kFailed) + "not measured: " + scale.failure;
      rows.push_back(failed);
      status = 1;
    } else {
      Row busy = LatencyRow(cables + " busy cables, 1000 notes/s each", scale.latency);
      busy.note += ", CPU fwd " + Percent(scale.forwardCpu) + " recv " + Percent(scale.receiveCpu) +
                   ", " + std::to_string(static_cast<long>(scale.rssPerCableKiB + 0.5)) +
                   " KiB/cable";
      // The same schedule over bare TCP pairs in this process: the floor under the busy row.
      const Row bare = ScaleFloorRow(o, o.scaleSeconds, false);
      busy.ratio = Ratio(busy.p99Us, 1000) + " of 1 ms";
      if (!Failed(bare))
        busy.note += "; vs bare pairs " + Ratio(busy.p50Us, bare.p50Us) + " / " + Ratio(busy.p99Us, bare.p99Us);
      rows.push_back(bare);
      rows.push_back(busy);
      Row idle;
      idle.name = cables + " idle cables";
      idle.note = "CPU " + Percent(scale.idleCpu) + " of a core";
      rows.push_back(idle);
    }
    // The same cables in two processes of the program, between JACK ports; on a JACK server of
    // their own when the runner names one.
    Progress("scale across two processes of the program");
    const char* server = std::getenv("WIRROW_BENCH_SCALE_SERVER");
    std::string command;
    if (server && *server) command = "JACK_DEFAULT_SERVER='" + std::string(server) + "' ";
    command += "'" + std::string(WIRROW_BENCH_COPIES) + "' --program '" + WIRROW_PROGRAM + "'";
    command += " --cables " + std::to_string(o.cables);
    const double copiesSeconds = std::min(o.scaleSeconds, 15.0);
    command += " --seconds " + std::to_string(copiesSeconds);
    command += " --idle-seconds " + std::to_string(o.idleSeconds);
    if (!RunRowsOf(command, &rows)) status = 1;
    // The same schedule over bare TCP pairs, the senders in a second process.
    const Row bare2 = ScaleFloorRow(o, copiesSeconds, true);
    // Under the busy row of the two processes, which it is the floor of.
    auto busy2 = std::find_if(rows.begin(), rows.end(), [&](const Row& row) {
      return row.name == cables + " busy cables, two processes";
    });
    if (busy2 != rows.end()) {
      if (!Failed(bare2) && !Failed(*busy2))
        busy2->note += "; vs bare pairs in two processes " + Ratio(busy2->p50Us, bare2.p50Us) + " / " +
                       Ratio(busy2->p99Us, bare2.p99Us);
      rows.insert(busy2, bare2);
    } else {
      rows.push_back(bare2);
    }
  }

  // The scale floors alone, without the cables they are floors of: a quick look at them.
  if (!o.Runs("scale") && o.Runs("scale-floors")) {
    rows.push_back(ScaleFloorRow(o, o.scaleSeconds, false));
    rows.push_back(ScaleFloorRow(o, std::min(o.scaleSeconds, 15.0), true));
  }

  for (const Row& row : rows)
    if (Failed(row)) status = 1;
  PrintTable(rows);
  std::printf("\n%u cores; load average %s at the start, %s at the end.\n",
              std::thread::hardware_concurrency(), loadBefore.c_str(), LoadAverage().c_str());
  return status;
}
