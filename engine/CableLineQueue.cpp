// CableLineQueue.cpp
// Lines on their way to the thread that shows them.
#include "engine/CableLineQueue.h"

// ---------------------------------------------------------------------------------------------
// implementation
// ---------------------------------------------------------------------------------------------

bool CableLineQueue::Push(const std::string& text) {
  std::unique_lock<std::mutex> lock(m_lock);
  if (!m_closed && m_pending.length() >= m_limit) {
    ++m_writersHeld;
    // Waiting releases the lock so that Take can run. After a timeout the text is added anyway:
    // the limit delays writers but drops nothing.
    m_taken.wait_for(lock, m_writerWait, [&] { return m_closed || m_pending.length() < m_limit; });
  }
  if (m_closed) return false;
  m_pending += text;
  // One take carries every line that arrives before it runs.
  const bool ask = !m_takeDue;
  m_takeDue = true;
  return ask;
}

std::string CableLineQueue::Take() {
  std::string text;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    // Cleared under the same lock as the swap, so a line pushed afterwards asks for a new take and
    // is not stranded.
    m_takeDue = false;
    text.swap(m_pending);
  }
  m_taken.notify_all();
  return text;
}

void CableLineQueue::Close() {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_closed = true;
    // Pending text is discarded, and writers woken below find the queue closed and return false.
    m_pending.clear();
  }
  m_taken.notify_all();
}

unsigned long CableLineQueue::WritersHeld() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_writersHeld;
}
