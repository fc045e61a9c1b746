// ovProgramSettings.h
// The settings every window of the program shares (mode, next port, reconnect, listening address,
// allowed peers), the parameter lock, the port catalogue, and the tray icon and help viewer the
// main window uses: what the shell hands its windows as ovProgram.
#pragma once
#include <memory>
#include <utility>

#include <wx/arrstr.h>
#include <wx/string.h>
#include <wx/thread.h>

#include "engine/MidiPeerFilter.h"
#include "engine/MidiPorts.h"
#include "platform/NetServices.h"
#include "shell/ovFoundCables.h"
#include "shell/ovProgram.h"

class ovProgramSettings : public ovProgram {
public:
  // Where the allowed peers and the reconnect setting are kept among the user's settings.
  static constexpr const char* kAllowedPeersKey = "/Connection/AllowedPeers";
  static constexpr const char* kReconnectKey = "/Connection/Reconnect";
  static constexpr const char* kCarryClockKey = "/Connection/CarryClock";
  static constexpr const char* kAnnounceKey = "/Connection/Announce";

  // GUI thread, all of them.
  wxString GetVersion() const override { return m_version; }
  void SetVersion(wxString version) { m_version = version; }
  bool GetServerMode() const override { return m_serverMode; }
  void SetServerMode(bool serverMode) override { m_serverMode = serverMode; }
  // Hands out the port of the next new cable and advances the counter by one.
  int GetNextPort() override {
    const int port = m_nextPort;
    // Past the largest int the counter wraps round instead of overflowing.
    m_nextPort = static_cast<int>(static_cast<unsigned>(m_nextPort) + 1u);
    return port;
  }
  void SetNextPort(int port) override { m_nextPort = port; }
  // Whether cables started from now on connect again by themselves when their connection fails
  // or ends. On with "-reconnect" or when the user's settings say so (ReadSettings); off otherwise.
  bool GetReconnect() const override { return m_reconnect; }
  void SetReconnect(bool reconnect) override { m_reconnect = m_reconnectKept = reconnect; }
  // Whether forwarding cables started from now on carry clock, transport and the system common
  // messages. On with "-clock" or when the user's settings say so (ReadSettings); off otherwise.
  bool GetCarryClock() const override { return m_carryClock; }
  void SetCarryClock(bool carry) override { m_carryClock = m_carryClockKept = carry; }
  // Whether server cables started from now on are announced on the local network. On with
  // "-announce" or when the user's settings say so (ReadSettings); off otherwise.
  bool GetAnnounce() const override { return m_announce; }
  void SetAnnounce(bool announce) override { m_announce = m_announceKept = announce; }
  // GUI thread. The announcer server cables are announced through while announcing is on: the
  // machine's daemon's, made when a cable first needs it, unless one was set here (a stand-in).
  void SetAnnouncer(std::shared_ptr<ServiceAnnouncer> announcer) { m_announcer = std::move(announcer); }
  // GUI thread. Turns reconnecting, carrying clock and announcing on when the user's settings (the
  // toolkit's configuration for this program) hold them on; "-reconnect", "-clock" and "-announce"
  // stay on whatever they hold. Called by OnInit.
  void ReadSettings();
  // GUI thread. Keeps the reconnect, clock and announce settings in the user's settings for the next start.
  void WriteSettings() override;
  // While leashed, "New Connection" stops making cables at eight.
  bool IsLeashed() const override { return m_leashed; }
  void SetLeashed(bool leashed) { m_leashed = leashed; }
  // The address server cables listen on: empty for every interface; an address that is no IPv4 or
  // IPv6 address (a bad -bind, reported at start-up) makes every server cable fail to bind, so
  // that no cable listens wider than asked.
  wxString GetBindAddress() const { return m_bindAddress; }
  void SetBindAddress(wxString address) { m_bindAddress = address; }
  // The peers server cables let in, as the user writes them (hosts separated by commas); empty
  // lets every peer in. Read from the stored setting at start-up unless -allow gave them.
  wxString GetAllowedPeers() const override { return m_allowedPeers; }
  // The same list as every server cable asks it, at each peer: a change applies to the next peer.
  std::shared_ptr<MidiPeerFilter> GetPeerFilter() const { return m_peerFilter; }
  bool AllowedPeersFromCommandLine() const override { return m_allowFromCommandLine; }
  void SetAllowedPeersFromCommandLine(bool given) { m_allowFromCommandLine = given; }
  // Sets the allowed peers for every peer from now on and stores them as the setting. An entry
  // that is no address, range or name is kept but lets no peer in (the dialog refuses such a list
  // before it gets here).
  void SetAllowedPeers(wxString hosts) override;
  // GUI thread. The lines that refuse the entries of a list of allowed peers, each naming its
  // entry; empty when every entry is taken.
  static wxArrayString AllowedPeersProblems(const wxString& hosts);
  wxArrayString ProblemsOfAllowedPeers(const wxString& hosts) const override { return AllowedPeersProblems(hosts); }
  // GUI thread. The program-wide settings of a cable, copied under the parameter lock.
  void FillProgramSettings(CableSettings& settings) const override;

  // GUI thread. Made when first asked for; gone with DestroyFoundCables (at the program's exit,
  // once every page is gone), which stops its browser.
  ovFoundCables* GetFoundCables() override {
    if (!m_foundCables) m_foundCables = std::make_unique<ovFoundCables>(m_browserMaker);
    return m_foundCables.get();
  }
  void DestroyFoundCables() { m_foundCables.reset(); }
  // GUI thread. How the list of found cables browses from its next making on (the daemon's
  // browser when empty): a stand-in for tests.
  void SetBrowserMaker(ovFoundCables::BrowserMaker maker) { m_browserMaker = std::move(maker); }

  ovTaskBarIcon* GetTaskBarIcon() const override { return m_taskBarIcon; }
  // GUI thread. Removes the tray icon and has it deleted once the toolkit's code that may still
  // be running on it (its own menu's handler) has returned; the pointer is null at once.
  void DestroyTaskBarIcon() override;
  wxHtmlHelpController* GetHelpController() const override { return m_helpController; }

  // Held while a page's cable settings take the program-wide ones (FillProgramSettings).
  wxCriticalSection& GetParameterLock() { return m_parameterLock; }

  // GUI thread. The machine's MIDI ports as start-up found them; the main window hands the
  // catalogue to each cable page it builds.
  const MidiPorts& GetMidiPorts() const override { return m_midiPorts; }
  // Tests only: puts `ports` in place of the catalogue and returns the one it replaced. Pages
  // built from then on list the new names.
  MidiPorts SwapMidiPortsForTests(MidiPorts ports) {
    std::swap(ports, m_midiPorts);
    return ports;
  }

protected:
  ~ovProgramSettings() = default;

  wxString m_version;
  bool m_serverMode = false;
  int m_nextPort = 13949;
  bool m_leashed = true;
  wxString m_bindAddress;
  wxString m_allowedPeers;
  std::shared_ptr<MidiPeerFilter> m_peerFilter = std::make_shared<MidiPeerFilter>();
  bool m_allowFromCommandLine = false;
  bool m_reconnect = false;
  bool m_carryClock = false;
  bool m_announce = false;
  // The settings' own values, which WriteSettings keeps: the user's last choice, or what was read.
  bool m_reconnectKept = false;
  bool m_carryClockKept = false;
  bool m_announceKept = false;
  mutable std::shared_ptr<ServiceAnnouncer> m_announcer;
  ovFoundCables::BrowserMaker m_browserMaker;
  std::unique_ptr<ovFoundCables> m_foundCables;
  mutable wxCriticalSection m_parameterLock;
  MidiPorts m_midiPorts;
  ovTaskBarIcon* m_taskBarIcon = nullptr;
  wxHtmlHelpController* m_helpController = nullptr;
};
