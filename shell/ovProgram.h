// ovProgram.h
// What the windows need of the program, handed to each window when it is built, so that no window
// reaches back into the application: the settings every window shares, the port catalogue, the
// help viewer and the tray icon.
#pragma once
#include <wx/arrstr.h>
#include <wx/string.h>

#include "engine/CableSettings.h"

class MidiPorts;
class ovFoundCables;
class ovTaskBarIcon;
class wxHtmlHelpController;

// What a cable page needs of the program. GUI thread, both calls.
class ovCableDefaults {
public:
  // The program's mode: a page in server mode listens, so its remote host is not to be edited.
  // Read whenever the page shows its controls or starts a cable.
  virtual bool GetServerMode() const = 0;
  // Copies the program-wide settings of a cable (mode, listening address, allowed peers and the
  // list that a listener asks, reconnect) into `settings`, under the parameter lock; for a server
  // cable while announcing is on, also how it is announced (named after settings.title, with the
  // MIDI port of its direction), so the cable's own settings go in first.
  virtual void FillProgramSettings(CableSettings& settings) const = 0;

protected:
  ~ovCableDefaults() = default;
};

// What the main window needs of the program. GUI thread, all of it.
class ovProgram : public ovCableDefaults {
public:
  virtual void SetServerMode(bool serverMode) = 0;
  // Whether cables started from now on connect again by themselves.
  virtual bool GetReconnect() const = 0;
  virtual void SetReconnect(bool reconnect) = 0;
  // Whether forwarding cables started from now on carry clock, transport and system common messages.
  virtual bool GetCarryClock() const = 0;
  virtual void SetCarryClock(bool carry) = 0;
  // Keeps the reconnect, clock and announce settings, as the user last chose them, for the next start.
  virtual void WriteSettings() = 0;
  // Whether server cables started from now on are announced on the local network while they
  // listen; kept in the user's settings by WriteSettings.
  virtual bool GetAnnounce() const = 0;
  virtual void SetAnnounce(bool announce) = 0;
  // While leashed, "New Connection" stops making cables at eight.
  virtual bool IsLeashed() const = 0;
  // Hands out the port of the next new cable and advances the counter by one.
  virtual int GetNextPort() = 0;
  virtual void SetNextPort(int port) = 0;
  // The machine's MIDI ports as start-up found them; it outlives every window.
  virtual const MidiPorts& GetMidiPorts() const = 0;
  // The peers server cables let in, as the user writes them; whether -allow gave them; a new list
  // for every peer from now on, kept as the setting.
  virtual wxString GetAllowedPeers() const = 0;
  virtual bool AllowedPeersFromCommandLine() const = 0;
  virtual void SetAllowedPeers(wxString hosts) = 0;
  // The lines that refuse the entries of a list of allowed peers; empty when every entry is taken.
  virtual wxArrayString ProblemsOfAllowedPeers(const wxString& hosts) const = 0;
  // The cables found on the local network, shared by every client page; it outlives the windows.
  virtual ovFoundCables* GetFoundCables() = 0;
  // The program's version, as the About box names it.
  virtual wxString GetVersion() const = 0;
  // The help viewer, or null before it is made.
  virtual wxHtmlHelpController* GetHelpController() const = 0;
  // The tray icon, or null; DestroyTaskBarIcon removes it.
  virtual ovTaskBarIcon* GetTaskBarIcon() const = 0;
  virtual void DestroyTaskBarIcon() = 0;

protected:
  ~ovProgram() = default;
};
