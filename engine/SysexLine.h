// SysexLine.h
// The line a receiving end shows for a system-exclusive message: its bytes as numbers, shortened
// when the message is long; and how many such lines a cable writes.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A message of up to this many bytes is shown whole.
constexpr size_t kSysexLineWhole = 1024;
// A longer one shows this many of its first bytes, then its length, then its last byte.
constexpr size_t kSysexLineHead = 32;

// Any thread. Each byte as a signed number followed by a blank (0xF0 shows as "-16 "). A message
// longer than kSysexLineWhole bytes becomes its first kSysexLineHead numbers, "... (N bytes) ... "
// and its last number, so that a long message neither floods the page nor stalls its window.
std::string SysexLine(const std::vector<unsigned char>& bytes);

// One cable's system-exclusive lines: at most kPerSecond in a second, the others only counted and
// then summed in one line when that second has ended or the cable stops, so that a peer sending
// a flood of small messages cannot flood the page. A second starts with the first line after the
// last second ended. Pure: the caller gives the time. One thread (the cable thread).
class SysexLineLimit {
public:
  using Clock = std::chrono::steady_clock;
  static constexpr unsigned kPerSecond = 10;
  static constexpr std::chrono::seconds kSecond{1};

  // A message's line is due at `now`: returns whether to write it. `*summary` is the count of
  // lines left unwritten in a second that has ended, to be written first (0: none).
  bool Take(Clock::time_point now, uint64_t* summary);
  // The count of lines left unwritten in a second that has ended by `now`, or, with `now` unset
  // (the cable stops), in the second under way too; 0 when there are none. Forgets them.
  uint64_t Summary(Clock::time_point now);
  uint64_t Summary() { return Summary(Clock::time_point::max()); }
  // Whether lines are left unwritten: a summary is still to be written.
  bool Held() const { return m_unwritten > 0; }

private:
  Clock::time_point m_secondStart{};
  unsigned m_written = 0;      // in the second under way
  uint64_t m_unwritten = 0;    // in the second under way
  bool m_inSecond = false;
};
