// wirrow.h
// The application object: start-up, the settings every window shares, the parameter lock, the port
// catalogue, the help viewer.
#pragma once
#include <memory>
#include <utility>

#include <wx/wx.h>

#include "engine/MidiPeerFilter.h"
#include "engine/MidiPorts.h"

class wxHtmlHelpController;
class ovTaskBarIcon;
class ovTopFrame;

class WirrowApp : public wxApp {
  wxDECLARE_CLASS(WirrowApp);

public:
  WirrowApp();

  // GUI thread, once, called by the toolkit. Reads the command line, builds the main window and the
  // help viewer. Always true.
  bool OnInit() override;
  // GUI thread, once, after the main window is gone. Closes the help viewer. Nonzero.
  int OnExit() override;

  // GUI thread. Applies the program's arguments (argument 0, the program path, is not among them)
  // as the command line's one reader (ReadStartRequest) reads them: "-f FILE" sets the load file,
  // "-connect" right after it connect on load, "-ul" clears the leashed flag, "-bind ADDRESS" the
  // address server cables listen on, "-allow HOSTS" the allowed peers for this run in place of the
  // stored setting, "-reconnect" turns reconnecting on. What is wrong with a switch is kept for
  // start-up to show (CommandLineProblems).
  void ParseCommandLine(const wxArrayString& args);
  // The lines about switches without a value or with a bad one, from the last ParseCommandLine.
  const wxArrayString& CommandLineProblems() const { return m_commandLineProblems; }

  // GUI thread, all of them.
  bool GetServerMode() const { return m_serverMode; }
  void SetServerMode(bool serverMode) { m_serverMode = serverMode; }
  wxString GetLoadFile() const { return m_loadFile; }
  void SetLoadFile(wxString file) { m_loadFile = file; }
  bool GetConnectOnLoad() const { return m_connectOnLoad; }
  void SetConnectOnLoad(bool connect) { m_connectOnLoad = connect; }
  wxString GetVersion() const { return m_version; }
  void SetVersion(wxString version) { m_version = version; }
  // Hands out the port of the next new cable and advances the counter by one.
  int GetNextPort() {
    const int port = m_nextPort;
    // Past the largest int the counter wraps round instead of overflowing.
    m_nextPort = static_cast<int>(static_cast<unsigned>(m_nextPort) + 1u);
    return port;
  }
  void SetNextPort(int port) { m_nextPort = port; }
  // Whether cables started from now on connect again by themselves when their connection fails
  // or ends. On with "-reconnect" or when the user's settings say so (ReadSettings); off otherwise.
  bool GetReconnect() const { return m_reconnect; }
  void SetReconnect(bool reconnect) { m_reconnect = reconnect; }
  // Whether forwarding cables started from now on carry clock, transport and the system common
  // messages. On with "-clock" or when the user's settings say so (ReadSettings); off otherwise.
  bool GetCarryClock() const { return m_carryClock; }
  void SetCarryClock(bool carry) { m_carryClock = carry; }
  // GUI thread. Turns reconnecting on when the user's settings (the toolkit's configuration for
  // this program) hold it on; "-reconnect" stays on whatever they hold. Called by OnInit.
  void ReadSettings();
  // GUI thread. Keeps the reconnect setting in the user's settings for the next start.
  void WriteSettings();
  // While leashed, "New Connection" stops making cables at eight.
  bool IsLeashed() const { return m_leashed; }
  void SetLeashed(bool leashed) { m_leashed = leashed; }
  // The address server cables listen on: empty for every interface; an address that is no dotted
  // IPv4 address (a bad -bind, reported at start-up) makes every server cable fail to bind, so
  // that no cable listens wider than asked.
  wxString GetBindAddress() const { return m_bindAddress; }
  void SetBindAddress(wxString address) { m_bindAddress = address; }
  // The peers server cables let in, as the user writes them (hosts separated by commas); empty
  // lets every peer in. Read from the stored setting at start-up unless -allow gave them.
  wxString GetAllowedPeers() const { return m_allowedPeers; }
  // The same list as every server cable asks it, at each peer: a change applies to the next peer.
  std::shared_ptr<MidiPeerFilter> GetPeerFilter() const { return m_peerFilter; }
  bool AllowedPeersFromCommandLine() const { return m_allowFromCommandLine; }
  void SetAllowedPeersFromCommandLine(bool given) { m_allowFromCommandLine = given; }
  // Sets the allowed peers for every peer from now on and stores them as the setting. An entry
  // that is no address, range or name is kept but lets no peer in (the dialog refuses such a list
  // before it gets here).
  void SetAllowedPeers(wxString hosts);
  // Whether `address` is fit for -bind: a dotted IPv4 address.
  static bool IsBindAddress(const wxString& address);
  // GUI thread. The lines that refuse the entries of a list of allowed peers, each naming its
  // entry; empty when every entry is taken.
  static wxArrayString AllowedPeersProblems(const wxString& hosts);

  ovTaskBarIcon* GetTaskBarIcon() const { return m_taskBarIcon; }
  // GUI thread, at start-up once the main window exists: makes the tray icon with the program's
  // icon and the tool tip "Wirrow" (a message box says so when the icon cannot be set) and gives
  // it the main window. `icon` is for tests, which hand in one of their own; by default a new
  // ovTaskBarIcon.
  void CreateTaskBarIcon(ovTopFrame* frame, ovTaskBarIcon* icon = nullptr);
  // GUI thread. Removes the tray icon and has it deleted once the toolkit's code that may still
  // be running on it (its own menu's handler) has returned; the pointer is null at once.
  void DestroyTaskBarIcon();
  // GUI thread. Shows the About box modally over the main window.
  void DoAbout();
  wxHtmlHelpController* GetHelpController() const { return m_helpController; }

  // Held by a cable thread, on the GUI thread, while it copies its page's settings.
  wxCriticalSection& GetParameterLock() { return m_parameterLock; }

  // GUI thread. The machine's MIDI ports as start-up found them; the main window hands the
  // catalogue to each cable page it builds.
  const MidiPorts& GetMidiPorts() const { return m_midiPorts; }
  // Tests only: puts `ports` in place of the catalogue and returns the one it replaced. Pages
  // built from then on list the new names.
  MidiPorts SwapMidiPortsForTests(MidiPorts ports) {
    std::swap(ports, m_midiPorts);
    return ports;
  }

private:
  bool m_serverMode = false;
  wxString m_loadFile;
  bool m_connectOnLoad = false;
  wxString m_version;
  int m_nextPort = 13949;
  bool m_leashed = true;
  bool m_bindGiven = false;
  wxString m_bindAddress;
  wxString m_allowedPeers;
  std::shared_ptr<MidiPeerFilter> m_peerFilter = std::make_shared<MidiPeerFilter>();
  bool m_allowFromCommandLine = false;
  wxArrayString m_commandLineProblems;
  bool m_reconnect = false;
  bool m_carryClock = false;
  wxCriticalSection m_parameterLock;
  MidiPorts m_midiPorts;
  ovTaskBarIcon* m_taskBarIcon = nullptr;
  wxHtmlHelpController* m_helpController = nullptr;
  wxString m_appDir;
};

wxDECLARE_APP(WirrowApp);

// Any thread. The directory of the program file, from argument 0 of the command line and the working
// directory: argv0's own directory when it is absolute, else the working directory when the program
// lies under it, else the first directory of PATH that holds it; empty when none does.
wxString wxFindAppPath(const wxString& argv0, const wxString& cwd);

// Any thread. The help book's path without its extension, for the program in `appDir`: the
// installed book (WIRROW_HELP_DIR, "../share/wirrow", from the program's directory) when it is
// there, else "WirrowHelp" beside the program, where a build tree has it.
wxString HelpBookPath(const wxString& appDir);

// GUI thread, after the PNG handler is registered. The picture built into the program under that name
// (a file of resources/ without its extension); a null bitmap or icon when there is none.
wxBitmap LoadResourceBitmap(const wxString& name);
wxIcon LoadResourceIcon(const wxString& name);
