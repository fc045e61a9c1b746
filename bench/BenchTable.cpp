// BenchTable.cpp
// Percentiles of latency samples, and the table printed at the end of a run.
#include "BenchTable.h"

#include <cstring>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

// ---------------------------------------------------------------------------------------------
// declarations
// ---------------------------------------------------------------------------------------------
namespace {

// A negative value stands for a figure that was not taken (Row starts its figures at -1) and
// becomes an empty cell, so a real 0 still prints.
std::string Fixed(double value, int decimals) {
  if (value < 0) return "";
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// Latencies from a few microseconds to tens of milliseconds, with three significant digits or so.
std::string Micros(double us) {
  if (us < 0) return "";
  // 42.34 prints as "42.3" and 1234.6 as "1235". The choice is made before rounding, so 99.97
  // prints as "100.0".
  return Fixed(us, us < 100 ? 1 : 0);
}

std::string Rate(double rate, const std::string& unit) {
  if (rate < 0) return "";
  char text[64];
  // The scale is also picked before rounding: 159000 gives "159.0 k", while 999.7 stays in the
  // last branch and prints as "1000".
  if (rate >= 1e6)
    std::snprintf(text, sizeof text, "%.2f M %s", rate / 1e6, unit.c_str());
  else if (rate >= 1e3)
    std::snprintf(text, sizeof text, "%.1f k %s", rate / 1e3, unit.c_str());
  else
    std::snprintf(text, sizeof text, "%.0f %s", rate, unit.c_str());
  return text;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// implementation
// ---------------------------------------------------------------------------------------------
namespace bench {

double Latencies::QuantileUs(double q) const {
  if (ns.empty()) return 0;
  // Works on a copy, since the selection below reorders its input and the samples must keep their
  // order in this const method.
  std::vector<int64_t> sorted(ns);
  // Nearest rank: the smallest sample with at least q of all samples at or below it.
  size_t rank = static_cast<size_t>(q * static_cast<double>(sorted.size()) + 0.999999);
  // Adding just under 1 before the cut rounds up: 150 samples at 0.99 give 148.5, then 149.499999,
  // so rank 149; 4 samples at 0.50 give exactly rank 2. The clamp keeps rank - 1 a valid index, as
  // q = 0 would otherwise give rank 0.
  rank = std::min(std::max<size_t>(rank, 1), sorted.size());
  // Only the element at rank - 1 has to land in its sorted place, which is cheaper than a full
  // sort; the others stay in no particular order.
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<long>(rank - 1), sorted.end());
  return static_cast<double>(sorted[rank - 1]) / 1000.0;
}

double Latencies::MaxUs() const {
  if (ns.empty()) return 0;
  return static_cast<double>(*std::max_element(ns.begin(), ns.end())) / 1000.0;
}

Row LatencyRow(const std::string& name, const Latencies& l, bool lossExcused) {
  Row row;
  row.name = name;
  row.count = std::to_string(l.ns.size());
  std::ostringstream note;
  // A row without a single sample measured nothing: it fails the run rather than print zeros.
  if (l.ns.empty()) {
    note << kFailed << "no samples, " << l.sent << " sent, " << l.lost << " lost";
    // The percentiles keep their -1 here, so the table shows them blank.
    row.note = note.str();
    return row;
  }
  row.p50Us = l.QuantileUs(0.50);
  row.p99Us = l.QuantileUs(0.99);
  row.maxUs = l.MaxUs();
  note << l.lost << " lost";
  if (l.reordered > 0) note << ", " << l.reordered << " reordered";
  row.note = note.str();
  // Has to follow the assignment of the note, because FailOnLoss puts its text in front of what is
  // there.
  if (!lossExcused) FailOnLoss(&row, l.lost);
  return row;
}

void FailOnLoss(Row* row, uint64_t lost) {
  // A row that has already failed keeps its first reason and gets no second prefix.
  if (lost == 0 || Failed(*row)) return;
  row->note = kFailed + std::to_string(lost) + " lost where none may be; " + row->note;
}

// A note shorter than the prefix, or an empty one, compares unequal and counts as not failed.
bool Failed(const Row& row) { return row.note.compare(0, std::strlen(kFailed), kFailed) == 0; }

std::string RateText(double rate, const std::string& unit) { return Rate(rate, unit); }

std::string Ratio(double a, double b) {
  if (a < 0 || b <= 0) return "?";
  return Fixed(a / b, 2) + "x";
}

std::string Serialise(const Row& row) {
  std::ostringstream line;
  // 17 significant digits bring a double back unchanged through strtod.
  line.precision(17);
  line << "ROW\t" << row.name << '\t' << row.count << '\t' << row.p50Us << '\t' << row.p99Us << '\t'
       << row.maxUs << '\t' << row.rate << '\t' << row.rateUnit << '\t' << row.ratio << '\t'
       << row.note;
  return line.str();
}

bool Deserialise(const std::string& line, Row* row) {
  std::vector<std::string> f;
  std::string field;
  std::istringstream in(line);
  while (std::getline(in, field, '\t')) f.push_back(field);
  // Checked before anything is assigned, so a rejected line leaves the caller's row untouched.
  if (f.size() < 10 || f[0] != "ROW") return false;
  row->name = f[1];
  row->count = f[2];
  row->p50Us = std::strtod(f[3].c_str(), nullptr);
  row->p99Us = std::strtod(f[4].c_str(), nullptr);
  row->maxUs = std::strtod(f[5].c_str(), nullptr);
  row->rate = std::strtod(f[6].c_str(), nullptr);
  row->rateUnit = f[7];
  row->ratio = f[8];
  row->note = f[9];
  return true;
}

void PrintTable(const std::vector<Row>& rows) {
  const char* head[] = {"row", "messages", "p50 us", "p99 us", "max us", "rate", "ratio", "notes"};
  std::vector<std::vector<std::string>> cells;
  for (const Row& r : rows)
    cells.push_back({r.name, r.count, Micros(r.p50Us), Micros(r.p99Us), Micros(r.maxUs),
                     Rate(r.rate, r.rateUnit), r.ratio, r.note});
  size_t width[8];
  for (int c = 0; c < 8; ++c) {
    // Starting from the heading keeps the columns aligned even without rows.
    width[c] = std::string(head[c]).size();
    for (const auto& line : cells) width[c] = std::max(width[c], line[c].size());
  }
  auto print = [&](const std::vector<std::string>& line) {
    std::printf("|");
    for (int c = 0; c < 8; ++c) {
      // Names and notes read from the left, figures from the right.
      const bool left = c == 0 || c == 7;
      std::printf(left ? " %-*s |" : " %*s |", static_cast<int>(width[c]), line[c].c_str());
    }
    std::printf("\n");
  };
  print(std::vector<std::string>(head, head + 8));
  std::printf("|");
  // Width + 1 dashes and the closing character cover the cell and its two blanks; the colon marks
  // a right-aligned column in Markdown.
  for (int c = 0; c < 8; ++c)
    std::printf("%s%s|", std::string(width[c] + 1, '-').c_str(), (c == 0 || c == 7) ? "-" : ":");
  std::printf("\n");
  for (const auto& line : cells) print(line);
  std::fflush(stdout);
}

}  // namespace bench
