// FakePage.h
// A cable's host for the engine's tests and the benchmarks: records the cable's lines and its end. Header only and without the test framework, so that the benchmarks,
// which build without the tests, share it.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "engine/CableSettings.h"

class FakePage : public CableHost {
public:
  // How many lines are kept; the rest are only counted (a cable carrying system-exclusive
  // messages for long writes more lines than are worth keeping).
  size_t keptLines = static_cast<size_t>(-1);

  void WriteLine(wxString line) override {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_lines.size() < keptLines)
      m_lines.push_back(line.utf8_string());
    else
      ++m_dropped;
    m_changed.notify_all();
  }
  void CableEnded() override {
    std::lock_guard<std::mutex> lock(m_lock);
    ++m_exitEvents;
    m_changed.notify_all();
  }

  void ActivityNoticed() override { ++activityNotices; }
  // How often the cable told the page that its figures changed.
  std::atomic<int> activityNotices{0};

  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_lines;
  }
  int ExitEvents() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_exitEvents;
  }
  // True once `line` has been written, false if it was not by the deadline.
  bool WaitForLine(const std::string& line, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(m_lock);
    return m_changed.wait_for(lock, limit, [&] {
      for (const auto& l : m_lines)
        if (l == line) return true;
      return false;
    });
  }
  // The lines written so far that start with `prefix`.
  std::vector<std::string> LinesStartingWith(const std::string& prefix) const {
    std::lock_guard<std::mutex> lock(m_lock);
    std::vector<std::string> found;
    for (const auto& l : m_lines)
      if (l.compare(0, prefix.size(), prefix) == 0) found.push_back(l);
    return found;
  }
  // True once `done` holds for the lines written, false if it did not by the deadline.
  template <class Done>
  bool WaitForLines(Done done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(m_lock);
    return m_changed.wait_for(lock, limit, [&] { return done(m_lines); });
  }
  // True once `line` has been written at least `count` times.
  bool WaitForLineCount(const std::string& line, size_t count,
                        std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(m_lock);
    return m_changed.wait_for(lock, limit, [&] {
      size_t seen = 0;
      for (const auto& l : m_lines) seen += l == line;
      return seen >= count;
    });
  }
  // True once a line starting with `prefix` has been written.
  bool WaitForLineStartingWith(const std::string& prefix,
                               std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(m_lock);
    return m_changed.wait_for(lock, limit, [&] {
      for (const auto& l : m_lines)
        if (l.compare(0, prefix.size(), prefix) == 0) return true;
      return false;
    });
  }
  // True once at least `count` lines starting with `prefix` have been written.
  bool WaitForLinesStartingWith(const std::string& prefix, size_t count, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(m_lock);
    return m_changed.wait_for(lock, limit, [&] {
      size_t found = 0;
      for (const auto& l : m_lines) found += l.compare(0, prefix.size(), prefix) == 0;
      return found >= count;
    });
  }
  // True once a line containing `part` has been written.
  bool WaitForLineContaining(const std::string& part,
                             std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(m_lock);
    return m_changed.wait_for(lock, limit, [&] {
      for (const auto& l : m_lines)
        if (l.find(part) != std::string::npos) return true;
      return false;
    });
  }
  // Every kept line, joined: for a failure's message.
  std::string Transcript() const {
    std::string all;
    for (const auto& l : Lines()) all += l + " | ";
    return all;
  }
  bool WaitForExit(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(m_lock);
    return m_changed.wait_for(lock, limit, [&] { return m_exitEvents > 0; });
  }

private:
  mutable std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<std::string> m_lines;
  uint64_t m_dropped = 0;
  int m_exitEvents = 0;
};
