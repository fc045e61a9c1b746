// ovHeadlessOutput.h
// Standard output of headless running: lines handed over at once through a bounded buffer, written
// by a thread of its own, so that an output nobody reads never holds up a cable.
#pragma once
#include <chrono>
#include <memory>
#include <string>

// The writer: Write only copies the lines into the buffer and returns; the output thread writes
// them to the descriptor in order. When the buffer is full (the output is not being read: a
// terminal paused with Ctrl-S, a pipe whose reader stopped), new lines are dropped whole and
// counted, and once the output takes lines again "N lines dropped: the output was not read" is
// written where they would have been.
class ovHeadlessOutput {
public:
  // How much text waits for the output at most: a few thousand lines, far more than a burst of
  // cable lines, little enough that a stuck output costs no memory worth naming.
  static constexpr size_t kDefaultLimit = 256 * 1024;

  // Main thread. Starts the output thread on `fd` (not owned; 1 for standard output).
  explicit ovHeadlessOutput(int fd, size_t limit = kDefaultLimit);
  // Main thread. Flush(0), then lets go: an output thread still stuck on its descriptor is left
  // behind, and ends with the process.
  ~ovHeadlessOutput();
  ovHeadlessOutput(const ovHeadlessOutput&) = delete;
  ovHeadlessOutput& operator=(const ovHeadlessOutput&) = delete;

  // Any thread; never waits on the output. `lines` is whole lines, each ending in "\n"; they are
  // kept together (never two writers' lines interleaved) or dropped together.
  void Write(const std::string& lines);
  // Any thread. Waits until everything handed over is written, at most `limit`; false when the
  // output did not take it all in time.
  bool Flush(std::chrono::milliseconds limit);
  // Any thread. Lines dropped so far in all (for tests).
  unsigned long long DroppedLines() const;

  // The line that stands for `count` dropped lines.
  static std::string DroppedLine(unsigned long long count);

private:
  struct State;
  std::shared_ptr<State> m_state;
};
