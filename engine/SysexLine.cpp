// SysexLine.cpp
// The line a receiving end shows for a system-exclusive message.
#include "engine/SysexLine.h"

#include <cstdio>

// ---------------------------------------------------------------------------------------------------
// declarations
// ---------------------------------------------------------------------------------------------------

namespace {

// Appends one byte as a signed number and a blank.
void AppendNumber(std::string& line, unsigned char byte);

}  // namespace

// ---------------------------------------------------------------------------------------------------
// implementation
// ---------------------------------------------------------------------------------------------------

namespace {

void AppendNumber(std::string& line, unsigned char byte) {
  char number[8];
  const int n = std::snprintf(number, sizeof number, "%d ", static_cast<int>(static_cast<signed char>(byte)));
  line.append(number, static_cast<size_t>(n));
}

}  // namespace

std::string SysexLine(const std::vector<unsigned char>& bytes) {
  std::string line;
  if (bytes.size() <= kSysexLineWhole) {
    line.reserve(bytes.size() * 5);
    for (unsigned char b : bytes) AppendNumber(line, b);
    return line;
  }
  // Enough to tell which message it was (its maker and kind sit in the first bytes), how long it
  // was, and whether it ended with its end byte.
  for (size_t i = 0; i < kSysexLineHead; ++i) AppendNumber(line, bytes[i]);
  line += "... (" + std::to_string(bytes.size()) + " bytes) ... ";
  AppendNumber(line, bytes.back());
  return line;
}

bool SysexLineLimit::Take(Clock::time_point now, uint64_t* summary) {
  *summary = Summary(now);
  if (!m_inSecond) {
    m_inSecond = true;
    m_secondStart = now;
    m_written = 0;
  }
  if (m_written < kPerSecond) {
    ++m_written;
    return true;
  }
  ++m_unwritten;
  return false;
}

uint64_t SysexLineLimit::Summary(Clock::time_point now) {
  if (!m_inSecond || (now != Clock::time_point::max() && now - m_secondStart < kSecond)) return 0;
  m_inSecond = false;
  const uint64_t unwritten = m_unwritten;
  m_unwritten = 0;
  return unwritten;
}
