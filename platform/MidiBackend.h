// MidiBackend.h
// Inside the MIDI services layer only: what its files share. The public side is MidiServices.h.
//
// The layer is cut by concern: MidiServices.cpp forwards the free functions to the chosen layer;
// the system layer (MidiSystemLayer.h) holds its catalogue (MidiCatalogue.cpp), its open ports
// under one handle registry (MidiOpenPorts.h), the calls of the two directions (MidiInPort.cpp,
// MidiOutPort.cpp) and its delivery thread (MidiDelivery.cpp); MidiErrors.cpp has the error codes
// and texts. Each MIDI system has a backend of its own: JACK's client (MidiJackClient.cpp, one per
// program) and its ports (MidiJackPorts.cpp), and RtMidi for the ALSA sequencer
// (MidiRtMidiBackend.cpp).
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/MidiRing.h"
#include "platform/MidiSchedule.h"
#include "platform/MidiServices.h"

namespace midi_layer {

// The MIDI systems, in the fixed order in which the catalogue lists them.
enum class MidiSystem { Alsa, Jack };

// One port of the catalogue: the system it belongs to and the name it had at start-up. Ports of
// the same system with the same name are told apart by their order.
struct PortIdentity {
  MidiSystem system;
  std::string name;
  unsigned occurrence;
};

// The identity midiInOpen and midiOutOpen give the cable's own port (MIDI_OWN_PORT): no name.
inline bool IsOwnPortIdentity(const PortIdentity& identity) { return identity.name.empty(); }

// Errors ----------------------------------------------------------------------------------------

// Any thread. Records `detail` as the reason of `code` for this thread's next error-text call and
// returns `code`.
MMRESULT Fail(MMRESULT code, const std::string& detail = std::string());
// MMSYSERR_INVALPARAM for a header that cannot hold a message, else 0.
MMRESULT CheckHeader(const MIDIHDR* header, UINT size);
// The length of a short message by its status byte: 1, 2 or 3.
size_t ShortMessageLength(uint8_t status);
// The text of `code`, with the words of this thread's last failure of that code added.
MMRESULT ErrorText(MMRESULT code, char* text, UINT size);

// Input -----------------------------------------------------------------------------------------

class MidiDelivery;

// Where a backend puts the input of one open port: a lock-free ring read by the layer's delivery
// thread. One producer thread at a time (JACK's process thread or RtMidi's reader). Each message
// carries the time at which the delivery thread hands it on (MidiSchedule.h); a message offered
// without one is handed on as soon as the thread reaches it.
class MidiInFeed {
public:
  explicit MidiInFeed(MidiDelivery& delivery);
  // Producer thread: never blocks, locks or allocates. False when the message was not taken
  // (input not started, or the delivery thread so far behind that the ring is full).
  bool Offer(const uint8_t* data, size_t size, const MidiInStamp& stamp = MidiInStamp()) {
    if (!m_accepting.load(std::memory_order_acquire) || size == 0) return false;
    uint8_t head[kStampBytes];
    std::memcpy(head, &stamp.dueUsecs, sizeof stamp.dueUsecs);
    std::memcpy(head + sizeof stamp.dueUsecs, &stamp.cycleUsecs, sizeof stamp.cycleUsecs);
    return m_ring.Push(head, sizeof head, data, size);
  }
  void SetAccepting(bool accepting) { m_accepting.store(accepting, std::memory_order_release); }
  // Producer thread, after one or more offers taken: wakes the delivery thread, which then looks
  // at every open input port of its layer. Only a semaphore post.
  void WakeDelivery() const;
  // The delivery this feed wakes: ports of one layer share it, so a producer serving many ports
  // wakes it once for all of them.
  const MidiDelivery* Delivery() const { return &m_delivery; }
  // Delivery thread: the stamp of the oldest message; false when there is none.
  bool Next(MidiInStamp* stamp) const {
    uint8_t head[kStampBytes];
    if (!m_ring.PeekHead(head, sizeof head)) return false;
    std::memcpy(&stamp->dueUsecs, head, sizeof stamp->dueUsecs);
    std::memcpy(&stamp->cycleUsecs, head + sizeof stamp->dueUsecs, sizeof stamp->cycleUsecs);
    return true;
  }
  // Delivery thread: the oldest message's bytes.
  bool Take(std::vector<uint8_t>& message) { return m_ring.Pop(message, kStampBytes); }
  // Any thread but JACK's process thread: the port's state changed to `state` (what
  // midiInGetState answers; 0 once it works again). The delivery thread hands it to the callback
  // as MIM_PORTSTATE; a change not yet handed on gives way to a newer one.
  void ReportState(MMRESULT state) {
    m_state.store(state);
    m_stateChanged.store(true);
    WakeDelivery();
  }
  // Delivery thread: the state to hand on, if it changed.
  bool TakeState(MMRESULT* state) {
    if (!m_stateChanged.exchange(false)) return false;
    *state = m_state.load();
    return true;
  }

private:
  // A stamp as the ring stores it, before the message's bytes.
  static constexpr size_t kStampBytes = sizeof(uint64_t) + sizeof(uint32_t);
  MidiDelivery& m_delivery;
  std::atomic<bool> m_accepting{false};
  std::atomic<MMRESULT> m_state{MMSYSERR_NOERROR};
  std::atomic<bool> m_stateChanged{false};
  MidiRing m_ring;
};

// A backend's side of an open input port. Its destructor returns once the backend calls its feed
// no more.
class MidiInBackendPort {
public:
  virtual ~MidiInBackendPort() = default;
  // Any thread. 0 while the port can still receive; MMSYSERR_NODRIVER, with the reason recorded
  // by Fail, once the port picked has gone or the MIDI system has stopped.
  virtual MMRESULT State() { return MMSYSERR_NOERROR; }
};

// A backend's side of an open output port. One sending thread at a time.
class MidiOutBackendPort {
public:
  virtual ~MidiOutBackendPort() = default;
  // Sends one whole message, or fails with a code recorded by Fail. `abandon` is set when the port
  // is being closed: a send waiting for room gives up.
  virtual MMRESULT Send(const uint8_t* data, size_t size, const std::atomic<bool>& abandon) = 0;
  // Returns once everything sent has left, or when it never will (the system stopped).
  virtual void Drain() {}
  virtual MMRESULT State() { return MMSYSERR_NOERROR; }
};

// Backends --------------------------------------------------------------------------------------

// The current names of a system's ports, the program's own left out; false when the system does
// not answer. Never starts a JACK server.
bool JackListPorts(std::vector<std::string>* outputs, std::vector<std::string>* inputs);
bool RtMidiListPorts(std::vector<std::string>* outputs, std::vector<std::string>* inputs);

// Any thread. True when a JACK server answers (the program's JACK client is, or can be, open).
bool JackServerRuns();

// Open a port of the program's own connected to the catalogued port `target` (left unconnected
// for the cable's own port, IsOwnPortIdentity: an ALSA sequencer port is then a virtual one); `title` names it
// where the system shows names (null: a fallback name). Null with the failure recorded by Fail.
std::unique_ptr<MidiInBackendPort> JackOpenInput(const PortIdentity& target, const char* title,
                                                 MidiInFeed* feed, MMRESULT* failure);
std::unique_ptr<MidiOutBackendPort> JackOpenOutput(const PortIdentity& target, const char* title,
                                                   MMRESULT* failure);
std::unique_ptr<MidiInBackendPort> RtMidiOpenInput(const PortIdentity& target, const char* title,
                                                   MidiInFeed* feed, MMRESULT* failure);
std::unique_ptr<MidiOutBackendPort> RtMidiOpenOutput(const PortIdentity& target, const char* title,
                                                     MMRESULT* failure);

// The calling thread's arrival time for what it sends (midiOutSetArrival); 0 for none.
uint64_t SendersArrival();
// Now on the clock the layer times messages by (and midiOutSetArrival's times are on), in
// microseconds: std::chrono::steady_clock. Realtime-safe.
uint64_t SteadyUsecs();

}  // namespace midi_layer
