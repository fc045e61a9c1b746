// wirrow.cpp
// The application object: start-up, shared settings, the port catalogue, the help viewer.
#include "shell/wirrow.h"

#include <wx/config.h>
#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/filesys.h>
#include <wx/fs_zip.h>
#include <wx/html/helpctrl.h>
#include <wx/mstream.h>

#include <arpa/inet.h>

#include <csignal>

#include "platform/EmbeddedResources.h"
#include "shell/ovAbout.h"
#include "shell/ovTaskBarIcon.h"
#include "shell/ovTopFrame.h"

// ---------------------------------------------------------------------------------------------------
// declarations
// ---------------------------------------------------------------------------------------------------

wxIMPLEMENT_CLASS(WirrowApp, wxApp);

namespace {

// Where the allowed peers are kept among the program's settings.
const char kAllowedPeersKey[] = "/Connection/AllowedPeers";
// Where the reconnect setting is kept among the user's settings.
const char kReconnectKey[] = "/Connection/Reconnect";

// GUI thread, from the event loop.
void CloseOnSignal(int) {
  if (wxWindow* top = wxTheApp->GetTopWindow()) top->Close(true);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// implementation
// ---------------------------------------------------------------------------------------------------

WirrowApp::WirrowApp() : m_version(_("0.7.1")) {}

void WirrowApp::ParseCommandLine(const wxArrayString& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-f") {
      if (i + 1 < args.size()) {
        m_loadFile = args[++i];
        // The argument after the file name is swallowed whatever it is; -reconnect counts
        // wherever it stands, there too.
        if (i + 1 < args.size()) {
          const wxString& after = args[++i];
          if (after == "-connect") m_connectOnLoad = true;
          if (after == "-reconnect") m_reconnect = true;
        }
      }
    } else if (args[i] == "-ul") {
      m_leashed = false;
    } else if (args[i] == "-bind") {
      // Without its address the switch still asks for a narrower listener than every interface:
      // the empty text it then holds is reported at start-up as a bad address.
      m_bindGiven = true;
      m_bindAddress = i + 1 < args.size() ? args[++i] : wxString();
    } else if (args[i] == "-allow") {
      m_allowFromCommandLine = true;
      m_allowedPeers = i + 1 < args.size() ? args[++i] : wxString();
    } else if (args[i] == "-reconnect") {
      m_reconnect = true;
    }
  }
}

bool WirrowApp::OnInit() {
  // The command line first: it may set the preset and -connect that the end of start-up acts on.
  // The toolkit's own option parser is not used: it would reject our options.
  wxArrayString args;
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  ParseCommandLine(args);

  // The MIDI ports, once: every page lists them, and a cable's port index is a position here.
  m_midiPorts.InitMidi();

  // The name the toolkit files settings under, and the port of the first cable.
  SetAppName(_("Wirrow"));
  SetNextPort(13949);
  // After the name, under which the settings are kept; before the window, whose menu shows them.
  ReadSettings();

  // The allowed peers: -allow wins over the stored setting for this run.
  if (!m_allowFromCommandLine) m_allowedPeers = wxConfigBase::Get()->Read(kAllowedPeersKey, wxString());

  // Picture readers for the logo, the icons and the help book's pages.
  wxImage::AddHandler(new wxXPMHandler);
  wxImage::AddHandler(new wxPNGHandler);
  wxImage::AddHandler(new wxJPEGHandler);
  wxImage::AddHandler(new wxGIFHandler);

  // The main window. No resize border and no maximise box: the window is only ever sized to fit
  // its pages.
  ovTopFrame* frame = new ovTopFrame(nullptr, ovTopFrame::ID_OVTOPFRAME, _("Orvale"), wxDefaultPosition,
                                     wxDefaultSize,
                                     wxCAPTION | wxSYSTEM_MENU | wxMINIMIZE_BOX | wxCLOSE_BOX);
  frame->Show(true);
  SetTopWindow(frame);

  // A bad -bind is kept, so that server cables fail to bind rather than listen everywhere.
  if (m_bindGiven && !IsBindAddress(m_bindAddress)) {
    if (m_bindAddress.empty()) m_bindAddress = "-";
    wxMessageBox(wxString::Format(_("-bind wants a dotted IPv4 address of this computer, such as 127.0.0.1, "
                                    "not: %s. Server cables will not listen until the program is "
                                    "started with a good one."),
                                  m_bindAddress == "-" ? wxString() : m_bindAddress),
                 wxMessageBoxCaptionStr, wxOK | wxCENTRE, frame);
  }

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
  if (m_helpController) {
    m_helpController->Quit();
    delete m_helpController;
    m_helpController = nullptr;
  }
  wxApp::OnExit();
  return 1;
}

void WirrowApp::SetAllowedPeers(wxString hosts) {
  m_allowedPeers = hosts;
  wxConfigBase* config = wxConfigBase::Get();
  config->Write(kAllowedPeersKey, hosts);
  config->Flush();
}

bool WirrowApp::IsBindAddress(const wxString& address) {
  in_addr parsed{};
  return inet_pton(AF_INET, address.utf8_str(), &parsed) == 1;
}

void WirrowApp::ReadSettings() {
  if (wxConfigBase* config = wxConfigBase::Get())
    m_reconnect = m_reconnect || config->ReadBool(kReconnectKey, false);
}

void WirrowApp::WriteSettings() {
  if (wxConfigBase* config = wxConfigBase::Get()) {
    config->Write(kReconnectKey, m_reconnect);
    // At once: a program ended by a signal or a crash still starts next time as the user left it.
    config->Flush();
  }
}

void WirrowApp::CreateTaskBarIcon(ovTopFrame* frame, ovTaskBarIcon* icon) {
  m_taskBarIcon = icon ? icon : new ovTaskBarIcon;
  if (!m_taskBarIcon->SetIcon(LoadResourceIcon("ICON_WIRROW"), "Wirrow"))
    wxMessageBox(_("Could not set taskbar icon for Wirrow"));
  m_taskBarIcon->SetFrame(frame);
}

void WirrowApp::DestroyTaskBarIcon() {
  if (m_taskBarIcon) {
    m_taskBarIcon->RemoveIcon();
    // The tray menu's Exit gets here from inside the icon's own handler.
    m_taskBarIcon->Destroy();
  }
  m_taskBarIcon = nullptr;
}

void WirrowApp::DoAbout() {
  ovAbout about(GetTopWindow(), ovAbout::ID_OVABOUT, _("Wirrow About"), wxDefaultPosition, wxSize(400, 300),
                wxDEFAULT_DIALOG_STYLE);
  about.ShowModal();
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

wxBitmap LoadResourceBitmap(const wxString& name) {
  size_t size = 0;
  const unsigned char* data = FindEmbeddedResource(name.utf8_str(), &size);
  if (!data) return wxNullBitmap;
  wxMemoryInputStream stream(data, size);
  wxImage image(stream, wxBITMAP_TYPE_PNG);
  if (!image.IsOk()) return wxNullBitmap;
  return wxBitmap(image);
}

wxIcon LoadResourceIcon(const wxString& name) {
  const wxBitmap bitmap = LoadResourceBitmap(name);
  wxIcon icon;
  if (bitmap.IsOk()) icon.CopyFromBitmap(bitmap);
  return icon;
}
