// BoundedWait.cpp
// The bounded wait's watchdog and its report: the hung wait's name and every thread's stack.

#include "BoundedWait.h"

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// ---------------------------------------------------------------- declarations

namespace {

// The stacks of every thread of this process, as gdb prints them; empty when gdb could not attach.
std::string ThreadStacks();

}  // namespace

// ---------------------------------------------------------------- implementation

namespace {

std::string ThreadStacks() {
  // The kernel lets a child trace its parent only when the parent says so (Yama's ptrace scope).
  prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
  int out[2];
  if (pipe(out) != 0) return {};
  const pid_t self = getpid();
  const pid_t child = fork();
  if (child < 0) return {};
  if (child == 0) {
    // Only calls that are safe after a fork of a threaded process, up to exec.
    dup2(out[1], 1);
    dup2(out[1], 2);
    close(out[0]);
    char pid[16];
    std::snprintf(pid, sizeof pid, "%d", static_cast<int>(self));
    // gdb itself gets a bound too.
    execlp("timeout", "timeout", "120", "gdb", "-batch", "-nx", "-p", pid, "-ex", "thread apply all bt",
           static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  std::string stacks;
  char buffer[4096];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    stacks.append(buffer, static_cast<size_t>(n));
  }
  close(out[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return stacks;
}

}  // namespace

namespace bounded {

void FailHang(const std::string& what, std::chrono::milliseconds limit) {
  std::fprintf(stderr, "\nHANG: %s did not end within %.1f s\n", what.c_str(),
               static_cast<double>(limit.count()) / 1000.0);
  std::fflush(stderr);
  const std::string stacks = ThreadStacks();
  // A frame inside the JACK library's client close: the library's own hang, not ours. Said before
  // the stacks, so that a report cut short for its length still says it.
  if (stacks.find("in jack_client_close") != std::string::npos)
    std::fprintf(stderr, "HANG-IN-JACK-CLOSE: a thread waits in jack_client_close\n");
  if (stacks.empty()) {
    std::fprintf(stderr, "(gdb could not attach: no stacks)\n");
  } else {
    std::fprintf(stderr, "every thread's stack:\n");
    std::fwrite(stacks.data(), 1, stacks.size(), stderr);
  }
  std::fprintf(stderr, "HANG: %s (failed)\n", what.c_str());
  std::fflush(stderr);
  std::fflush(stdout);
  _exit(1);
}

Watch::Watch(std::string what, std::chrono::milliseconds limit)
    : m_watchdog([this, what = std::move(what), limit] {
        std::unique_lock<std::mutex> lock(m_lock);
        if (!m_left.wait_for(lock, limit, [this] { return m_done; })) FailHang(what, limit);
      }) {}

Watch::~Watch() {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_done = true;
  }
  m_left.notify_all();
  m_watchdog.join();
}

}  // namespace bounded
