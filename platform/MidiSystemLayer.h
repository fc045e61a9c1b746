// MidiSystemLayer.h
// Inside the MIDI services layer: the layer on the machine's MIDI systems (the ALSA sequencer
// through RtMidi, JACK on libjack) that MakeSystemMidiLayer makes.
#pragma once
#include "platform/MidiBackend.h"
#include "platform/MidiCatalogue.h"
#include "platform/MidiDelivery.h"
#include "platform/MidiLayer.h"
#include "platform/MidiOpenPorts.h"

namespace midi_layer {

// Its catalogue, its open ports and its delivery thread are its own. The calls of the two
// directions live in MidiInPort.cpp and MidiOutPort.cpp; the rest in MidiSystemLayer.cpp.
class SystemLayer : public MidiLayer {
public:
  explicit SystemLayer(unsigned systems);
  // Closes the ports still open (their callbacks end), then ends the delivery thread.
  ~SystemLayer() override;

  UINT OutGetNumDevs() override { return m_catalogue.NumOutputs(); }
  UINT InGetNumDevs() override { return m_catalogue.NumInputs(); }
  MMRESULT OutGetDevCaps(UINT_PTR id, MIDIOUTCAPSA* caps, UINT size) override {
    return m_catalogue.OutputCaps(id, caps, size);
  }
  MMRESULT InGetDevCaps(UINT_PTR id, MIDIINCAPSA* caps, UINT size) override {
    return m_catalogue.InputCaps(id, caps, size);
  }

  MMRESULT InOpen(HMIDIIN* handle, UINT id, DWORD_PTR callback, DWORD_PTR instance, DWORD flags,
                  const char* portTitle) override;
  MMRESULT InPrepareHeader(HMIDIIN handle, MIDIHDR* header, UINT size) override;
  MMRESULT InUnprepareHeader(HMIDIIN handle, MIDIHDR* header, UINT size) override;
  MMRESULT InAddBuffer(HMIDIIN handle, MIDIHDR* header, UINT size) override;
  MMRESULT InStart(HMIDIIN handle) override;
  MMRESULT InStop(HMIDIIN handle) override;
  MMRESULT InReset(HMIDIIN handle) override;
  MMRESULT InClose(HMIDIIN handle) override;
  MMRESULT InGetState(HMIDIIN handle) override;

  MMRESULT OutOpen(HMIDIOUT* handle, UINT id, DWORD_PTR callback, DWORD_PTR instance, DWORD flags,
                   const char* portTitle) override;
  MMRESULT OutShortMsg(HMIDIOUT handle, DWORD message) override;
  MMRESULT OutPrepareHeader(HMIDIOUT handle, MIDIHDR* header, UINT size) override;
  MMRESULT OutLongMsg(HMIDIOUT handle, MIDIHDR* header, UINT size) override;
  MMRESULT OutUnprepareHeader(HMIDIOUT handle, MIDIHDR* header, UINT size) override;
  MMRESULT OutClose(HMIDIOUT handle) override;
  MMRESULT OutGetState(HMIDIOUT handle) override;

  MMRESULT ErrorText(MMRESULT error, char* text, UINT size) override {
    return midi_layer::ErrorText(error, text, size);
  }

private:
  // The identity of the cable's own port (MIDI_OWN_PORT): JACK when its server answers, else the
  // ALSA sequencer, among the layer's systems: where other programs look for ports.
  PortIdentity OwnPort() const;

  const unsigned m_systems;
  MidiCatalogue m_catalogue;
  MidiDelivery m_delivery;
  MidiHandles m_handles;
};

}  // namespace midi_layer
