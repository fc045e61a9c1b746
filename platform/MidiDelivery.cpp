// MidiDelivery.cpp
// The delivery thread of a system layer: every input port's messages to the program's callbacks,
// one call at a time, with the resets and closes carried out between two calls.
#include "platform/MidiDelivery.h"

#include <pthread.h>
#include <sys/prctl.h>
#include <time.h>

#include <algorithm>
#include <cerrno>

// ---------------------------------------------------------------------------------------------
// declarations
// ---------------------------------------------------------------------------------------------
namespace {

// How many messages of one port the delivery thread hands on before it looks at the next port, so
// that a flood on one cable does not hold up the others for long.
constexpr int kBatch = 64;

// The delivery whose thread this is, on a delivery thread; null on every other thread.
thread_local const midi_layer::MidiDelivery* t_delivery = nullptr;

}  // namespace

// ---------------------------------------------------------------------------------------------
// implementation
// ---------------------------------------------------------------------------------------------
namespace midi_layer {

// 128 KiB: more than one JACK cycle's MIDI buffer of the smallest events with their stamps, so a
// full cycle waits for the delivery thread without loss; the pages are only taken as input
// reaches them.
MidiInFeed::MidiInFeed(MidiDelivery& delivery) : m_delivery(delivery), m_ring(1 << 17) {}

void MidiInFeed::WakeDelivery() const { m_delivery.Wake(); }

MidiDelivery::MidiDelivery() {
  sem_init(&m_wake, 0, 0);
  m_thread = std::thread([this] { Run(); });
}

MidiDelivery::~MidiDelivery() {
  m_ending.store(true);
  Wake();
  m_thread.join();
  sem_destroy(&m_wake);
}

bool MidiDelivery::OnThread() const { return t_delivery == this; }

void MidiDelivery::Add(const std::shared_ptr<InPort>& port) {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_ports.push_back(port);
    m_requests.fetch_add(1);   // its MIM_OPEN
  }
  Wake();
}

void MidiDelivery::Request(InPort& port, bool InPort::*pending) {
  std::unique_lock<std::mutex> guard(m_lock);
  if (port.closed) return;
  if (!(port.*pending)) {
    port.*pending = true;
    m_requests.fetch_add(1);
  }
  Wake();
  m_served.wait(guard, [&] { return !(port.*pending) || port.closed; });
}

void MidiDelivery::Reset(InPort& port) { Request(port, &InPort::resetPending); }
void MidiDelivery::Close(InPort& port) { Request(port, &InPort::closePending); }

bool MidiDelivery::ServeRequests() {
  if (m_requests.load() == 0) return false;
  struct Work {
    std::shared_ptr<InPort> port;
    bool open, reset, close;
  };
  std::vector<Work> work;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    for (const auto& port : m_ports)
      if (port->openPending || port->resetPending || port->closePending)
        work.push_back(Work{port, port->openPending, port->resetPending, port->closePending});
  }
  for (const Work& w : work) {
    if (w.open) w.port->Call(MIM_OPEN, 0, 0);
    if (w.reset) w.port->ReturnBuffers();
    if (w.close) w.port->Call(MIM_CLOSE, 0, 0);
  }
  std::lock_guard<std::mutex> guard(m_lock);
  for (const Work& w : work) {
    int served = 0;
    if (w.open) w.port->openPending = false, ++served;
    if (w.reset) w.port->resetPending = false, ++served;
    if (w.close) {
      w.port->closePending = false, ++served;
      w.port->closed = true;
      m_ports.erase(std::find(m_ports.begin(), m_ports.end(), w.port));
    }
    m_requests.fetch_sub(served);
  }
  m_served.notify_all();
  return true;
}

void MidiDelivery::Run() {
  pthread_setname_np(pthread_self(), "midi in");
  // Its timed waits end when an event is due, not up to the system's default slack (50 us) later:
  // the event goes to the connection at its own time in the cycle.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  t_delivery = this;
  std::vector<std::shared_ptr<InPort>> ports;
  std::vector<uint8_t> message;
  message.reserve(4096);
  // Microseconds until the earliest message not yet due is; 0 when none waits.
  uint64_t nextWait = 0;
  for (;;) {
    if (nextWait == 0) {
      while (sem_wait(&m_wake) != 0 && errno == EINTR) {
      }
    } else {
      // A wake (new input, a request, the end) comes first; the time-out is the earliest due time.
      WaitAtMost(nextWait);
    }
    if (m_ending.load()) return;
    nextWait = 0;
    // Until a whole pass over the ports finds nothing more to do now.
    for (bool busy = true; busy;) {
      busy = ServeRequests();
      {
        std::lock_guard<std::mutex> guard(m_lock);
        ports = m_ports;
      }
      nextWait = 0;
      for (const auto& port : ports) {
        MMRESULT state;
        if (port->feed.TakeState(&state)) port->Call(MIM_PORTSTATE, state, 0);
        for (int n = 0; n < kBatch; ++n) {
          // A reset or close waits for no more than the one callback under way.
          if (m_requests.load() != 0) {
            busy = true;
            break;
          }
          MidiInStamp stamp;
          if (!port->feed.Next(&stamp)) break;
          // A message not yet due holds back the port's later ones (their order is kept), never
          // another port's.
          const uint64_t wait = stamp.dueUsecs == 0 ? 0 : WaitBeforeHandOn(stamp, NowUsecs());
          if (wait != 0) {
            if (nextWait == 0 || wait < nextWait) nextWait = wait;
            break;
          }
          if (!port->feed.Take(message)) break;
          port->Deliver(message);
          if (n + 1 == kBatch) busy = true;
        }
      }
      ports.clear();
    }
  }
}

uint64_t MidiDelivery::NowUsecs() { return SteadyUsecs(); }

void MidiDelivery::WaitAtMost(uint64_t usecs) {
  timespec until;
  clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_sec += static_cast<time_t>(usecs / 1000000);
  until.tv_nsec += static_cast<long>(usecs % 1000000) * 1000;
  if (until.tv_nsec >= 1000000000) until.tv_sec += 1, until.tv_nsec -= 1000000000;
  while (sem_clockwait(&m_wake, CLOCK_MONOTONIC, &until) != 0 && errno == EINTR) {
  }
}

}  // namespace midi_layer
