// ProcessEntries.h
// What a test reads of this process to tell that a cable left nothing behind.
#pragma once
#include <dirent.h>

#include <chrono>
#include <cstddef>
#include <thread>

// The entries of a folder, such as /proc/self/fd (open descriptors) or /proc/self/task (threads).
inline size_t CountEntries(const char* dir) {
  size_t count = 0;
  if (DIR* d = opendir(dir)) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++count;
    closedir(d);
  }
  return count;
}

// The threads of this process once those that are ending have gone: a thread that has been joined
// can still be listed for a moment (the kernel wakes the joiner a little before it drops the
// thread's entry), and a library's helper thread may be finishing. Waits up to `limit` for the
// count to come down to `expected` and returns the last count, so that a thread really left
// behind still shows.
inline size_t SettledThreadCount(size_t expected, std::chrono::milliseconds limit = std::chrono::seconds(2)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  size_t count = CountEntries("/proc/self/task");
  while (count > expected && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    count = CountEntries("/proc/self/task");
  }
  return count;
}
