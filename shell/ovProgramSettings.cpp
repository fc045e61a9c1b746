// ovProgramSettings.cpp
// The settings every window of the program shares, the parameter lock, the port catalogue, and the
// tray icon and help viewer the main window uses.
#include "shell/ovProgramSettings.h"

#include <wx/config.h>

#include "engine/CableSettings.h"
#include "shell/ovAnnouncement.h"
#include "shell/ovTaskBarIcon.h"

// ---------------------------------------------------------------------------------------------------
// implementation
// ---------------------------------------------------------------------------------------------------

void ovProgramSettings::SetAllowedPeers(wxString hosts) {
  m_allowedPeers = hosts;
  m_peerFilter->SetList(hosts.utf8_string());
  wxConfigBase* config = wxConfigBase::Get();
  config->Write(kAllowedPeersKey, hosts);
  config->Flush();
}

wxArrayString ovProgramSettings::AllowedPeersProblems(const wxString& hosts) {
  wxArrayString problems;
  for (const std::string& p : MidiPeerFilter::ListProblems(hosts.utf8_string())) problems.push_back(wxString::FromUTF8(p));
  return problems;
}

void ovProgramSettings::FillProgramSettings(CableSettings& settings) const {
  wxCriticalSectionLocker lock(m_parameterLock);
  settings.server = m_serverMode;
  settings.bind = m_bindAddress;
  // The program's list, shared: a listening cable takes a changed list at its next peer.
  settings.allow = m_allowedPeers;
  settings.peerFilter = m_peerFilter;
  settings.reconnect = m_reconnect;
  settings.carryClock = m_carryClock;
  settings.announce = CableAnnouncement();
  if (m_announce && m_serverMode) {
    // Made on the first cable that needs it: a program that never announces never asks the daemon.
    if (!m_announcer) m_announcer = MakeServiceAnnouncer();
    settings.announce.announcer = m_announcer;
    settings.announce.name = CableServiceName(settings.title, ShortHostName());
    settings.announce.txt = CableServiceTxt(m_version, settings.title, settings.forward,
                                            settings.forward ? settings.midiIn : settings.midiOut, m_midiPorts);
  }
}

void ovProgramSettings::ReadSettings() {
  if (wxConfigBase* config = wxConfigBase::Get()) {
    m_reconnectKept = config->ReadBool(kReconnectKey, false);
    m_carryClockKept = config->ReadBool(kCarryClockKey, false);
    m_announceKept = config->ReadBool(kAnnounceKey, false);
    m_reconnect = m_reconnect || m_reconnectKept;
    m_carryClock = m_carryClock || m_carryClockKept;
    m_announce = m_announce || m_announceKept;
  }
}

void ovProgramSettings::WriteSettings() {
  if (wxConfigBase* config = wxConfigBase::Get()) {
    // What the user last chose for each: a switch of the command line that turned one on for this
    // run is not written when the other changes.
    config->Write(kReconnectKey, m_reconnectKept);
    config->Write(kCarryClockKey, m_carryClockKept);
    config->Write(kAnnounceKey, m_announceKept);
    // At once: a program ended by a signal or a crash still starts next time as the user left it.
    config->Flush();
  }
}

void ovProgramSettings::DestroyTaskBarIcon() {
  if (m_taskBarIcon) {
    m_taskBarIcon->RemoveIcon();
    // The tray menu's Exit gets here from inside the icon's own handler.
    m_taskBarIcon->Destroy();
  }
  m_taskBarIcon = nullptr;
}
