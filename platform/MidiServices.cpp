// MidiServices.cpp
// The free functions of the MIDI services: each forwards to the layer chosen at start-up.
#include <atomic>
#include <chrono>
#include <mutex>

#include "platform/MidiBackend.h"
#include "platform/MidiLayer.h"

// ---------------------------------------------------------------------------------------------
// declarations
// ---------------------------------------------------------------------------------------------
namespace {

// What the services answer before a layer is chosen: no port, and an error for every call.
class NoMidiLayer : public MidiLayer {
public:
  // With both counts at 0, a caller that loops over the ports makes no further calls; one that
  // asks for an id anyway gets MMSYSERR_BADDEVICEID.
  UINT OutGetNumDevs() override { return 0; }
  UINT InGetNumDevs() override { return 0; }
  MMRESULT OutGetDevCaps(UINT_PTR, MIDIOUTCAPSA*, UINT) override { return NoPort(); }
  MMRESULT InGetDevCaps(UINT_PTR, MIDIINCAPSA*, UINT) override { return NoPort(); }
  MMRESULT InOpen(HMIDIIN* handle, UINT, DWORD_PTR, DWORD_PTR, DWORD, const char*) override {
    // Cleared even though the open fails, so a caller that ignores the result is not left with a
    // stale handle; a null `handle` is allowed.
    if (handle) *handle = nullptr;
    return NoDriver();
  }
  // No open succeeds on this layer, so a handle passed to it cannot be its own, whatever its
  // value.
  MMRESULT InPrepareHeader(HMIDIIN, MIDIHDR*, UINT) override { return BadHandle(); }
  MMRESULT InUnprepareHeader(HMIDIIN, MIDIHDR*, UINT) override { return BadHandle(); }
  MMRESULT InAddBuffer(HMIDIIN, MIDIHDR*, UINT) override { return BadHandle(); }
  MMRESULT InStart(HMIDIIN) override { return BadHandle(); }
  MMRESULT InStop(HMIDIIN) override { return BadHandle(); }
  MMRESULT InReset(HMIDIIN) override { return BadHandle(); }
  MMRESULT InClose(HMIDIIN) override { return BadHandle(); }
  MMRESULT InGetState(HMIDIIN) override { return BadHandle(); }
  MMRESULT OutOpen(HMIDIOUT* handle, UINT, DWORD_PTR, DWORD_PTR, DWORD, const char*) override {
    if (handle) *handle = nullptr;
    return NoDriver();
  }
  MMRESULT OutShortMsg(HMIDIOUT, DWORD) override { return BadHandle(); }
  MMRESULT OutPrepareHeader(HMIDIOUT, MIDIHDR*, UINT) override { return BadHandle(); }
  MMRESULT OutLongMsg(HMIDIOUT, MIDIHDR*, UINT) override { return BadHandle(); }
  MMRESULT OutUnprepareHeader(HMIDIOUT, MIDIHDR*, UINT) override { return BadHandle(); }
  MMRESULT OutClose(HMIDIOUT) override { return BadHandle(); }
  MMRESULT OutGetState(HMIDIOUT) override { return BadHandle(); }
  // Works without a layer, so the code a failed open returned can still be turned into text.
  MMRESULT ErrorText(MMRESULT error, char* text, UINT size) override {
    return midi_layer::ErrorText(error, text, size);
  }

private:
  static MMRESULT NoPort() { return midi_layer::Fail(MMSYSERR_BADDEVICEID); }
  static MMRESULT NoDriver() { return midi_layer::Fail(MMSYSERR_NODRIVER, "no MIDI layer was chosen"); }
  static MMRESULT BadHandle() { return midi_layer::Fail(MMSYSERR_INVALHANDLE); }
};

// Holds no state and is not owned through g_layer, so UseMidiLayer never deletes it.
NoMidiLayer g_noLayer;
// The chosen layer, owned here. Never destroyed but by the next choice: see UseMidiLayer.
std::atomic<MidiLayer*> g_layer{nullptr};
// Held through the old layer's destructor as well as the swap, so two switches cannot overlap.
std::mutex g_chooseLock;

// Loads the pointer anew for each service call. The acquire pairs with the exchange in
// UseMidiLayer: a thread that sees a new pointer also sees the layer fully built. Handles belong
// to the layer that opened them, so they do not carry over a switch.
MidiLayer& Layer() {
  MidiLayer* layer = g_layer.load(std::memory_order_acquire);
  return layer ? *layer : g_noLayer;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// implementation
// ---------------------------------------------------------------------------------------------
void UseMidiLayer(std::unique_ptr<MidiLayer> layer) {
  std::lock_guard<std::mutex> guard(g_chooseLock);
  // On the first choice the old pointer is null and the delete does nothing. Passing a null layer
  // puts g_noLayer back in service. The old layer dies at once while Layer() hands out plain
  // references, so switch only when no service call is running.
  delete g_layer.exchange(layer.release(), std::memory_order_acq_rel);
}

UINT midiOutGetNumDevs() { return Layer().OutGetNumDevs(); }
UINT midiInGetNumDevs() { return Layer().InGetNumDevs(); }
MMRESULT midiOutGetDevCapsA(UINT_PTR id, MIDIOUTCAPSA* caps, UINT size) {
  return Layer().OutGetDevCaps(id, caps, size);
}
MMRESULT midiInGetDevCapsA(UINT_PTR id, MIDIINCAPSA* caps, UINT size) {
  return Layer().InGetDevCaps(id, caps, size);
}

MMRESULT midiInOpen(HMIDIIN* handle, UINT id, DWORD_PTR callback, DWORD_PTR instance, DWORD flags,
                    const char* portTitle) {
  return Layer().InOpen(handle, id, callback, instance, flags, portTitle);
}
MMRESULT midiInPrepareHeader(HMIDIIN handle, MIDIHDR* header, UINT size) {
  return Layer().InPrepareHeader(handle, header, size);
}
MMRESULT midiInUnprepareHeader(HMIDIIN handle, MIDIHDR* header, UINT size) {
  return Layer().InUnprepareHeader(handle, header, size);
}
MMRESULT midiInAddBuffer(HMIDIIN handle, MIDIHDR* header, UINT size) {
  return Layer().InAddBuffer(handle, header, size);
}
MMRESULT midiInStart(HMIDIIN handle) { return Layer().InStart(handle); }
MMRESULT midiInStop(HMIDIIN handle) { return Layer().InStop(handle); }
MMRESULT midiInReset(HMIDIIN handle) { return Layer().InReset(handle); }
MMRESULT midiInClose(HMIDIIN handle) { return Layer().InClose(handle); }
// Input and output share one ErrorText, as both return the same MMRESULT codes.
MMRESULT midiInGetErrorTextA(MMRESULT error, char* text, UINT size) {
  return Layer().ErrorText(error, text, size);
}
MMRESULT midiInGetState(HMIDIIN handle) { return Layer().InGetState(handle); }

MMRESULT midiOutOpen(HMIDIOUT* handle, UINT id, DWORD_PTR callback, DWORD_PTR instance, DWORD flags,
                     const char* portTitle) {
  return Layer().OutOpen(handle, id, callback, instance, flags, portTitle);
}
// Runs on the caller's thread, so a layer that asks SendersArrival during the call gets the time
// this thread set.
MMRESULT midiOutShortMsg(HMIDIOUT handle, DWORD message) {
  return Layer().OutShortMsg(handle, message);
}
namespace {
// One value per thread, so senders on different threads do not overwrite each other's time; 0
// means not known, which ArrivalStamp takes as now.
thread_local uint64_t t_arrival = 0;
}  // namespace

// The value stays for every later send on this thread until it is set again; pass 0 to return to
// "now". Left at 5,000,000, it makes ArrivalStamp give 5,000,000 at time 5,002,000, but 5,500,000
// at 6,500,000, where kLongestAge bounds it.
void midiOutSetArrival(uint64_t steadyUsecs) { t_arrival = steadyUsecs; }

// Call it on the sending thread itself; another thread would read its own value.
uint64_t midi_layer::SendersArrival() { return t_arrival; }

// The steady clock never steps back, but its epoch is arbitrary: only differences mean anything,
// and times given to midiOutSetArrival must come from this same clock.
uint64_t midi_layer::SteadyUsecs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

MMRESULT midiOutPrepareHeader(HMIDIOUT handle, MIDIHDR* header, UINT size) {
  return Layer().OutPrepareHeader(handle, header, size);
}
MMRESULT midiOutLongMsg(HMIDIOUT handle, MIDIHDR* header, UINT size) {
  return Layer().OutLongMsg(handle, header, size);
}
MMRESULT midiOutUnprepareHeader(HMIDIOUT handle, MIDIHDR* header, UINT size) {
  return Layer().OutUnprepareHeader(handle, header, size);
}
MMRESULT midiOutClose(HMIDIOUT handle) { return Layer().OutClose(handle); }
MMRESULT midiOutGetErrorTextA(MMRESULT error, char* text, UINT size) {
  return Layer().ErrorText(error, text, size);
}
MMRESULT midiOutGetState(HMIDIOUT handle) { return Layer().OutGetState(handle); }
