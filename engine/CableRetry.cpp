// CableRetry.cpp
// The waits of a cable that reconnects.
#include "engine/CableRetry.h"

#include <algorithm>

// ---------------------------------------------------------------------------------------------
// implementation
// ---------------------------------------------------------------------------------------------

std::chrono::milliseconds CableRetry::NextWait() {
  if (m_next <= std::chrono::milliseconds(0)) m_next = m_timing.first;
  const std::chrono::milliseconds wait = m_next;
  // The default timing gives 500, 1000, 2000, 4000, then 5000 ms until a reset; a `longest` below
  // `first` counts as `first`, so doubling never shortens the wait.
  m_next = std::min(m_next * 2, std::max(m_timing.longest, m_timing.first));
  return wait;
}

void CableRetry::ConnectionLost(std::chrono::steady_clock::duration lasted) {
  // A shorter connection leaves the already doubled wait standing.
  if (lasted >= m_timing.lasted) m_next = std::chrono::milliseconds(0);
}
