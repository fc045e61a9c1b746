// wirrow.h
// The application object: start-up, the command line, the tray icon and the help viewer; the
// settings every window shares are its ovProgramSettings.
#pragma once
#include <memory>
#include <utility>

#include <wx/wx.h>

#include "shell/ovProgramSettings.h"
#include "shell/ovResources.h"

class wxHtmlHelpController;
class ovTaskBarIcon;
class ovTopFrame;

class WirrowApp : public wxApp, public ovProgramSettings {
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
  wxString GetLoadFile() const { return m_loadFile; }
  void SetLoadFile(wxString file) { m_loadFile = file; }
  bool GetConnectOnLoad() const { return m_connectOnLoad; }
  void SetConnectOnLoad(bool connect) { m_connectOnLoad = connect; }
  // Whether `address` is fit for -bind: an IPv4 or IPv6 address (ovCommandLine.h).
  static bool IsBindAddress(const wxString& address);
  // GUI thread, at start-up once the main window exists: makes the tray icon with the program's
  // icon and the tool tip "Wirrow" (a message box says so when the icon cannot be set) and gives
  // it the main window. `icon` is for tests, which hand in one of their own; by default a new
  // ovTaskBarIcon.
  void CreateTaskBarIcon(ovTopFrame* frame, ovTaskBarIcon* icon = nullptr);
  // GUI thread. Shows the About box modally over the main window.
  void DoAbout();

private:
  wxString m_loadFile;
  bool m_connectOnLoad = false;
  bool m_bindGiven = false;
  wxArrayString m_commandLineProblems;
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
