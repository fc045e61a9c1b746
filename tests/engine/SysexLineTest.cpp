// SysexLineTest.cpp
// The line a receiving end shows for a system-exclusive message.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "engine/SysexLine.h"

using namespace std::chrono_literals;

namespace {

using Bytes = std::vector<unsigned char>;

// `size` bytes: F0, then 1, 2, 3 ... counting round below 0x80, then F7.
Bytes Message(size_t size) {
  Bytes bytes(size);
  bytes.front() = 0xF0;
  for (size_t i = 1; i + 1 < size; ++i) bytes[i] = static_cast<unsigned char>(i % 0x80);
  bytes.back() = 0xF7;
  return bytes;
}

// The numbers 1 to n, each followed by a blank.
std::string Counting(int n) {
  std::string text;
  for (int i = 1; i <= n; ++i) text += std::to_string(i) + " ";
  return text;
}

}  // namespace

TEST(SysexLine, ShowsEachByteAsASignedNumberAndShortensOnlyLongMessages) {
  Bytes cut = Message(5000);
  cut.back() = 0x33;   // a message whose end byte never came: the last byte tells
  const struct Case {
    const char* what;
    Bytes bytes;
    std::string expect;
  } kCases[] = {
      {"an identity request, whole", {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7}, "-16 126 127 6 1 -9 "},
      {"bytes above 0x7F show as negative numbers", {0xF0, 0x80, 0xFF, 0xF7}, "-16 -128 -1 -9 "},
      {"nothing gathered shows nothing", {}, ""},
      {"a message of the largest whole size is whole", Message(1024),
       "-16 " + Counting(127) + "0 " + Counting(127) + "0 " + Counting(127) + "0 " + Counting(127) + "0 " +
           Counting(127) + "0 " + Counting(127) + "0 " + Counting(127) + "0 " + Counting(126) + "-9 "},
      {"one byte more shows the first bytes, the length and the last byte", Message(1025),
       "-16 " + Counting(31) + "... (1025 bytes) ... -9 "},
      {"a long message is as short as any other long one", Message(65536),
       "-16 " + Counting(31) + "... (65536 bytes) ... -9 "},
      {"a long message without its end byte shows the byte it stopped at", cut,
       "-16 " + Counting(31) + "... (5000 bytes) ... 51 "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(SysexLine(c.bytes), c.expect);
  }
}

// A cable's lines over time: each step is a message at a time (ms from the start), a poll pass or
// a stop; the lines are the ones written, a summary as "+N".
TEST(SysexLineLimit, TenLinesASecondTheRestSummedWhenTheSecondEndsOrTheCableStops) {
  const auto Burst = [](int ms, int n) { return std::vector<int>(static_cast<size_t>(n), ms); };
  const auto Join = [](std::initializer_list<std::vector<int>> parts) {
    std::vector<int> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  const auto Lines = [](int n) { return std::string(static_cast<size_t>(n), 'L'); };
  const struct Case {
    const char* what;
    std::vector<int> steps;   // >= 0: a message at that many ms; -1: stop; <= -2: a pass at -2-ms
    std::string lines;        // 'L' a message's line, "+N" a summary
  } kCases[] = {
      {"ten in a second are all written", Burst(0, 10), Lines(10)},
      {"the eleventh on is counted and summed at the first message after the second",
       Join({Burst(0, 25), Burst(1000, 1)}), Lines(10) + "+15" + "L"},
      {"or at a pass once the second has ended, not before", Join({Burst(0, 12), {-2 - 999, -2 - 1000}}),
       Lines(10) + "+2"},
      {"or when the cable stops", Join({Burst(0, 11), {-1}}), Lines(10) + "+1"},
      {"a second starts with the first line after the last one ended",
       Join({Burst(0, 10), Burst(900, 1), Burst(1500, 10), Burst(1999, 1), Burst(2499, 1), {-1}}),
       Lines(10) + "+1" + Lines(10) + "+2"},
      {"a stop with nothing held back writes nothing", Join({Burst(0, 3), {-1}, {-1}}), Lines(3)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    SysexLineLimit limit;
    const SysexLineLimit::Clock::time_point start{1h};
    std::string lines;
    const auto Sum = [&lines](uint64_t n) {
      if (n > 0) lines += "+" + std::to_string(n);
    };
    for (int step : c.steps) {
      if (step == -1) {
        Sum(limit.Summary());
      } else if (step <= -2) {
        Sum(limit.Summary(start + std::chrono::milliseconds(-2 - step)));
      } else {
        uint64_t summary = 0;
        const bool write = limit.Take(start + std::chrono::milliseconds(step), &summary);
        Sum(summary);
        if (write) lines += "L";
      }
    }
    EXPECT_EQ(c.lines, lines);
    EXPECT_FALSE(limit.Held() && c.steps.back() == -1);
  }
}
