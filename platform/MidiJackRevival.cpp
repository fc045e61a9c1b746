// MidiJackRevival.cpp
// The revival thread: after a JACK server stops it asks for one of the same name now and then
// (never starting one), and brings every open port back onto it, under the same names.
#include "platform/MidiJackRevival.h"

#include <pthread.h>
#include <semaphore.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/MidiJackClient.h"

// ---------------------------------------------------------------------------------------------
// declarations
// ---------------------------------------------------------------------------------------------
namespace {

using midi_layer::JackRevivable;

// How often a port that waits (for a server, or for the port it was connected to) is looked at
// again. Asking for a server that is not there costs a failed connect on its socket; a server
// takes a second or more to start, so half a second adds little to the outage.
constexpr long kRevivalPollMs = 500;
using Clock = std::chrono::steady_clock;
// How long after a server's death the first client is opened for a new one.
constexpr auto kRevivalGrace = std::chrono::seconds(2);

// Never destroyed: ports are forgotten among the exit handlers, after statics may have gone.
struct Revival {
  std::mutex lock;                      // the list, and every Revive: Forget waits for one under way
  std::vector<JackRevivable*> ports;
  sem_t wake;
  std::atomic<bool> ending{false};
  std::thread thread;
  std::atomic<bool> started{false};
};
Revival& TheRevival() {
  static Revival* const revival = [] {
    auto* r = new Revival;
    sem_init(&r->wake, 0, 0);
    return r;
  }();
  return *revival;
}

void Run(Revival& r);
// Ends the thread as the program ends, before the program's JACK client is closed.
void EndRevival();

}  // namespace

// ---------------------------------------------------------------------------------------------
// implementation
// ---------------------------------------------------------------------------------------------
namespace midi_layer {

void WatchJackPort(JackRevivable* port) {
  Revival& r = TheRevival();
  {
    std::lock_guard<std::mutex> guard(r.lock);
    r.ports.push_back(port);
    if (!r.started.exchange(true)) {
      r.thread = std::thread([&r] { Run(r); });
      std::atexit(EndRevival);
    }
  }
  WakeJackRevival();
}

void ForgetJackPort(JackRevivable* port) {
  Revival& r = TheRevival();
  std::lock_guard<std::mutex> guard(r.lock);
  r.ports.erase(std::remove(r.ports.begin(), r.ports.end(), port), r.ports.end());
}

void WakeJackRevival() { sem_post(&TheRevival().wake); }

}  // namespace midi_layer

namespace {

void Run(Revival& r) {
  pthread_setname_np(pthread_self(), "jack revival");
  bool waiting = false;
  Clock::time_point deadSince;   // when the session was first seen dead
  while (!r.ending.load()) {
    if (waiting) {
      timespec until;
      clock_gettime(CLOCK_REALTIME, &until);
      until.tv_nsec += kRevivalPollMs * 1000 * 1000;
      if (until.tv_nsec >= 1000000000) until.tv_sec += 1, until.tv_nsec -= 1000000000;
      sem_timedwait(&r.wake, &until);
    } else {
      while (sem_wait(&r.wake) != 0 && errno == EINTR) {
      }
    }
    // A burst of notifications (a client that goes takes all its ports) is one look.
    while (sem_trywait(&r.wake) == 0) {
    }
    if (r.ending.load()) return;
    std::lock_guard<std::mutex> guard(r.lock);
    waiting = false;
    if (r.ports.empty()) continue;
    // The session now: a dead one is replaced by a new client when a server of the name answers,
    // but not at once: libjack tells the process's other clients of the death on their own threads
    // for a moment, and a client opened meanwhile can keep them from hearing it.
    std::shared_ptr<midi_layer::JackSession> current;
    if (!midi_layer::CurrentSessionDead()) {
      deadSince = Clock::time_point();
      current = midi_layer::CurrentSession();
    } else if (deadSince == Clock::time_point()) {
      deadSince = Clock::now();
    } else if (Clock::now() - deadSince >= kRevivalGrace) {
      current = midi_layer::CurrentSession();
    }
    for (JackRevivable* port : r.ports) waiting |= port->Revive(current);
  }
}

void EndRevival() {
  Revival& r = TheRevival();
  r.ending.store(true);
  sem_post(&r.wake);
  if (r.thread.joinable()) r.thread.join();
}

}  // namespace
