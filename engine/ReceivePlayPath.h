// ReceivePlayPath.h
// The receiving end's way from the connection's bytes to its MIDI output: decode, play, and keep
// track of what the port was left holding.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <wx/string.h>

#include "engine/MidiClockMeter.h"
#include "engine/MidiHeldNotes.h"
#include "engine/MidiStream.h"
#include "engine/SysexLine.h"
#include "platform/MidiServices.h"

// Cable thread only. Fed what each read brings; plays every message as soon as its last byte has
// arrived: a short message through midiOutShortMsg (the decoder packs its bytes into the service's
// DWORD and the service sends them as bytes again), a system-exclusive message through
// midiOutLongMsg after its line is written.
class ReceivePlayPath {
public:
  // What the path tells the end it belongs to.
  class Host {
  public:
    virtual void PlayLine(const wxString& line) = 0;
    // One whole message of `bytes` bytes was played.
    virtual void Played(uint64_t bytes) = 0;
    // A clock (0xF8) was played at `usecs` (microseconds of the steady clock), after which the
    // clock reads `reading`.
    virtual void ClockPlayed(const MidiClockReading& reading, uint64_t usecs) {
      (void)reading;
      (void)usecs;
    }

  protected:
    ~Host() = default;
  };

  ReceivePlayPath(Host& host, bool sysex);

  // The port to play on, or null: without one the messages are decoded and counted, not played.
  void SetOutput(HMIDIOUT output) { m_output = output; }
  HMIDIOUT Output() const { return m_output; }
  // A new connection: a message the old peer left unfinished must not be completed by the new one.
  void NewStream();
  // Decodes `length` bytes and plays each message they complete; stops early, leaving the rest
  // unplayed, once `stop` reads true (a stop request goes before whatever is still to be played).
  template <class Stop>
  void Feed(const unsigned char* data, size_t length, Stop&& stop) {
    m_decoded.clear();
    m_reader->Feed(data, length, m_decoded);
    for (MidiStreamItem& item : m_decoded) {
      if (stop()) break;
      Play(item);
    }
  }
  // The stream has ended: what was gathered of a system-exclusive message is shown, not played.
  void Finish();
  // Writes how many system-exclusive lines were left unwritten in a second that has ended, or,
  // when `stopping`, in the second under way too. Returns whether a count is still held back.
  bool WriteMoreSysex(bool stopping);
  // Plays a release of every note and pedal the port still holds from this cable and writes how
  // many; nothing at all when nothing is held. Only what this cable left held: a port holding
  // nothing gets nothing, so no blanket all-notes-off reaches a synth that others may share.
  // Then puts the pitch bend (centre) and modulation (0) back where the cable moved them, without
  // a line.
  void ReleaseHeld();

  // Whether a failed send to the port has been said (until one works again).
  bool SendFailureWritten() const { return m_sendFailureWritten; }

private:
  void Play(MidiStreamItem& item);
  void PlaySysex(std::vector<unsigned char>& bytes);
  void WriteSysexLine(const std::vector<unsigned char>& bytes);
  // One short message to the port. A send the MIDI service refuses (its port gone, its server
  // stopped) is written once, with the service's text; the next send it takes again re-arms it.
  void PlayShort(uint32_t packed);

  Host& m_host;
  const bool m_sysex;
  HMIDIOUT m_output = nullptr;
  // What the short messages played on the port left held there: fed each one as it is played.
  MidiHeldNotes m_held;
  // And the bend and modulation they moved off rest.
  MidiMovedControls m_moved;
  bool m_sendFailureWritten = false;
  MIDIHDR m_header = {};
  SysexLineLimit m_sysexLines;
  std::unique_ptr<MidiStreamReader> m_reader;
  MidiClockMeter m_clock;   // fed each clock as it is played
  std::vector<MidiStreamItem> m_decoded;   // kept between reads so that its room is reused
};
