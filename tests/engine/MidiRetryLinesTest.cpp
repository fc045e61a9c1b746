// MidiRetryLinesTest.cpp
// What a cable that keeps trying writes about its failed tries, over a clock of the test's own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <cstdio>

#include "engine/MidiRetryLines.h"

// ---------------------------------------------------------------------------------------------
// declarations
// ---------------------------------------------------------------------------------------------

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One failed try: when, with what failure, and the wait before the next.
struct Try {
  // Offset from the start of the case, not from the previous try.
  std::chrono::seconds at;
  const char* failure;
  std::string clock;   // the wall clock as the page shows it
  // In these cases it shows up only in the text of the summary: 5000ms becomes "5 s" and 500ms
  // becomes "0.5 s".
  std::chrono::milliseconds wait = 5000ms;
  // Makes the test report a success just before this failure, which ends the run.
  bool succeededBefore = false;   // a try that worked came between this one and the last
};

struct RunCase {
  const char* what;
  std::vector<Try> tries;
  // Tries that the lines keep quiet about leave no entry, so the list is usually shorter than
  // tries.
  std::vector<std::string> written;   // the failure itself ("IN FULL: ...") or the summary line
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// implementation
// ---------------------------------------------------------------------------------------------

namespace {

const char* kRefused = "Cannot connect to port 5004 on synth (10.0.0.2)";
const char* kUnresolved = "Cannot resolve hostname synth";

// A try every 5 s from 10:42:00 on, with the given failure.
std::vector<Try> Every5s(int count, const char* failure, int fromSecond = 0) {
  std::vector<Try> tries;
  for (int i = 0; i < count; ++i) {
    // The first try falls on fromSecond itself, so count tries span 5 * (count - 1) seconds: 13
    // tries end at second 60.
    const int second = fromSecond + 5 * i;
    char clock[8];
    // Whole minutes are added to 10:42 by integer division, so second 55 still reads 10:42 and
    // second 60 reads 10:43.
    std::snprintf(clock, sizeof clock, "10:%02d", 42 + second / 60);
    tries.push_back({std::chrono::seconds(second), failure, clock});
  }
  return tries;
}

// Joins the lists without shifting any times. The second list has to be built with a later start,
// such as second 15 after three tries at 0, 5 and 10.
std::vector<Try> Then(std::vector<Try> a, const std::vector<Try>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const std::string kFull = "IN FULL: ";

// Twelve tries end at 55 s, within the minute, and only the first is written. The 13th falls at 60
// s and brings the first summary; the next ones come at 120 s with try 25 and at 180 s with try
// 37. The count covers the whole run, quiet tries included, and the time shown remains that of the
// first failure.
std::vector<RunCase> Cases() {
  std::vector<Try> afterSuccess = Every5s(2, kRefused, 20);
  // The failures before it are at 0 and 5 s and this one at 20 s, well inside the minute. Only the
  // success in between explains why the same text is written in full again.
  afterSuccess[0].succeededBefore = true;
  // The second try comes 61 s after the first, so it is summed up at once with a count of 2, and
  // with 10:42, the start of the run, rather than its own 10:43.
  std::vector<Try> halfSecond = {{0s, kRefused, "10:42", 500ms}, {61s, kRefused, "10:43", 500ms}};
  return {
      {"one failure is written in full", Every5s(1, kRefused), {kFull + kRefused}},
      {"the same failure within a minute is written once", Every5s(12, kRefused), {kFull + kRefused}},
      {"a minute on, one line with the count and the time the run began",
       Every5s(13, kRefused),
       {kFull + kRefused, "Still cannot connect to synth:5004 (13 tries since 10:42); trying again in 5 s"}},
      {"then at most one line a minute",
       Every5s(37, kRefused),
       {kFull + kRefused, "Still cannot connect to synth:5004 (13 tries since 10:42); trying again in 5 s",
        "Still cannot connect to synth:5004 (25 tries since 10:42); trying again in 5 s",
        "Still cannot connect to synth:5004 (37 tries since 10:42); trying again in 5 s"}},
      {"a different failure starts a new run, written in full",
       Then(Every5s(3, kRefused), Every5s(2, kUnresolved, 15)), {kFull + kRefused, kFull + kUnresolved}},
      {"the old failure back again is a new run too",
       Then(Then(Every5s(1, kRefused), Every5s(1, kUnresolved, 5)), Every5s(1, kRefused, 10)),
       {kFull + kRefused, kFull + kUnresolved, kFull + kRefused}},
      {"a try that worked ends the run", Then(Every5s(2, kRefused), afterSuccess),
       {kFull + kRefused, kFull + kRefused}},
      {"a wait under a second is written as it is", halfSecond,
       {kFull + kRefused, "Still cannot connect to synth:5004 (2 tries since 10:42); trying again in 0.5 s"}},
  };
}

TEST(RetryLines, ARunOfTheSameFailureIsWrittenOnceThenAtMostOnceAMinute) {
  for (const RunCase& c : Cases()) {
    SCOPED_TRACE(c.what);
    // One object for each case, since it carries the current run from try to try.
    MidiRetryLines lines;
    const Clock::time_point start{};   // the test's clock: only differences count
    std::vector<std::string> written;
    for (const Try& t : c.tries) {
      // Has to come before Failed, otherwise this failure would still be counted in the old run.
      if (t.succeededBefore) lines.Succeeded();
      // Failed only gives the verdict; the summary text is fetched separately, and only when the
      // verdict asks for it.
      switch (lines.Failed(t.failure, start + t.at, t.clock, "synth:5004", t.wait)) {
        case MidiRetryLines::Verdict::InFull: written.push_back(kFull + t.failure); break;
        case MidiRetryLines::Verdict::Summary: written.push_back(lines.SummaryLine().utf8_string()); break;
        case MidiRetryLines::Verdict::Quiet: break;
      }
    }
    EXPECT_EQ(written, c.written);
  }
}

TEST(RetryLines, OnlyFailuresThatAWaitMayMendAreTriedAgain) {
  struct Case {
    const char* what;
    std::string host;
    int port;
    bool mayHeal;
  };
  const Case cases[] = {
      {"a name that does not resolve yet", "synth.local", 5004, true},
      {"a dotted address", "10.0.0.2", 5004, true},
      {"the local machine", "", 5004, true},
      {"a fully qualified name", "synth.example.org.", 5004, true},
      {"a name with an underscore, as local networks have", "studio_pc", 5004, true},
      {"the lowest port", "synth", 1, true},
      {"the highest port", "synth", 65535, true},
      {"port 0", "synth", 0, false},
      {"a port above 65535", "synth", 65536, false},
      {"a negative port", "synth", -1, false},
      {"a space in the name", "my synth", 5004, false},
      {"a slash in the name", "synth/1", 5004, false},
      {"a port written into the name", "synth:5004", 5004, false},
      {"an empty label", "synth..local", 5004, false},
      {"a label starting with a hyphen", "-synth", 5004, false},
      {"a label of 64 characters", std::string(64, 'a'), 5004, false},
      {"a dotted number that is no address", "300.1.2.3", 5004, false},
      {"a lone dot", ".", 5004, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(RetryMayHeal(c.host, c.port), c.mayHeal);
  }
}

}  // namespace
