// SysexLine.h
// The line a receiving end shows for a system-exclusive message: its bytes as numbers, shortened
// when the message is long.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

// A message of up to this many bytes is shown whole.
constexpr size_t kSysexLineWhole = 256;
// A longer one shows this many of its first bytes, then its length, then its last byte.
constexpr size_t kSysexLineHead = 32;

// Any thread. Each byte as a signed number followed by a blank (0xF0 shows as "-16 "). A message
// longer than kSysexLineWhole bytes becomes its first kSysexLineHead numbers, "... (N bytes) ... "
// and its last number, so that a long message neither floods the page nor stalls its window.
std::string SysexLine(const std::vector<unsigned char>& bytes);
