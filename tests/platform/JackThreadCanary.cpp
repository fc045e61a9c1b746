// JackThreadCanary.cpp
// A race of our own on JACK's process thread, made on purpose: ThreadSanitizer must report it with
// the project's suppressions in force, or they hide our faults on that thread.
//
// Every frame of a report counts when a suppression is matched, the frames where a thread was made
// included, and JACK makes its process thread inside libjack. A suppression that names the whole
// library therefore silences every race on that thread; this program shows that ours are not.
// Run on demand (its ctest label is "canary"): it passes when the sanitizer reports the race.
#include <jack/jack.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

namespace {

int g_shared = 0;                       // written by both threads without a lock: the race
std::atomic<int> g_cycles{0};           // relaxed: orders nothing between the two threads

// JACK's process thread, every cycle.
int CanaryProcess(jack_nframes_t, void*) {
  g_shared = g_shared + 1;
  g_cycles.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

}  // namespace

int main() {
  jack_status_t status;
  jack_client_t* client = jack_client_open("wirrow-canary", JackNoStartServer, &status);
  if (!client) {
    std::fprintf(stderr, "the canary needs a JACK server: source scripts/services.sh; wirrow_start_jack\n");
    return 1;
  }
  jack_set_process_callback(client, CanaryProcess, nullptr);
  if (jack_activate(client) != 0) return 1;
  // A few cycles, so that the process thread has written; then the test thread writes too.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (g_cycles.load(std::memory_order_relaxed) < 4 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  g_shared = -1;
  while (g_cycles.load(std::memory_order_relaxed) < 8 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::printf("cycles run: %d\n", g_cycles.load());
  jack_deactivate(client);
  jack_client_close(client);
  return 0;
}
