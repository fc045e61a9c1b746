// BenchTable.h
// Benchmark results: latency samples with their percentiles, and the table every row ends up in.
#pragma once
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

// Any thread. Nanoseconds on the one clock that every row is timed with.
inline int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// One-way latencies in nanoseconds, and how many messages were sent and came out.
struct Latencies {
  std::vector<int64_t> ns;
  uint64_t sent = 0;
  uint64_t lost = 0;        // sent but never seen at the output
  uint64_t reordered = 0;   // seen out of order

  // The q-quantile (0..1) in microseconds; 0 without samples.
  double QuantileUs(double q) const;
  double MaxUs() const;
};

// One line of the table. Latency rows fill p50/p99/max; rate rows fill rate. A ratio compares a
// row with another row of the same run (its floor or its bare relay).
struct Row {
  std::string name;
  std::string count;        // how many messages the row is taken over
  double p50Us = -1, p99Us = -1, maxUs = -1;
  double rate = -1;         // per second
  std::string rateUnit;     // "msg/s", "MB/s"
  std::string ratio;        // "1.31x / 1.80x floor (a)"
  std::string note;         // lost, reordered, CPU, memory, xruns
};

// A latency row; one without samples is a failed row (its note starts with kFailed), and so is one
// that lost a message where none may be lost (`lossExcused` false: every row but the JACK rows in a
// run where JACK missed cycles).
Row LatencyRow(const std::string& name, const Latencies& l, bool lossExcused = false);
// A row that promises no loss and lost `lost` messages fails: its note then starts with kFailed.
void FailOnLoss(Row* row, uint64_t lost);

// The start of the note of a row that measured nothing; any such row fails the run.
constexpr const char* kFailed = "FAILED: ";
bool Failed(const Row& row);

// A row as one tab-separated line and back: the JACK program hands its rows to the main one so.
std::string Serialise(const Row& row);
bool Deserialise(const std::string& line, Row* row);

// Prints the table on stdout.
void PrintTable(const std::vector<Row>& rows);

// "159.0 k msg/s", as the table's rate column prints it; empty for a negative rate.
std::string RateText(double rate, const std::string& unit);

// "1.31x": a / b with two decimals.
std::string Ratio(double a, double b);

}  // namespace bench
