// MidiPageLink.h
// What a cable thread needs of the cable page that owns it, and the thread-exit event type.
#pragma once
#include <memory>

#include <wx/event.h>
#include <wx/string.h>
#include <wx/thread.h>

// Queued to a page by its cable thread as the thread's last act: a wxCommandEvent whose id is the
// ending thread's id.
extern const wxEventType EVT_SIGNALTHREADEXIT;

class MidiPeerFilter;

class MidiPageLink {
public:
  // GUI thread: read by the cable thread's SetConnectionParameters before the thread runs.
  virtual wxString GetRemoteHost() const = 0;
  virtual int GetNPort() const = 0;
  virtual int GetMidiIn() const = 0;
  virtual int GetMidiOut() const = 0;
  // The cable's title on its page, such as "Cable 3"; the cable names its MIDI port after it
  // where the MIDI system shows port names.
  virtual wxString GetCableTitle() const { return wxString(); }
  // Server cables: the address to listen on (a dotted IPv4 address; empty: every interface), and
  // the peers let in (hosts separated by commas, as the user writes them; empty: every peer).
  virtual wxString GetBindAddress() const { return wxString(); }
  virtual wxString GetAllowedPeers() const { return wxString(); }
  // The program's list of allowed peers, shared by every cable, which asks it at each peer (a
  // cable that listens again then takes the list as it is now); null: the cable makes its own
  // from GetAllowedPeers.
  virtual std::shared_ptr<const MidiPeerFilter> GetPeerFilter() const { return nullptr; }
  // Whether the cable reconnects by itself when its connection fails or ends (a program-wide
  // setting, off unless the page says otherwise).
  virtual bool GetReconnect() const { return false; }
  // The application's parameter lock, held while the settings above are copied.
  virtual wxCriticalSection& GetParameterLock() = 0;

  // Any thread. Shows one line on the page, in call order; returns at once, but a writer that is
  // far ahead of the page (a flood of lines) may be held until the page catches up, a second at
  // most per line.
  virtual void WriteSystemMessage(wxString line) = 0;
  // Any thread. Takes ownership of the event and hands it to the page on the GUI thread.
  virtual void PostThreadEvent(wxEvent* event) = 0;
  // Any thread, also the MIDI layer's delivery thread: must return at once. The cable's figures
  // changed and its activity flag was clear; the next call comes only after the page has cleared
  // the flag (MidiThread::ClearActivity), so a page gets at most one call per refresh.
  virtual void NotifyActivity() {}

protected:
  ~MidiPageLink() = default;
};
