// MidiOpenPorts.h
// Inside the MIDI services layer: a system layer's open ports of both directions, and the one
// registry that finds them by handle.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/MidiBackend.h"

namespace midi_layer {

// An open input port. Three kinds of thread meet here: the backend's (JACK's process thread or
// RtMidi's reader), which only offers messages to the feed; the delivery thread, which calls the
// program back; and the program's threads calling the functions of the layer.
struct InPort {
  using Clock = std::chrono::steady_clock;
  explicit InPort(MidiDelivery& delivery) : feed(delivery) {}

  HMIDIIN handle = nullptr;
  MIDIINPROC callback = nullptr;
  DWORD_PTR instance = 0;
  MidiInFeed feed;
  std::atomic<bool> closing{false};

  std::mutex lock;                      // guards the backend's side, the buffers and the start state
  std::unique_ptr<MidiInBackendPort> backend;
  std::deque<MIDIHDR*> queue;
  bool started = false;
  bool stopping = false;                // set by close: buffers are the caller's again
  Clock::time_point startTime;

  // Guarded by the delivery's lock: what the delivery thread still has to do for the port.
  bool openPending = true;
  bool resetPending = false;
  bool closePending = false;
  bool closed = false;

  // Delivery thread: hands one message to the callback (system-exclusive data into the queued
  // buffers), hands every queued buffer back empty, calls the callback.
  void Deliver(const std::vector<uint8_t>& message);
  void ReturnBuffers();
  void Call(UINT message, DWORD_PTR param1, DWORD_PTR param2) {
    if (callback) callback(handle, message, instance, param1, param2);
  }
  DWORD Timestamp() const;
};

// An open output port. `lock` holds a send in progress, so that a close from another thread waits
// for it (a send waiting for room gives up once `closing` is set).
struct OutPort {
  std::mutex lock;
  std::atomic<bool> closing{false};
  std::unique_ptr<MidiOutBackendPort> backend;
};

// Open ports of both directions by handle. Any thread. A handle is a number never given out twice
// in the process (across directions and layers), so a stale handle, or one of the other direction,
// is refused instead of reaching another port.
class MidiHandles {
public:
  HMIDIIN Add(std::shared_ptr<InPort> port) {
    const uintptr_t key = NextKey();
    port->handle = reinterpret_cast<HMIDIIN>(key);
    Insert(key, Entry{std::move(port), nullptr});
    return reinterpret_cast<HMIDIIN>(key);
  }
  HMIDIOUT Add(std::shared_ptr<OutPort> port) {
    const uintptr_t key = NextKey();
    Insert(key, Entry{nullptr, std::move(port)});
    return reinterpret_cast<HMIDIOUT>(key);
  }
  std::shared_ptr<InPort> Find(HMIDIIN handle) { return Lookup(reinterpret_cast<uintptr_t>(handle)).in; }
  std::shared_ptr<OutPort> Find(HMIDIOUT handle) { return Lookup(reinterpret_cast<uintptr_t>(handle)).out; }
  void Remove(HMIDIIN handle) { Erase(reinterpret_cast<uintptr_t>(handle)); }
  void Remove(HMIDIOUT handle) { Erase(reinterpret_cast<uintptr_t>(handle)); }
  // The handles open now, for a layer that ends with ports still open.
  void Open(std::vector<HMIDIIN>* inputs, std::vector<HMIDIOUT>* outputs) {
    std::lock_guard<std::mutex> guard(m_lock);
    for (const auto& entry : m_ports) {
      if (entry.second.in) inputs->push_back(reinterpret_cast<HMIDIIN>(entry.first));
      if (entry.second.out) outputs->push_back(reinterpret_cast<HMIDIOUT>(entry.first));
    }
  }

private:
  struct Entry {
    std::shared_ptr<InPort> in;
    std::shared_ptr<OutPort> out;
  };
  static uintptr_t NextKey() {
    static std::atomic<uintptr_t> next{0};
    return next.fetch_add(1) + 1;
  }
  void Insert(uintptr_t key, Entry entry) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_ports[key] = std::move(entry);
  }
  Entry Lookup(uintptr_t key) {
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_ports.find(key);
    return it == m_ports.end() ? Entry{} : it->second;
  }
  void Erase(uintptr_t key) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_ports.erase(key);
  }

  std::mutex m_lock;
  std::unordered_map<uintptr_t, Entry> m_ports;
};

}  // namespace midi_layer
