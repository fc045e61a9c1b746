// ovHeadlessOutput.cpp
// Standard output of headless running through a bounded buffer and a thread of its own.
#include "shell/ovHeadlessOutput.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

// ---------------------------------------------------------------------------------------------------
// declarations
// ---------------------------------------------------------------------------------------------------

namespace {

// The output thread hands the descriptor this much at a time, and only once poll says it has room:
// a pipe or a socket that said so takes a piece this small without blocking.
constexpr size_t kWriteStep = 512;
// How long one wait for room lasts before the thread looks at its stop request again.
constexpr int kRoomWaitMs = 200;

size_t CountLines(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

}  // namespace

// Shared by the writer object and its thread: a thread left behind on a stuck output keeps it.
struct ovHeadlessOutput::State {
  int fd;
  size_t limit;
  std::mutex lock;
  std::condition_variable changed;
  std::string pending;            // handed over, not yet written
  size_t writing = 0;             // bytes at the start of `pending` the thread is writing now
  unsigned long long droppedSinceNote = 0;
  unsigned long long droppedInAll = 0;
  bool stop = false;
  bool broken = false;            // the output failed for good (closed, an error): nothing more is written
  void Run();
  // Under lock: the note of dropped lines goes in before anything newer, when it fits.
  void NoteDropsLocked();
};

// ---------------------------------------------------------------------------------------------------
// implementation
// ---------------------------------------------------------------------------------------------------

std::string ovHeadlessOutput::DroppedLine(unsigned long long count) {
  return std::to_string(count) + (count == 1 ? " line" : " lines") + " dropped: the output was not read\n";
}

void ovHeadlessOutput::State::NoteDropsLocked() {
  if (droppedSinceNote == 0) return;
  const std::string note = DroppedLine(droppedSinceNote);
  if (pending.size() + note.size() > limit) return;
  pending += note;
  droppedSinceNote = 0;
}

void ovHeadlessOutput::State::Run() {
  std::unique_lock<std::mutex> guard(lock);
  for (;;) {
    changed.wait(guard, [this] { return stop || !pending.empty(); });
    if (pending.empty()) return;   // stopping, and all is written
    writing = std::min(pending.size(), kWriteStep);
    const std::string piece = pending.substr(0, writing);
    guard.unlock();
    pollfd p{fd, POLLOUT, 0};
    const int ready = poll(&p, 1, kRoomWaitMs);
    ssize_t n = 0;
    if (ready == 1) {
      if (p.revents & (POLLERR | POLLNVAL)) n = -1;
      else n = write(fd, piece.data(), piece.size());
    }
    const int error = errno;
    guard.lock();
    writing = 0;
    if (n > 0) {
      pending.erase(0, static_cast<size_t>(n));
      // The output takes lines again: the lines it missed are told where they were missed.
      if (pending.empty()) NoteDropsLocked();
      changed.notify_all();
    } else if (ready == 1 && (n < 0 ? error != EAGAIN && error != EINTR : true)) {
      // Closed or failed for good: what is left can never be written.
      broken = true;
      pending.clear();
      changed.notify_all();
      changed.wait(guard, [this] { return stop; });
      return;
    } else if (stop) {
      // Asked to stop while the output takes nothing: Flush has given up waiting.
      return;
    }
  }
}

ovHeadlessOutput::ovHeadlessOutput(int fd, size_t limit) : m_state(std::make_shared<State>()) {
  m_state->fd = fd;
  m_state->limit = limit;
  std::shared_ptr<State> state = m_state;
  std::thread([state] { state->Run(); }).detach();
}

ovHeadlessOutput::~ovHeadlessOutput() {
  Flush(std::chrono::milliseconds(0));
  std::lock_guard<std::mutex> guard(m_state->lock);
  m_state->stop = true;
  m_state->changed.notify_all();
}

void ovHeadlessOutput::Write(const std::string& lines) {
  if (lines.empty()) return;
  std::lock_guard<std::mutex> guard(m_state->lock);
  State& s = *m_state;
  if (s.broken) return;
  s.NoteDropsLocked();
  if (s.droppedSinceNote == 0 && s.pending.size() + lines.size() <= s.limit) {
    s.pending += lines;
    s.changed.notify_all();
    return;
  }
  const size_t n = CountLines(lines);
  s.droppedSinceNote += n;
  s.droppedInAll += n;
}

bool ovHeadlessOutput::Flush(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> guard(m_state->lock);
  State& s = *m_state;
  // The note of lines dropped at the end is the last line, when the output takes it.
  s.NoteDropsLocked();
  s.changed.notify_all();
  return s.changed.wait_for(guard, limit, [&s] { return s.pending.empty() || s.broken; });
}

unsigned long long ovHeadlessOutput::DroppedLines() const {
  std::lock_guard<std::mutex> guard(m_state->lock);
  return m_state->droppedInAll;
}
