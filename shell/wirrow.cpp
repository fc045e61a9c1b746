// wirrow.cpp
// The application object: start-up, shared settings, the port catalogue, the help viewer.
#include "shell/wirrow.h"

#include <wx/config.h>
#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/filesys.h>
#include <wx/fs_zip.h>
#include <wx/html/helpctrl.h>

#include <arpa/inet.h>

#include <csignal>

#include "platform/MidiLayer.h"
#include "shell/ovAbout.h"
#include "shell/ovCommandLine.h"
#include "shell/ovTaskBarIcon.h"
#include "shell/ovTopFrame.h"

// ---------------------------------------------------------------------------------------------------
// declarations
// ---------------------------------------------------------------------------------------------------

wxIMPLEMENT_CLASS(WirrowApp, wxApp);

namespace {

// GUI thread, from the event loop.
void CloseOnSignal(int) {
  if (wxWindow* top = wxTheApp->GetTopWindow()) top->Close(true);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// implementation
// ---------------------------------------------------------------------------------------------------

// The version is the build's (CMake's WIRROW_VERSION), passed through the translation lookup.
WirrowApp::WirrowApp() { SetVersion(wxGetTranslation(WIRROW_VERSION)); }

void WirrowApp::ParseCommandLine(const wxArrayString& args) {
  std::vector<std::string> words;
  for (const wxString& a : args) words.push_back(a.utf8_string());
  const StartRequest r = ReadStartRequest(words);
  // A later -f replaces an earlier one; connect on load and reconnecting, once set, stay set.
  if (r.presetGiven) m_loadFile = wxString::FromUTF8(r.presetPath);
  if (r.connect) m_connectOnLoad = true;
  if (r.unleashed) m_leashed = false;
  if (r.reconnect) m_reconnect = true;
  if (r.carryClock) m_carryClock = true;
  if (r.announce) m_announce = true;
  if (r.bindGiven) {
    m_bindGiven = true;
    m_bindAddress = wxString::FromUTF8(r.bindAddress);
  }
  if (r.allowGiven) {
    m_allowFromCommandLine = true;
    m_allowedPeers = wxString::FromUTF8(r.allowedPeers);
    m_peerFilter->SetList(r.allowedPeers);
  }
  m_commandLineProblems.clear();
  for (const std::string& p : r.problems) m_commandLineProblems.push_back(wxString::FromUTF8(p));
}

bool WirrowApp::OnInit() {
  // The command line first: it may set the preset and -connect that the end of start-up acts on.
  // The toolkit's own option parser is not used: it would reject our options.
  wxArrayString args;
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  ParseCommandLine(args);

  // The MIDI layer: the machine's MIDI systems. Then its ports, once: every page lists them, and a
  // cable's port index is a position here.
  UseMidiLayer(MakeSystemMidiLayer());
  m_midiPorts.InitMidi();

  // The name the toolkit files settings under, and the port of the first cable.
  SetAppName(_("Wirrow"));
  SetNextPort(13949);
  // After the name, under which the settings are kept; before the window, whose menu shows them.
  ReadSettings();

  // The allowed peers: -allow wins over the stored setting for this run. A stored entry that is no
  // address, range or name (written by an older copy, or by hand) is told and lets no peer in.
  wxArrayString problems = m_commandLineProblems;
  if (!m_allowFromCommandLine) {
    m_allowedPeers = wxConfigBase::Get()->Read(kAllowedPeersKey, wxString());
    m_peerFilter->SetList(m_allowedPeers.utf8_string());
    for (const wxString& p : AllowedPeersProblems(m_allowedPeers)) problems.push_back(_("Allowed peers setting: ") + p);
  }

  // Picture readers for the logo, the icons and the help book's pages.
  wxImage::AddHandler(new wxXPMHandler);
  wxImage::AddHandler(new wxPNGHandler);
  wxImage::AddHandler(new wxJPEGHandler);
  wxImage::AddHandler(new wxGIFHandler);

  // The main window. No resize border and no maximise box: the window is only ever sized to fit
  // its pages.
  ovTopFrame* frame = new ovTopFrame(*this, nullptr, ovTopFrame::ID_OVTOPFRAME, _("Orvale"), wxDefaultPosition,
                                     wxDefaultSize,
                                     wxCAPTION | wxSYSTEM_MENU | wxMINIMIZE_BOX | wxCLOSE_BOX);
  frame->Show(true);
  SetTopWindow(frame);

  // A bad -bind is kept, so that server cables fail to bind rather than listen everywhere; a
  // missing one stands as "-", which no cable can bind to either.
  if (m_bindGiven && m_bindAddress.empty()) m_bindAddress = "-";
  // Every switch without its value or with a bad one, and every refused stored entry, in one box.
  if (!problems.empty())
    wxMessageBox(wxJoin(problems, '\n', 0), wxMessageBoxCaptionStr, wxOK | wxCENTRE, frame);

  // The tray icon, which brings a minimised window back.
  CreateTaskBarIcon(frame);

  // The help viewer. The help book is a zip archive; the viewer reads it through the toolkit's
  // file systems.
  if (!wxFileSystem::HasHandlerForPath("file.zip#zip:index.html"))
    wxFileSystem::AddHandler(new wxZipFSHandler);
  m_helpController = new wxHtmlHelpController;
  // An open help window must not keep the program alive once the main window is gone.
  m_helpController->SetShouldPreventAppExit(false);

  // The book lies beside the program; the viewer finds "WirrowHelp.zip" from the name without
  // extension.
  m_appDir = wxFindAppPath(argv[0], wxGetCwd());
  m_helpController->Initialize(HelpBookPath(m_appDir));

  // A request to end (kill's default signal, or Ctrl-C in a terminal) closes the main window as
  // "Exit" does, so that the cables are stopped and the program ends normally. The toolkit calls
  // the handler from its event loop, not from the signal. Set before the cables start: a request
  // that comes while -connect starts them must not end the program with its cables up.
  SetSignalHandler(SIGTERM, CloseOnSignal);
  SetSignalHandler(SIGINT, CloseOnSignal);

  // Last, with the window up: the preset's cables, then, whatever became of the preset,
  // -connect starts the cables there are.
  if (!GetLoadFile().empty()) frame->LoadPreset(GetLoadFile());
  if (GetConnectOnLoad()) frame->StartAllConnections();

  return true;
}

int WirrowApp::OnExit() {
  // The main window's close handler has already destroyed the tray icon.
  m_taskBarIcon = nullptr;
  // Every page is gone: the browser stops while the toolkit still runs.
  DestroyFoundCables();
  if (m_helpController) {
    m_helpController->Quit();
    delete m_helpController;
    m_helpController = nullptr;
  }
  wxApp::OnExit();
  return 1;
}

bool WirrowApp::IsBindAddress(const wxString& address) { return ::IsBindAddress(address.utf8_string()); }

void WirrowApp::CreateTaskBarIcon(ovTopFrame* frame, ovTaskBarIcon* icon) {
  m_taskBarIcon = icon ? icon : new ovTaskBarIcon;
  if (!m_taskBarIcon->SetIcon(LoadResourceIcon("ICON_WIRROW"), "Wirrow"))
    wxMessageBox(_("Could not set taskbar icon for Wirrow"));
  m_taskBarIcon->SetFrame(frame);
}

void WirrowApp::DoAbout() {
  ovAbout::ShowModalOver(GetTopWindow(), GetVersion());
}

wxString wxFindAppPath(const wxString& argv0, const wxString& cwd) {
  if (wxIsAbsolutePath(argv0)) return wxPathOnly(argv0);

  if (!cwd.empty()) {
    wxString path = cwd;
    if (path.Last() != wxFILE_SEP_PATH) path += wxFILE_SEP_PATH;
    path += argv0;
    if (wxFileExists(path)) return wxPathOnly(path);
  }

  wxPathList pathList;
  pathList.AddEnvList("PATH");
  const wxString found = pathList.FindAbsoluteValidPath(argv0);
  if (!found.empty()) return wxPathOnly(found);

  return wxString();
}

wxString HelpBookPath(const wxString& appDir) {
  // An installed program lies in <prefix>/bin and its book in <prefix>/share/wirrow; in a build
  // tree the book lies beside the program.
  wxFileName installed(appDir + wxFILE_SEP_PATH + WIRROW_HELP_DIR, _("WirrowHelp"));
  installed.Normalize(wxPATH_NORM_DOTS);
  if (wxFileExists(installed.GetFullPath() + ".zip")) return installed.GetFullPath();
  return appDir + wxFILE_SEP_PATH + _("WirrowHelp");
}
