// MidiServices.h
// The MIDI services the program relies on: port lists, input with a callback, output of short and
// system-exclusive messages. Our own declarations; each function forwards to the layer chosen at
// start-up (MidiLayer.h): the machine's MIDI systems, built on RtMidi for the ALSA sequencer and on
// libjack for JACK (one client for the whole program, a port per open cable end), or a stand-in.
#pragma once
#include <cstddef>
#include <cstdint>

typedef unsigned int MMRESULT;
typedef uint32_t DWORD;
typedef uintptr_t DWORD_PTR;
typedef unsigned int UINT;
typedef uintptr_t UINT_PTR;

typedef struct MidiInPort* HMIDIIN;
typedef struct MidiOutPort* HMIDIOUT;

// Results. 0 is success; anything else is an error code that the error-text calls turn into text.
enum : MMRESULT {
  MMSYSERR_NOERROR = 0,
  MMSYSERR_ERROR = 1,
  MMSYSERR_BADDEVICEID = 2,
  MMSYSERR_ALLOCATED = 4,
  MMSYSERR_INVALHANDLE = 5,
  MMSYSERR_NODRIVER = 6,
  MMSYSERR_NOMEM = 7,
  MMSYSERR_BADERRNUM = 9,
  MMSYSERR_INVALFLAG = 10,
  MMSYSERR_INVALPARAM = 11,
  MIDIERR_UNPREPARED = 64,
  MIDIERR_STILLPLAYING = 65,
  MIDIERR_NOTREADY = 67,
};

// Messages handed to an input callback.
enum : UINT {
  MIM_OPEN = 0x3C1,
  MIM_CLOSE = 0x3C2,
  MIM_DATA = 0x3C3,       // param1: one short message, status in the lowest byte
  MIM_LONGDATA = 0x3C4,   // param1: the MIDIHDR* of a returned system-exclusive buffer
  MIM_ERROR = 0x3C5,
  MIM_LONGERROR = 0x3C6,
  // Ours: the port's state changed; param1 is what midiInGetState answers now (MMSYSERR_NODRIVER
  // once the port picked has gone or the JACK server has stopped, 0 once it works again).
  MIM_PORTSTATE = 0x3E0,
};

// Open flags.
enum : DWORD {
  CALLBACK_NULL = 0x00000000,
  CALLBACK_FUNCTION = 0x00030000,
};

// Buffer header flags.
enum : DWORD {
  MHDR_DONE = 0x00000001,
  MHDR_PREPARED = 0x00000002,
  MHDR_INQUEUE = 0x00000004,
};

// Port names are kept whole: a JACK port name ("client:port") can be long.
enum { MAXPNAMELEN = 512, MAXERRORLENGTH = 256 };

struct MIDIHDR {
  char* lpData;             // the buffer
  DWORD dwBufferLength;     // its size
  DWORD dwBytesRecorded;    // input: bytes recorded into it; set by the service
  DWORD_PTR dwUser;         // free for the caller
  DWORD dwFlags;            // MHDR_*
  MIDIHDR* lpNext;          // reserved for the service
  DWORD_PTR reserved;
};
typedef MIDIHDR* LPMIDIHDR;

struct MIDIINCAPSA {
  char szPname[MAXPNAMELEN];   // terminated port name
};
struct MIDIOUTCAPSA {
  char szPname[MAXPNAMELEN];
};

// The input callback. Runs on the layer's own delivery thread (one for every open input port), one
// call at a time, never on the caller of any function below and never on JACK's realtime thread;
// no call runs after midiInClose has returned. It may prepare, unprepare and add buffers of its port,
// but not reset, stop or close it. Messages: MIM_OPEN first and MIM_CLOSE last (both ignorable),
// MIM_DATA for each short message from midiInStart on, MIM_LONGDATA for each returned buffer,
// MIM_PORTSTATE when the port stops working and when it works again (ignorable).
typedef void (*MIDIINPROC)(HMIDIIN handle, UINT message, DWORD_PTR instance, DWORD_PTR param1,
                           DWORD_PTR param2);

// A device id of its own for midiInOpen and midiOutOpen: the cable's own port. Instead of joining
// a port of the catalogue, the call registers a port named after the title ("Wirrow:Cable 3 in" on
// JACK, a virtual port on the ALSA sequencer) and leaves it unconnected, for other programs to
// connect to in their own patchbays. JACK when its server runs, else the ALSA sequencer. The
// catalogue never lists it. It is the device id -1 of a cable page and of a preset. On JACK a
// titled own port that is closed stays registered with its connections, and the next open of the
// same title and direction gets it back: a cable stopped and started again keeps its name and what
// other programs joined to it.
enum : UINT { MIDI_OWN_PORT = 0xFFFFFFFFu };

// Port lists. The layer takes its catalogue of ports once, at the first call that needs it, and a
// device id (the position in that catalogue) keeps naming the same port for the life of the
// layer, whatever ports come and go later. The program's own ports are never listed.
UINT midiOutGetNumDevs();
UINT midiInGetNumDevs();
MMRESULT midiOutGetDevCapsA(UINT_PTR id, MIDIOUTCAPSA* caps, UINT size);
MMRESULT midiInGetDevCapsA(UINT_PTR id, MIDIINCAPSA* caps, UINT size);

// Input. Any thread but the callback's own for open, reset, stop and close. midiInOpen makes a port
// of the program's own, named "<portTitle> in" where the system shows names (JACK: "Cable 3 in";
// without a title a name unique in the program), and connects it to the port picked: when it
// returns, the port is connected; input counts from midiInStart. A system-exclusive message is
// recorded into the queued buffers in order; a buffer comes back when it is full or holds the end
// of the message, so a long message comes in buffer-sized pieces; with no buffer queued it is lost.
MMRESULT midiInOpen(HMIDIIN* handle, UINT id, DWORD_PTR callback, DWORD_PTR instance, DWORD flags,
                    const char* portTitle = nullptr);
MMRESULT midiInPrepareHeader(HMIDIIN handle, MIDIHDR* header, UINT size);
MMRESULT midiInUnprepareHeader(HMIDIIN handle, MIDIHDR* header, UINT size);
MMRESULT midiInAddBuffer(HMIDIIN handle, MIDIHDR* header, UINT size);
MMRESULT midiInStart(HMIDIIN handle);
MMRESULT midiInStop(HMIDIIN handle);
// Hands every queued buffer back through the callback with a recorded count of 0.
MMRESULT midiInReset(HMIDIIN handle);
// After it returns, no callback runs and no buffer of this port is touched; buffers still queued
// are left with MHDR_INQUEUE cleared and are not handed back.
MMRESULT midiInClose(HMIDIIN handle);
MMRESULT midiInGetErrorTextA(MMRESULT error, char* text, UINT size);
// Any thread. 0 while the port picked is there and its MIDI system runs; MMSYSERR_NODRIVER once
// the port picked has gone or the JACK server has stopped (the error text says which), and the
// callback is told (MIM_PORTSTATE). Nothing is received from then on. On JACK the port comes back
// by itself: when a server of the same name runs again (the layer asks now and then, and never
// starts one), its port is registered again under the same name and connected again to the port
// picked, found by name; equally when a port of that name returns. The callback is then told again,
// with 0. A cable that does not reconnect should say so and close the port.
MMRESULT midiInGetState(HMIDIIN handle);

// Output. One thread at a time per handle; midiOutClose may come from another thread during a
// send and waits for it. midiOutOpen names its port "<portTitle> out", as midiInOpen does. A short
// message is 1 to 3 bytes by its status byte. Over JACK a message is queued and played in the next
// cycles, none lost: a send waits only while the queue is full (MIDIERR_NOTREADY when JACK has run
// no cycle for a second); a message larger than one cycle's MIDI buffer is refused
// (MMSYSERR_INVALPARAM, the text gives the limit). Once the port picked has gone or the JACK server
// has stopped, sends fail with MMSYSERR_NODRIVER (never a silent success) until the port comes back
// as an input's does (see midiInGetState); what was queued for a stopped server is dropped.
MMRESULT midiOutOpen(HMIDIOUT* handle, UINT id, DWORD_PTR callback, DWORD_PTR instance, DWORD flags,
                     const char* portTitle = nullptr);
MMRESULT midiOutShortMsg(HMIDIOUT handle, DWORD message);
// The calling thread's sends from now on: the time at which what they carry reached the program,
// in std::chrono::steady_clock microseconds (a network read's receive time); 0, as at the
// thread's start, for "as it is sent". Over JACK a message plays one cycle after that time, so a
// reader woken late does not move it in time; one that came earlier than a cycle ago plays at
// once. A time ahead of now counts as now. The ALSA sequencer plays every message at once.
void midiOutSetArrival(uint64_t steadyUsecs);
MMRESULT midiOutPrepareHeader(HMIDIOUT handle, MIDIHDR* header, UINT size);
MMRESULT midiOutLongMsg(HMIDIOUT handle, MIDIHDR* header, UINT size);
// Answers MIDIERR_STILLPLAYING while the service still uses the buffer.
MMRESULT midiOutUnprepareHeader(HMIDIOUT handle, MIDIHDR* header, UINT size);
// Returns once everything queued has been played (or JACK has run no cycle for a second).
MMRESULT midiOutClose(HMIDIOUT handle);
MMRESULT midiOutGetErrorTextA(MMRESULT error, char* text, UINT size);
// As midiInGetState; may wait for a send in progress.
MMRESULT midiOutGetState(HMIDIOUT handle);
