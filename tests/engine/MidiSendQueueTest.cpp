// MidiSendQueueTest.cpp
// The forwarding end's send queue: whole units in, bytes out in order, what does not fit dropped whole.
#include <gtest/gtest.h>

#include <string>

#include "engine/MidiSendQueue.h"

namespace {

void Push(MidiSendQueue& q, const std::string& unit, bool fits) {
  EXPECT_EQ(fits, q.Push(reinterpret_cast<const unsigned char*>(unit.data()), unit.size())) << unit;
}

// Takes up to `count` bytes off the front, piece by piece, as a sender that the connection lets
// send that much.
std::string Take(MidiSendQueue& q, size_t count) {
  std::string out;
  while (out.size() < count && !q.Empty()) {
    const unsigned char* data = nullptr;
    const size_t n = std::min(q.Front(&data), count - out.size());
    out.append(reinterpret_cast<const char*>(data), n);
    q.Pop(n);
  }
  return out;
}

TEST(MidiSendQueue, KeepsOrderAcrossTheWrapAndDropsOnlyWholeUnitsThatDoNotFit) {
  MidiSendQueue q(8);
  Push(q, "abc", true);
  Push(q, "def", true);
  Push(q, "ghi", false);   // 9 bytes do not fit 8: dropped whole, nothing of it kept
  EXPECT_EQ(6u, q.Size());
  EXPECT_EQ("ab", Take(q, 2));   // the connection took part of a unit: the rest stays first
  Push(q, "jklm", true);         // wraps round the end of the ring
  EXPECT_EQ(8u, q.Size());
  Push(q, "n", false);
  EXPECT_EQ(8u, q.Size());
  EXPECT_EQ("cdefjklm", Take(q, 100));
  EXPECT_TRUE(q.Empty());
  // Emptied, the next unit lies in one piece from the start.
  Push(q, "12345678", true);
  const unsigned char* data = nullptr;
  EXPECT_EQ(8u, q.Front(&data));
  q.Clear();
  EXPECT_TRUE(q.Empty());
}

TEST(MidiSendQueue, TheReserveTakesOnlyWhatIsPushedIntoItAndKeepsOrderAcrossTheWrap) {
  MidiSendQueue q(4, 3);
  Push(q, "abc", true);
  EXPECT_FALSE(q.Push(reinterpret_cast<const unsigned char*>("de"), 2)) << "past the capacity";
  EXPECT_TRUE(q.PushIntoReserve(reinterpret_cast<const unsigned char*>("de"), 2));
  EXPECT_FALSE(q.Push(reinterpret_cast<const unsigned char*>("f"), 1)) << "the reserve in use: nothing within the capacity";
  EXPECT_TRUE(q.PushIntoReserve(reinterpret_cast<const unsigned char*>("fg"), 2));
  EXPECT_FALSE(q.PushIntoReserve(reinterpret_cast<const unsigned char*>("h"), 1)) << "capacity and reserve full";
  EXPECT_EQ("abcde", Take(q, 5));
  Push(q, "hi", true);   // wraps round the end of the ring of 7
  EXPECT_EQ("fghi", Take(q, 100));
}

TEST(MidiSendQueue, HoldsAtLeastSixtyFourKibibytes) {
  MidiSendQueue q;
  EXPECT_GE(q.Capacity(), 64u * 1024);
}

}  // namespace
