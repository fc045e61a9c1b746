// BoundedWait.h
// Every wait of a test has a bound: a wait that outlives it prints its name and every thread's stack
// and ends the test program at once, so that a deadlock fails loudly instead of hanging the run.
#pragma once
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace bounded {

// Any thread. Prints "HANG: <what> did not end within N s", then every thread's stack of this
// process (gdb in batch mode), and ends the process with exit code 1, with no destructor or handler
// run (a blocked future's destructor or thread join would hang again). When a stack lies inside the
// JACK library's client close (a known hang of that library under ThreadSanitizer), it prints
// "HANG-IN-JACK-CLOSE" as well, which the test runner may answer with one more run. Never returns.
[[noreturn]] void FailHang(const std::string& what, std::chrono::milliseconds limit);

// Arms a bound for the scope it lives in: if the scope has not been left by `limit`, FailHang(what)
// runs on a watchdog thread of its own. Made and destroyed on the same thread.
class Watch {
public:
  Watch(std::string what, std::chrono::milliseconds limit);
  ~Watch();
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

private:
  std::mutex m_lock;
  std::condition_variable m_left;
  bool m_done = false;
  std::thread m_watchdog;
};

// Runs `wait` (any blocking call) under a Watch named `what`.
template <class F>
void Within(const std::string& what, std::chrono::milliseconds limit, F&& wait) {
  Watch watch(what, limit);
  wait();
}

}  // namespace bounded
