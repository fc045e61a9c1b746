// FakePage.h
// A cable page for engine tests: gives the cable settings, records system messages and exit events.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <wx/event.h>

#include "engine/MidiPageLink.h"

class FakePage : public MidiPageLink {
public:
  // Settings handed to the thread by SetConnectionParameters.
  wxString host = "127.0.0.1";
  int port = 0;
  int midiIn = 0;
  int midiOut = 0;
  wxString title = "Cable 7";

  wxString GetCableTitle() const override { return title; }
  wxString GetRemoteHost() const override { return host; }
  int GetNPort() const override { return port; }
  int GetMidiIn() const override { return midiIn; }
  int GetMidiOut() const override { return midiOut; }
  wxCriticalSection& GetParameterLock() override { return m_parameterLock; }

  void WriteSystemMessage(wxString line) override {
    std::lock_guard<std::mutex> lock(m_lock);
    m_lines.push_back(line.utf8_string());
    m_changed.notify_all();
  }
  void PostThreadEvent(wxEvent* event) override {
    std::lock_guard<std::mutex> lock(m_lock);
    if (event->GetEventType() == EVT_SIGNALTHREADEXIT) ++m_exitEvents;
    delete event;
    m_changed.notify_all();
  }

  void NotifyActivity() override { ++activityNotices; }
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
  bool WaitForExit(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(m_lock);
    return m_changed.wait_for(lock, limit, [&] { return m_exitEvents > 0; });
  }

private:
  wxCriticalSection m_parameterLock;
  mutable std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<std::string> m_lines;
  int m_exitEvents = 0;
};
