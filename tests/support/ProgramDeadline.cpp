// ProgramDeadline.cpp
// Linked into every test program: a bound on the whole run, a minute under the test's own ctest limit,
// so that a wait no narrower bound covers still ends in a report of its test and every thread's stack.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "BoundedWait.h"

// ---------------------------------------------------------------- declarations

namespace {

// The test that runs now, for the report; written by GoogleTest's thread, read by the watchdog.
class CurrentTest : public ::testing::EmptyTestEventListener {
public:
  std::string Name() const;

private:
  void OnTestStart(const ::testing::TestInfo& info) override;
  void OnTestEnd(const ::testing::TestInfo& info) override;

  mutable std::mutex m_lock;
  std::string m_name = "no test (before or after the tests)";
};

}  // namespace

// ---------------------------------------------------------------- implementation

namespace {

std::string CurrentTest::Name() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_name;
}

void CurrentTest::OnTestStart(const ::testing::TestInfo& info) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_name = std::string(info.test_suite_name()) + "." + info.name();
}

void CurrentTest::OnTestEnd(const ::testing::TestInfo& info) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_name = std::string("no test (after ") + info.test_suite_name() + "." + info.name() + ")";
}

// The test's limit; ctest's own comes a minute later, for gdb and the report. The build sets
// WIRROW_TEST_TIMEOUT_S.
#ifndef WIRROW_TEST_TIMEOUT_S
#define WIRROW_TEST_TIMEOUT_S 600
#endif
// WIRROW_TEST_DEADLINE_S sets another bound in seconds (0: none); a long run (WIRROW_LONG_RUN=1,
// scripts/run-long) has none unless it says so, its narrower bounds still hold.
std::chrono::seconds ProgramLimit() {
  if (const char* set = std::getenv("WIRROW_TEST_DEADLINE_S")) return std::chrono::seconds(std::atol(set));
  if (const char* longRun = std::getenv("WIRROW_LONG_RUN"); longRun && std::string(longRun) == "1")
    return std::chrono::seconds(0);
  return std::chrono::seconds(WIRROW_TEST_TIMEOUT_S);
}

// Started before main. The watchdog thread is detached and owns nothing that static destruction
// ends, so it neither holds up the program's exit nor survives into a forked child.
struct ProgramDeadline {
  ProgramDeadline() {
    const std::chrono::seconds limit = ProgramLimit();
    if (limit.count() <= 0) return;
    auto* current = new CurrentTest;  // GoogleTest owns its listeners
    ::testing::UnitTest::GetInstance()->listeners().Append(current);
    std::thread([current, limit] {
      std::this_thread::sleep_for(limit);
      bounded::FailHang("the test program's run (in " + current->Name() + ")", limit);
    }).detach();
  }
} g_programDeadline;

}  // namespace
