// TestCable.h
// One cable as its owner runs it (engine/Cable.h), with a recording host, for the engine's tests.
#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/FakePage.h"
#include "engine/Cable.h"
#include "engine/MidiThread.h"

// Started at construction as the page starts its cable; End() handles the end as the page does.
// `thread` reaches into the running end (null once ended).
template <class Thread>
struct TestCable {
  FakePage page;
  Cable run;
  Thread* thread = nullptr;

  explicit TestCable(CableSettings s) {
    s.forward = std::is_base_of<MidiThreadForward, Thread>::value;
    if (s.title.empty()) s.title = "Cable 7";
    EXPECT_TRUE(run.Start(std::make_unique<Thread>(s.server), s, page));
    thread = static_cast<Thread*>(run.Thread());
  }
  TestCable(bool server, const wxString& host, int port) : TestCable(CableSettings{server, host, port}) {}

  // As the page does once told of the end: join, then delete. False when the end never came.
  bool End() {
    if (!run.Running()) return true;
    const bool exited = page.WaitForExit();
    if (!exited) {
      ADD_FAILURE() << "the cable thread did not end";
      run.Stop(true);
      page.WaitForExit(std::chrono::seconds(60));
    }
    run.Ended();
    thread = nullptr;
    return exited;
  }
  ~TestCable() { End(); }
};

// Runs Disconnect(true) on a thread of its own, as the GUI thread would while the test plays the
// peer; true when it returned by the deadline.
inline bool DisconnectReturns(MidiThread* thread,
                              std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto done = std::async(std::launch::async, [thread] { thread->Disconnect(true); });
  return done.wait_for(limit) == std::future_status::ready;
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
