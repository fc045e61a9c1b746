// MidiInPort.cpp
// MIDI input: the calls on an open input port, its system-exclusive buffers, and the one delivery
// thread that hands every port's input to the program's callbacks.
#include <pthread.h>
#include <semaphore.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/MidiBackend.h"

using midi_layer::Fail;

// ---------------------------------------------------------------------------------------------
// declarations
// ---------------------------------------------------------------------------------------------
namespace {
using Clock = std::chrono::steady_clock;
}  // namespace

// An open input port. Three kinds of thread meet here: the backend's (JACK's process thread or
// RtMidi's reader), which only offers messages to the feed; the delivery thread, which calls the
// program back; and the program's threads calling the functions of the layer.
struct MidiInPort {
  HMIDIIN handle = nullptr;
  MIDIINPROC callback = nullptr;
  DWORD_PTR instance = 0;
  midi_layer::MidiInFeed feed;
  std::atomic<bool> closing{false};

  std::mutex lock;                      // guards the backend's side, the buffers and the start state
  std::unique_ptr<midi_layer::MidiInBackendPort> backend;
  std::deque<MIDIHDR*> queue;
  bool started = false;
  bool stopping = false;                // set by close: buffers are the caller's again
  Clock::time_point startTime;

  // Guarded by the delivery's lock: what the delivery thread still has to do for the port.
  bool openPending = true;
  bool resetPending = false;
  bool closePending = false;
  bool closed = false;

  // Delivery thread.
  void Deliver(const std::vector<uint8_t>& message);
  void ReturnBuffers();
  void Call(UINT message, DWORD_PTR param1, DWORD_PTR param2) {
    if (callback) callback(handle, message, instance, param1, param2);
  }
  DWORD Timestamp() const;
};

namespace {

// The one thread that calls every input port's callback, one call at a time. Resets and closes are
// carried out on it too, between two callbacks: a close waits for at most the callback under way
// (of any port), and once it returns no callback of its port runs again.
class MidiDelivery {
public:
  // Any thread. The delivery, started at the first use; it lives as long as the process.
  static MidiDelivery& Get();

  void Add(const std::shared_ptr<MidiInPort>& port);
  // Any thread but the delivery thread's. Returns once the delivery thread has handed the port's
  // buffers back (reset) or sent its last callback and forgotten it (close).
  void Reset(MidiInPort& port);
  void Close(MidiInPort& port);
  bool OnThread() const { return std::this_thread::get_id() == m_id; }
  void Wake() { sem_post(&m_wake); }

private:
  MidiDelivery();
  void Run();
  // Delivery thread: carries out the resets and closes asked for; true when there were any.
  bool ServeRequests();
  void Request(MidiInPort& port, bool MidiInPort::*pending);

  sem_t m_wake;
  std::mutex m_lock;                    // guards the list and the ports' pending flags
  std::condition_variable m_served;
  std::vector<std::shared_ptr<MidiInPort>> m_ports;
  std::atomic<int> m_requests{0};       // requests not yet served: the thread looks between calls
  std::thread::id m_id;
};

// Open ports by handle. A handle is a number that is never given out twice, so a stale handle is
// refused instead of reaching a later port.
class InRegistry {
public:
  HMIDIIN Add(std::shared_ptr<MidiInPort> port);
  std::shared_ptr<MidiInPort> Find(HMIDIIN handle);
  void Remove(HMIDIIN handle);

private:
  std::mutex m_lock;
  uintptr_t m_next = 0;
  std::unordered_map<uintptr_t, std::shared_ptr<MidiInPort>> m_ports;
};
InRegistry g_inPorts;

// How many messages of one port the delivery thread hands on before it looks at the next port, so
// that a flood on one cable does not hold up the others for long.
constexpr int kBatch = 64;

}  // namespace

// ---------------------------------------------------------------------------------------------
// implementation
// ---------------------------------------------------------------------------------------------
namespace midi_layer {

// 64 KiB: more than one JACK cycle's MIDI buffer, so a full cycle waits for the delivery thread
// without loss; the pages are only taken as input reaches them.
MidiInFeed::MidiInFeed() : m_ring(1 << 16) {}

void WakeMidiDelivery() { MidiDelivery::Get().Wake(); }

}  // namespace midi_layer

DWORD MidiInPort::Timestamp() const {
  return static_cast<DWORD>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - startTime).count());
}

void MidiInPort::Deliver(const std::vector<uint8_t>& message) {
  const uint8_t status = message[0];
  if (status != 0xF0) {
    if (status < 0x80) return;
    DWORD packed = 0;
    for (size_t i = 0; i < message.size() && i < 3; ++i) packed |= DWORD(message[i]) << (8 * i);
    DWORD time;
    {
      std::lock_guard<std::mutex> guard(lock);
      if (!started || stopping) return;
      time = Timestamp();
    }
    Call(MIM_DATA, packed, time);
    return;
  }
  // System-exclusive: fill the queued buffers in order; each buffer goes back when it is full or
  // holds the end of the message. Without a buffer the rest of the message is dropped.
  size_t done = 0;
  while (done < message.size()) {
    MIDIHDR* header;
    DWORD time;
    bool full;
    {
      std::lock_guard<std::mutex> guard(lock);
      if (!started || queue.empty() || stopping) {
        // The rest of this message is lost: its start does not stay in a buffer for the next one.
        if (!queue.empty() && !stopping) queue.front()->dwBytesRecorded = 0;
        return;
      }
      header = queue.front();
      const size_t room = header->dwBufferLength - header->dwBytesRecorded;
      const size_t take = std::min(room, message.size() - done);
      std::memcpy(header->lpData + header->dwBytesRecorded, message.data() + done, take);
      header->dwBytesRecorded += static_cast<DWORD>(take);
      done += take;
      full = header->dwBytesRecorded == header->dwBufferLength || done == message.size();
      if (full) {
        queue.pop_front();
        header->dwFlags = (header->dwFlags & ~DWORD(MHDR_INQUEUE)) | MHDR_DONE;
      }
      time = Timestamp();
    }
    if (full) Call(MIM_LONGDATA, reinterpret_cast<DWORD_PTR>(header), time);
  }
}

void MidiInPort::ReturnBuffers() {
  std::deque<MIDIHDR*> returned;
  {
    std::lock_guard<std::mutex> guard(lock);
    started = false;
    if (stopping) return;
    returned.swap(queue);
    for (MIDIHDR* header : returned) {
      header->dwBytesRecorded = 0;
      header->dwFlags = (header->dwFlags & ~DWORD(MHDR_INQUEUE)) | MHDR_DONE;
    }
  }
  for (MIDIHDR* header : returned) Call(MIM_LONGDATA, reinterpret_cast<DWORD_PTR>(header), 0);
}

namespace {

MidiDelivery& MidiDelivery::Get() {
  // Never destroyed: the thread may still wait on its semaphore while the process ends.
  static MidiDelivery* delivery = new MidiDelivery();
  return *delivery;
}

MidiDelivery::MidiDelivery() {
  sem_init(&m_wake, 0, 0);
  std::thread thread([this] { Run(); });
  m_id = thread.get_id();
  thread.detach();
}

void MidiDelivery::Add(const std::shared_ptr<MidiInPort>& port) {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_ports.push_back(port);
    m_requests.fetch_add(1);   // its MIM_OPEN
  }
  Wake();
}

void MidiDelivery::Request(MidiInPort& port, bool MidiInPort::*pending) {
  std::unique_lock<std::mutex> guard(m_lock);
  if (port.closed) return;
  if (!(port.*pending)) {
    port.*pending = true;
    m_requests.fetch_add(1);
  }
  Wake();
  m_served.wait(guard, [&] { return !(port.*pending) || port.closed; });
}

void MidiDelivery::Reset(MidiInPort& port) { Request(port, &MidiInPort::resetPending); }
void MidiDelivery::Close(MidiInPort& port) { Request(port, &MidiInPort::closePending); }

bool MidiDelivery::ServeRequests() {
  if (m_requests.load() == 0) return false;
  struct Work {
    std::shared_ptr<MidiInPort> port;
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
  std::vector<std::shared_ptr<MidiInPort>> ports;
  std::vector<uint8_t> message;
  message.reserve(4096);
  for (;;) {
    while (sem_wait(&m_wake) != 0 && errno == EINTR) {
    }
    // Until a whole pass over the ports finds nothing more to do.
    for (bool busy = true; busy;) {
      busy = ServeRequests();
      {
        std::lock_guard<std::mutex> guard(m_lock);
        ports = m_ports;
      }
      for (const auto& port : ports) {
        for (int n = 0; n < kBatch; ++n) {
          // A reset or close waits for no more than the one callback under way.
          if (m_requests.load() != 0) {
            busy = true;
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

HMIDIIN InRegistry::Add(std::shared_ptr<MidiInPort> port) {
  std::lock_guard<std::mutex> guard(m_lock);
  const uintptr_t key = ++m_next;
  port->handle = reinterpret_cast<HMIDIIN>(key);
  m_ports[key] = std::move(port);
  return reinterpret_cast<HMIDIIN>(key);
}

std::shared_ptr<MidiInPort> InRegistry::Find(HMIDIIN handle) {
  std::lock_guard<std::mutex> guard(m_lock);
  auto it = m_ports.find(reinterpret_cast<uintptr_t>(handle));
  return it == m_ports.end() ? nullptr : it->second;
}

void InRegistry::Remove(HMIDIIN handle) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_ports.erase(reinterpret_cast<uintptr_t>(handle));
}

}  // namespace

MMRESULT midiInOpen(HMIDIIN* handle, UINT id, DWORD_PTR callback, DWORD_PTR instance, DWORD flags,
                    const char* portTitle) {
  if (handle == nullptr) return Fail(MMSYSERR_INVALPARAM);
  *handle = nullptr;
  midi_layer::PortIdentity identity;
  if (id == MIDI_OWN_PORT) {
    // JACK when its server answers, else the ALSA sequencer: where other programs look for ports.
    identity = {midi_layer::JackServerRuns() ? midi_layer::MidiSystem::Jack : midi_layer::MidiSystem::Alsa, "", 0};
  } else if (!midi_layer::CataloguedInput(id, &identity)) {
    return Fail(MMSYSERR_BADDEVICEID);
  }
  if (flags != CALLBACK_NULL && !(flags == CALLBACK_FUNCTION && callback != 0))
    return Fail(MMSYSERR_INVALFLAG);

  auto port = std::make_shared<MidiInPort>();
  port->callback = flags == CALLBACK_FUNCTION ? reinterpret_cast<MIDIINPROC>(callback) : nullptr;
  port->instance = instance;
  MMRESULT failure = MMSYSERR_NOERROR;
  port->backend = identity.system == midi_layer::MidiSystem::Jack
                      ? midi_layer::JackOpenInput(identity, portTitle, &port->feed, &failure)
                      : midi_layer::RtMidiOpenInput(identity, portTitle, &port->feed, &failure);
  if (!port->backend) return failure;
  // Input waits in the feed (it is not accepted before midiInStart) until the delivery thread runs.
  *handle = g_inPorts.Add(port);
  MidiDelivery::Get().Add(port);
  return MMSYSERR_NOERROR;
}

MMRESULT midiInPrepareHeader(HMIDIIN handle, MIDIHDR* header, UINT size) {
  auto port = g_inPorts.Find(handle);
  if (!port) return Fail(MMSYSERR_INVALHANDLE);
  if (midi_layer::CheckHeader(header, size) != MMSYSERR_NOERROR) return Fail(MMSYSERR_INVALPARAM);
  std::lock_guard<std::mutex> guard(port->lock);
  header->dwFlags |= MHDR_PREPARED;
  return MMSYSERR_NOERROR;
}

MMRESULT midiInUnprepareHeader(HMIDIIN handle, MIDIHDR* header, UINT size) {
  auto port = g_inPorts.Find(handle);
  if (!port) return Fail(MMSYSERR_INVALHANDLE);
  if (midi_layer::CheckHeader(header, size) != MMSYSERR_NOERROR) return Fail(MMSYSERR_INVALPARAM);
  std::lock_guard<std::mutex> guard(port->lock);
  if (header->dwFlags & MHDR_INQUEUE) return Fail(MIDIERR_STILLPLAYING);
  header->dwFlags &= ~DWORD(MHDR_PREPARED);
  return MMSYSERR_NOERROR;
}

MMRESULT midiInAddBuffer(HMIDIIN handle, MIDIHDR* header, UINT size) {
  auto port = g_inPorts.Find(handle);
  if (!port) return Fail(MMSYSERR_INVALHANDLE);
  if (midi_layer::CheckHeader(header, size) != MMSYSERR_NOERROR) return Fail(MMSYSERR_INVALPARAM);
  std::lock_guard<std::mutex> guard(port->lock);
  if (!(header->dwFlags & MHDR_PREPARED)) return Fail(MIDIERR_UNPREPARED);
  if (header->dwFlags & MHDR_INQUEUE) return Fail(MIDIERR_STILLPLAYING);
  header->dwBytesRecorded = 0;
  header->dwFlags = (header->dwFlags & ~DWORD(MHDR_DONE)) | MHDR_INQUEUE;
  port->queue.push_back(header);
  return MMSYSERR_NOERROR;
}

MMRESULT midiInStart(HMIDIIN handle) {
  auto port = g_inPorts.Find(handle);
  if (!port) return Fail(MMSYSERR_INVALHANDLE);
  std::lock_guard<std::mutex> guard(port->lock);
  if (!port->started) port->startTime = Clock::now();
  port->started = true;
  port->feed.SetAccepting(true);
  return MMSYSERR_NOERROR;
}

MMRESULT midiInStop(HMIDIIN handle) {
  auto port = g_inPorts.Find(handle);
  if (!port) return Fail(MMSYSERR_INVALHANDLE);
  std::lock_guard<std::mutex> guard(port->lock);
  port->started = false;
  port->feed.SetAccepting(false);
  return MMSYSERR_NOERROR;
}

MMRESULT midiInReset(HMIDIIN handle) {
  auto port = g_inPorts.Find(handle);
  if (!port) return Fail(MMSYSERR_INVALHANDLE);
  port->feed.SetAccepting(false);
  MidiDelivery& delivery = MidiDelivery::Get();
  if (delivery.OnThread()) {
    port->ReturnBuffers();   // called from a callback: the buffers go back at once
    return MMSYSERR_NOERROR;
  }
  if (port->closing.load()) return Fail(MMSYSERR_INVALHANDLE);
  delivery.Reset(*port);
  return MMSYSERR_NOERROR;
}

MMRESULT midiInClose(HMIDIIN handle) {
  auto port = g_inPorts.Find(handle);
  if (!port) return Fail(MMSYSERR_INVALHANDLE);
  MidiDelivery& delivery = MidiDelivery::Get();
  if (delivery.OnThread()) return Fail(MMSYSERR_ERROR, "a port cannot be closed from a callback");
  if (port->closing.exchange(true)) return Fail(MMSYSERR_INVALHANDLE);
  port->feed.SetAccepting(false);
  // Once the backend's side is gone, its thread offers nothing more.
  std::unique_ptr<midi_layer::MidiInBackendPort> backend;
  {
    std::lock_guard<std::mutex> guard(port->lock);
    backend = std::move(port->backend);
  }
  backend.reset();
  {
    std::lock_guard<std::mutex> guard(port->lock);
    port->stopping = true;
    port->started = false;
    // Buffers still queued are not touched again: they are the caller's from here on.
    for (MIDIHDR* header : port->queue) header->dwFlags &= ~DWORD(MHDR_INQUEUE);
    port->queue.clear();
  }
  delivery.Close(*port);
  g_inPorts.Remove(handle);
  return MMSYSERR_NOERROR;
}

MMRESULT midiInGetState(HMIDIIN handle) {
  auto port = g_inPorts.Find(handle);
  if (!port) return Fail(MMSYSERR_INVALHANDLE);
  std::lock_guard<std::mutex> guard(port->lock);
  if (!port->backend) return Fail(MMSYSERR_INVALHANDLE);
  return port->backend->State();
}
