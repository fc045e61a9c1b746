// TestCable.h
// One cable as a page runs it: a fake page and its cable thread, started and ended in the page's
// order (construct, Create, m_page, SetConnectionParameters, m_sysexEnabled, Run; on the exit
// event Wait and delete).
#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/BoundedWait.h"
#include "tests/support/FakePage.h"
#include "engine/MidiThread.h"

struct CableSettings {
  bool server = false;
  wxString host = "127.0.0.1";
  int port = 0;
  int midiIn = 0;
  int midiOut = 0;
  bool sysex = true;
  std::function<void(MidiThread::SetUpStage)> stageHook = nullptr;
  wxString bind = "";    // server: the listening address; empty for every interface
  wxString allow = "";   // server: the allowed peers; empty for every peer
  bool reconnect = false;
  MidiThread::RetryTiming retry = {};
};

template <class Thread>
struct TestCable {
  FakePage page;
  Thread* thread = nullptr;

  explicit TestCable(const CableSettings& s) {
    page.host = s.host;
    page.port = s.port;
    page.midiIn = s.midiIn;
    page.midiOut = s.midiOut;
    page.bind = s.bind;
    page.allow = s.allow;
    page.reconnect = s.reconnect;
    thread = new Thread(s.server);
    EXPECT_EQ(thread->Create(), wxTHREAD_NO_ERROR);
    thread->m_page = &page;
    thread->SetConnectionParameters();
    thread->m_sysexEnabled = s.sysex;
    thread->m_stageHook = s.stageHook;
    thread->m_retryTiming = s.retry;
    EXPECT_EQ(thread->Run(), wxTHREAD_NO_ERROR);
  }
  TestCable(bool server, const wxString& host, int port)
      : TestCable(CableSettings{server, host, port}) {}

  // As the page does on the exit event: join, then delete. False when no exit event came in 10 s
  // (the test fails, and the thread is asked to stop); a thread that does not end even then, or a
  // join that does not return, ends the program with every thread's stack (tests/support).
  bool End() {
    if (!thread) return true;
    const bool exited = page.WaitForExit();
    if (!exited) {
      ADD_FAILURE() << "the cable thread did not end";
      bounded::Within("Disconnect(true) of a cable that did not end", std::chrono::seconds(30),
                      [this] { thread->Disconnect(true); });
      if (!page.WaitForExit(std::chrono::seconds(60)))
        bounded::FailHang("the cable thread's exit event", std::chrono::seconds(70));
    }
    bounded::Within("the join of the cable thread (Wait)", std::chrono::seconds(30), [this] { thread->Wait(); });
    delete thread;
    thread = nullptr;
    return exited;
  }
  ~TestCable() { End(); }
};

// Runs Disconnect(true) on a thread of its own, as the GUI thread would while the test plays the
// peer; true when it returned by the deadline. One that does not return ends the program there,
// with every thread's stack: the future's destructor would otherwise wait for it without bound.
inline bool DisconnectReturns(MidiThread* thread,
                              std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto done = std::async(std::launch::async, [thread] { thread->Disconnect(true); });
  if (done.wait_for(limit) != std::future_status::ready) bounded::FailHang("Disconnect(true)", limit);
  return true;
}

// Holds a cable thread at one stage of its set-up until the test lets it go, so that a test can
// act at that very stage instead of guessing when the thread gets there.
class StageGate {
public:
  explicit StageGate(MidiThread::SetUpStage stage) : m_stage(stage) {}
  ~StageGate() { Release(); }

  // For CableSettings::stageHook; the gate must outlive the cable thread.
  std::function<void(MidiThread::SetUpStage)> Hook() {
    return [this](MidiThread::SetUpStage stage) {
      if (stage != m_stage) return;
      std::unique_lock<std::mutex> lock(m_lock);
      m_reached = true;
      m_changed.notify_all();
      m_changed.wait(lock, [this] { return m_released; });
    };
  }
  // True once the thread waits at the stage.
  bool WaitReached(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(m_lock);
    return m_changed.wait_for(lock, limit, [this] { return m_reached; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_released = true;
    m_changed.notify_all();
  }

private:
  const MidiThread::SetUpStage m_stage;
  std::mutex m_lock;
  std::condition_variable m_changed;
  bool m_reached = false;
  bool m_released = false;
};

inline std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
