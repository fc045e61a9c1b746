// MidiLayer.h
// The object behind the MIDI services: one layer, chosen once at start-up, to which every
// function of MidiServices.h forwards.
#pragma once
#include <memory>

#include "platform/MidiServices.h"

// What a MIDI layer answers for the functions of MidiServices.h, one method per function with the
// same arguments, results and thread rules (the two error-text calls share ErrorText). The layers:
// the machine's MIDI systems (MakeSystemMidiLayer), the benchmark's stand-in, test doubles.
class MidiLayer {
public:
  virtual ~MidiLayer() = default;

  virtual UINT OutGetNumDevs() = 0;
  virtual UINT InGetNumDevs() = 0;
  virtual MMRESULT OutGetDevCaps(UINT_PTR id, MIDIOUTCAPSA* caps, UINT size) = 0;
  virtual MMRESULT InGetDevCaps(UINT_PTR id, MIDIINCAPSA* caps, UINT size) = 0;

  virtual MMRESULT InOpen(HMIDIIN* handle, UINT id, DWORD_PTR callback, DWORD_PTR instance, DWORD flags,
                          const char* portTitle) = 0;
  virtual MMRESULT InPrepareHeader(HMIDIIN handle, MIDIHDR* header, UINT size) = 0;
  virtual MMRESULT InUnprepareHeader(HMIDIIN handle, MIDIHDR* header, UINT size) = 0;
  virtual MMRESULT InAddBuffer(HMIDIIN handle, MIDIHDR* header, UINT size) = 0;
  virtual MMRESULT InStart(HMIDIIN handle) = 0;
  virtual MMRESULT InStop(HMIDIIN handle) = 0;
  virtual MMRESULT InReset(HMIDIIN handle) = 0;
  virtual MMRESULT InClose(HMIDIIN handle) = 0;
  virtual MMRESULT InGetState(HMIDIIN handle) = 0;

  virtual MMRESULT OutOpen(HMIDIOUT* handle, UINT id, DWORD_PTR callback, DWORD_PTR instance, DWORD flags,
                           const char* portTitle) = 0;
  virtual MMRESULT OutShortMsg(HMIDIOUT handle, DWORD message) = 0;
  virtual MMRESULT OutPrepareHeader(HMIDIOUT handle, MIDIHDR* header, UINT size) = 0;
  virtual MMRESULT OutLongMsg(HMIDIOUT handle, MIDIHDR* header, UINT size) = 0;
  virtual MMRESULT OutUnprepareHeader(HMIDIOUT handle, MIDIHDR* header, UINT size) = 0;
  virtual MMRESULT OutClose(HMIDIOUT handle) = 0;
  virtual MMRESULT OutGetState(HMIDIOUT handle) = 0;

  virtual MMRESULT ErrorText(MMRESULT error, char* text, UINT size) = 0;
};

// The MIDI systems a system layer serves. The catalogue lists them in this order: the ALSA
// sequencer (through RtMidi) first, then JACK (on libjack, one client for the whole program).
enum MidiSystems : unsigned {
  kMidiAlsaSequencer = 1u << 0,
  kMidiJack = 1u << 1,
  kMidiAllSystems = kMidiAlsaSequencer | kMidiJack,
};

// Any thread. A layer on the machine's MIDI systems, those of `systems` that answer. Its catalogue
// is taken at its first call that needs it (a port count, a name, an open by device id) and kept
// for the layer's life, so a test that makes the layer before its own ports and asks it afterwards
// finds them listed. The cable's own port (MIDI_OWN_PORT) goes to JACK when its server answers,
// else to the ALSA sequencer. The program's JACK client is shared by every such layer and closed
// as the program ends.
std::unique_ptr<MidiLayer> MakeSystemMidiLayer(unsigned systems = kMidiAllSystems);

// Chooses the layer every function of MidiServices.h forwards to from now on, and destroys the one
// chosen before (after which no callback of its ports runs). Once at start-up, before any call of
// MidiServices.h; a test may choose again between two tests, when no port of the previous layer is
// open and no other thread calls the services. Until a layer is chosen (or with null), the
// services list no port and refuse every open with MMSYSERR_NODRIVER. The layer chosen last is
// kept until the process ends: threads that still call it among the exit handlers find it there.
void UseMidiLayer(std::unique_ptr<MidiLayer> layer);
