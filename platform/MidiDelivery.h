// MidiDelivery.h
// Inside the MIDI services layer: the one thread of a system layer that hands every open input
// port's messages to the program's callbacks.
#pragma once
#include <semaphore.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/MidiOpenPorts.h"

namespace midi_layer {

// Calls every input port's callback, one call at a time, in the order each port's feed took its
// messages. Resets and closes are carried out on it too, between two callbacks: a close waits for
// at most the callback under way (of any port), and once it returns no callback of its port runs
// again. The backends' threads only fill the feeds and wake it, so none of them ever waits on the
// program. A message is handed on at the time its feed stamped it with (JACK input: its cycle's
// start plus its frame offset, so the messages of one cycle keep their spacing), or as the thread
// reaches it when that time has passed or it has none (the ALSA sequencer's input). The thread
// waits for a message's time on its wake signal, so new input, a reset or a close cut the wait
// short; a port waiting for its next message's time holds up no other port.
class MidiDelivery {
public:
  // Starts the thread.
  MidiDelivery();
  // Ends the thread. Every port added has been closed.
  ~MidiDelivery();
  MidiDelivery(const MidiDelivery&) = delete;
  MidiDelivery& operator=(const MidiDelivery&) = delete;

  // Any thread: a port whose MIM_OPEN, then input, the thread now hands on.
  void Add(const std::shared_ptr<InPort>& port);
  // Any thread but the delivery thread's. Returns once the delivery thread has handed the port's
  // buffers back (reset) or sent its last callback and forgotten it (close).
  void Reset(InPort& port);
  void Close(InPort& port);
  // Any thread: whether the caller is this delivery's thread (inside a callback).
  bool OnThread() const;
  // Any thread, also JACK's process thread: only a semaphore post.
  void Wake() { sem_post(&m_wake); }

private:
  void Run();
  // Delivery thread: carries out the resets and closes asked for; true when there were any.
  bool ServeRequests();
  void Request(InPort& port, bool InPort::*pending);
  // Delivery thread: the clock the stamps of JACK input are in (SteadyUsecs, microseconds).
  static uint64_t NowUsecs();
  // Delivery thread: waits for a wake, or `usecs` microseconds at most.
  void WaitAtMost(uint64_t usecs);

  sem_t m_wake;
  std::atomic<bool> m_ending{false};
  std::mutex m_lock;                    // guards the list and the ports' pending flags
  std::condition_variable m_served;
  std::vector<std::shared_ptr<InPort>> m_ports;
  std::atomic<int> m_requests{0};       // requests not yet served: the thread looks between calls
  std::thread m_thread;
};

}  // namespace midi_layer
