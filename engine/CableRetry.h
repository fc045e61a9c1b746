// CableRetry.h
// The waits of a cable that reconnects, between one try and the next: pure code.
#pragma once
#include <chrono>

// The first wait follows the first failure; each further failure doubles it, up to the longest; a
// connection that stayed up at least `lasted` makes the wait after its loss the first one again.
struct CableRetryTiming {
  std::chrono::milliseconds first{500};
  std::chrono::milliseconds longest{5000};
  // As long as the longest wait: a peer that takes the connection and drops it at once (a server
  // cable already busy with another peer, a program that starts and fails) is then tried at most
  // once per longest wait, while a connection that really carried the cable for a while comes
  // back at the first wait when it breaks.
  std::chrono::milliseconds lasted{5000};
};

// One cable's back-off, owned by its cable thread.
class CableRetry {
public:
  explicit CableRetry(const CableRetryTiming& timing = {}) : m_timing(timing) {}
  // The wait before the next try; the one after it is doubled.
  std::chrono::milliseconds NextWait();
  // A connection that was up for `lasted` has gone: a long one starts the waits over.
  void ConnectionLost(std::chrono::steady_clock::duration lasted);

private:
  CableRetryTiming m_timing;
  std::chrono::milliseconds m_next{0};   // zero: the first wait is due
};
