// CableLineQueue.h
// Lines written from any thread on their way to the one thread that shows them, with the
// back-pressure that keeps a flood of lines from piling up without end.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>

// Writers (cable threads, the MIDI layer's delivery thread) append lines; the reader (the GUI
// thread, or a stand-in for it) takes them all at once, in the order written. A writer that is
// `limit` characters ahead of the reader waits for it, at most `writerWait` per line: a peer that
// floods a receiving end with system-exclusive messages makes lines far faster than a message box
// takes them. The bound on the wait keeps any other writer (a MIDI callback that a closing port
// waits for) from waiting on a reader that waits on it.
class CableLineQueue {
public:
  // The program's page: 256 KiB ahead, one second at most per line.
  static constexpr size_t kLimit = 256 * 1024;
  static constexpr std::chrono::milliseconds kWriterWait{1000};

  explicit CableLineQueue(size_t limit = kLimit, std::chrono::milliseconds writerWait = kWriterWait)
      : m_limit(limit), m_writerWait(writerWait) {}

  // Any thread. Appends `text` (whole lines, each ending in "\n"). Returns true when the reader
  // must be asked to take the lines (the first text since it last took them); false when a take is
  // already on its way, or when the queue is closed and the text was thrown away.
  bool Push(const std::string& text);
  // The reader. Every line not yet taken, oldest first; lets held writers go on.
  std::string Take();
  // The reader, when it goes: lines still on their way are thrown away, a held writer goes on at
  // once and later lines are thrown away too.
  void Close();
  // Any thread. How often a writer has waited for the reader so far.
  unsigned long WritersHeld() const;

private:
  const size_t m_limit;
  const std::chrono::milliseconds m_writerWait;
  mutable std::mutex m_lock;
  std::condition_variable m_taken;   // the reader took the lines, or closed the queue
  std::string m_pending;
  bool m_takeDue = false;            // the reader has been asked and has not taken yet
  bool m_closed = false;
  unsigned long m_writersHeld = 0;
};
