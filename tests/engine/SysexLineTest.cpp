// SysexLineTest.cpp
// The line a receiving end shows for a system-exclusive message.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/SysexLine.h"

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
      {"a message of the largest whole size is whole", Message(256), "-16 " + Counting(127) + "0 " + Counting(126) + "-9 "},
      {"one byte more shows the first bytes, the length and the last byte", Message(257),
       "-16 " + Counting(31) + "... (257 bytes) ... -9 "},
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
