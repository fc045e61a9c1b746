// ProcessEntries.h
// What a test reads of this process to tell that a cable left nothing behind.
#pragma once
#include <dirent.h>

#include <cstddef>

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
