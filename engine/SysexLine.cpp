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
