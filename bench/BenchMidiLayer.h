// BenchMidiLayer.h
// A stand-in MIDI layer, which the engine benchmark chooses in place of the machine's MIDI systems:
// the benchmark hands messages to a forwarding end's callback itself and times the receiving
// end's output calls, so a row measures the cable and nothing of a MIDI system.
//
// Device ids 0 to kPorts-1 exist in both directions. An input port is what a forwarding end opened
// with midiInOpen; the benchmark delivers to it on its own thread, as the layer's delivery thread
// would: short messages as MIM_DATA, system-exclusive data into the queued buffers, each filled
// buffer handed back through MIM_LONGDATA. An output port calls the hook set for its id.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/MidiLayer.h"

namespace benchmidi {

// The stand-in, for UseMidiLayer. Its ports are the process's own: the functions below reach the
// ports of whichever stand-in layer is chosen.
std::unique_ptr<MidiLayer> MakeLayer();

constexpr int kPorts = 256;

// Called on the receiving end's cable thread, inside midiOutShortMsg and midiOutLongMsg.
class OutputHook {
public:
  virtual ~OutputHook() = default;
  virtual void Short(uint32_t packed) = 0;
  virtual void Long(const unsigned char* data, size_t size) = 0;
};

// Any thread, before the receiving end opens output port `id`; null removes it.
void SetOutputHook(int id, OutputHook* hook);

class InputPort;

// Any thread. The input port `id` once a forwarding end has opened and started it, or null when
// that has not happened within `limit`. The port stays usable after the cable closes it: delivery
// then does nothing.
std::shared_ptr<InputPort> WaitInputStarted(int id, std::chrono::milliseconds limit);

// One thread at a time per port, as the layer's delivery thread. Hands one short message to the
// callback; false when the port is no longer started (nothing was delivered). `handedOverNs`,
// when not null, gets the clock reading taken just before the callback is called.
bool DeliverShort(InputPort& port, uint32_t packed, int64_t* handedOverNs = nullptr);

// As DeliverShort, for one system-exclusive message: its bytes go into the queued buffers in
// order, each buffer handed back once full or holding the end; data without a buffer is dropped.
// `handedOverNs` gets the clock reading before the first buffer is handed back.
bool DeliverSysex(InputPort& port, const unsigned char* data, size_t size,
                  int64_t* handedOverNs = nullptr);

}  // namespace benchmidi
