// ProgramDeadline.cpp
// Linked into every test program: a bound on the whole run, a little under the test's own ctest limit,
// so that a wait no narrower bound covers still ends in a report of its test and every thread's stack.

#include <gtest/gtest.h>

#include <chrono>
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

// The ctest limit less a margin for gdb and the report; the build sets WIRROW_TEST_TIMEOUT_S.
#ifndef WIRROW_TEST_TIMEOUT_S
#define WIRROW_TEST_TIMEOUT_S 600
#endif
constexpr std::chrono::seconds kProgramLimit(WIRROW_TEST_TIMEOUT_S - 40);

// Started before main. The watchdog thread is detached and owns nothing that static destruction
// ends, so it neither holds up the program's exit nor survives into a forked child.
struct ProgramDeadline {
  ProgramDeadline() {
    auto* current = new CurrentTest;  // GoogleTest owns its listeners
    ::testing::UnitTest::GetInstance()->listeners().Append(current);
    std::thread([current] {
      std::this_thread::sleep_for(kProgramLimit);
      bounded::FailHang("the test program's run (in " + current->Name() + ")", kProgramLimit);
    }).detach();
  }
} g_programDeadline;

}  // namespace
