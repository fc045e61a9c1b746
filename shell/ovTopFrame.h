// ovTopFrame.h
// The main window: menus, status bar, the notebook of the logo page and the cable pages, and the
// commands that start, stop and close cables (carried out by ovCableCommands).
#pragma once
#include <functional>

#include <wx/wx.h>
#include <wx/notebook.h>

#include "shell/ovCableCommands.h"
#include "shell/ovProgram.h"

class ovConnectionPage;

class ovTopFrame : public wxFrame {
  wxDECLARE_CLASS(ovTopFrame);
  wxDECLARE_EVENT_TABLE();

public:
  // Identifiers of the window, its parts and its commands.
  enum {
    ID_OVTOPFRAME = 10000,
    ID_STATUSBAR = 10001,
    ID_MENUITEM_EXIT = 10002,
    ID_NOTEBOOK = 10003,
    ID_MENUITEM_NEW = 10005,
    ID_MENUITEM_CLOSE = 10006,
    ID_MENUITEM_SAVE = 10007,
    ID_MENUITEM_LOAD = 10008,
    ID_MENUITEM_MODE = 10009,
    ID_CONNECTIONPAGE = 10010,
    ID_MENUITEM_STARTCONNECTION = 10012,
    ID_MENUITEM_STARTALL = 10013,
    ID_LOGOPAGE = 10014,
    ID_MENUITEM_CLOSEALL = 10015,
    ID_MENUITEM_HELP = 10017,
    ID_MENUITEM_ABOUT = 10018,
    ID_MENUITEM_STOPCONNECTION = 10019,
    ID_MENUITEM_STOPALL = 10020,
    ID_MENUITEM_ALLOWEDPEERS = 10030,
    ID_MENUITEM_RECONNECT = 10031,
    ID_MENUITEM_CARRYCLOCK = 10032,
    ID_MENUITEM_ANNOUNCE = 10033,
  };

  // Asks the user for a file name: the full path, or an empty text when the user cancels. Replaceable,
  // so that tests can answer it (a file dialog answered by the modal hook yields no path on GTK).
  using FileChooser =
      std::function<wxString(wxWindow* parent, const wxString& message, const wxString& wildcard, long style)>;

  // GUI thread, all of it.
  // `program` is all the window needs of the program; it outlives the window.
  ovTopFrame();
  ovTopFrame(ovProgram& program, wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos,
             const wxSize& size, long style);
  bool Create(ovProgram& program, wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos,
              const wxSize& size, long style);
  ~ovTopFrame() override;

  void CreateControls();

  // The picture of that name, or a null one for any name this window does not use.
  wxBitmap GetBitmapResource(const wxString& name);
  wxIcon GetIconResource(const wxString& name);

  int GetConnectCount() const { return m_connectCount; }
  void SetConnectCount(int count) { m_connectCount = count; }
  wxNotebook* GetNotebook() const { return m_notebook; }

  // Shows the file chooser (the toolkit's file dialog unless replaced).
  wxString ChooseFile(const wxString& message, const wxString& wildcard, long style);
  // Replaces the file chooser for every window; an empty function restores the file dialog.
  static void SetFileChooser(FileChooser chooser);

  // Replaces the cables by those of the preset file and sets the mode from it. A file that cannot
  // be read changes nothing and shows nothing; a file whose first line is not a mode line says so
  // and changes nothing. Otherwise every cable is closed, and the cables of the file are built in
  // order, up to an empty line or the first line with a port or MIDI port field that is not a
  // number, which is reported. Returns once any message has been dismissed.
  void LoadPreset(wxString path);

  // Starting, stopping and closing cables, as ovCableCommands says, with the window busy meanwhile.
  // GUI thread. An index names a cable page: 1 up to the page count less one (page 0 is the logo
  // page); any other index does nothing.
  //
  // Starts the cable if its page is idle and lets the toolkit run until its first lines show.
  void StartConnection(int index);
  // Asks the cable to stop and returns once its thread has ended and the page has handled the exit
  // event (within a drain's bound, about two seconds, whatever its peer does), letting the toolkit
  // run meanwhile. Returns at once when idle.
  void StopConnection(int index);
  // Stops the cable, then deletes its page.
  void CloseConnection(int index);
  // Each reads the page count once, at its start. Stop all and close all ask every cable to stop
  // before waiting for the first, so that the cables drain side by side and the whole takes one
  // drain's bound at most. Start all starts each cable once the one before has set up its
  // connection (or its listener), then lets them all open their MIDI ports side by side.
  void StartAllConnections();
  void StopAllConnections();
  // Last page first, so that the pages still to close keep their indices. The logo page stays.
  void CloseAllConnections();

  // Builds a cable page in the current mode with the program's next port and its port
  // catalogue, adds it as "Cable N" (N counting up) and selects it. "New Connection" and presets
  // both build their pages here. While a preset is loaded, a page makes its controls only once
  // it is shown (ovConnectionPage::Controls::WhenShown).
  ovConnectionPage* AddCablePage();

  // Re-entrancy. The operations above let the toolkit run while they wait, so the user's commands
  // arrive inside them. While one of them runs the window is busy, and then:
  // - the six start, stop and close commands are disabled by their update rules and ignored should
  //   they arrive all the same; "Load Preset" (loading replaces every cable) is ignored too;
  // - a page's Connect button is ignored; its Disconnect still acts (a second stop is harmless);
  // - a request to close the window (close box, "Exit", the tray) is put off until the outermost
  //   operation has returned, and is then carried out.
  // So no page is deleted while an operation waits on it, and no page ever gets a second thread.
  // Other commands ("New Connection", "Save Preset", help, About) work as usual.
  bool IsBusy() const { return m_busy > 0; }

  // Commands and their update rules.
  void OnMenuitemModeClick(wxCommandEvent& event);
  void OnMenuitemModeUpdate(wxUpdateUIEvent& event);
  // "Reconnect automatically": flips the program's setting and keeps it in the user's
  // settings; the mark follows the setting. Cables already running keep what they started with.
  void OnMenuitemReconnectClick(wxCommandEvent& event);
  void OnMenuitemReconnectUpdate(wxUpdateUIEvent& event);
  void OnMenuitemCarryClockClick(wxCommandEvent& event);
  void OnMenuitemCarryClockUpdate(wxUpdateUIEvent& event);
  // "Announce cables on the network": flips the program's setting and keeps it in the user's
  // settings; the mark follows the setting. Server cables started from then on take it.
  void OnMenuitemAnnounceClick(wxCommandEvent& event);
  void OnMenuitemAnnounceUpdate(wxUpdateUIEvent& event);
  void OnMenuitemNewClick(wxCommandEvent& event);
  void OnMenuitemNewUpdate(wxUpdateUIEvent& event);
  void OnMenuitemStartconnectionClick(wxCommandEvent& event);
  void OnMenuitemStartconnectionUpdate(wxUpdateUIEvent& event);
  void OnMenuitemStopconnectionClick(wxCommandEvent& event);
  void OnMenuitemStopconnectionUpdate(wxUpdateUIEvent& event);
  void OnMenuitemCloseClick(wxCommandEvent& event);
  void OnMenuitemCloseUpdate(wxUpdateUIEvent& event);
  void OnMenuitemStartallClick(wxCommandEvent& event);
  void OnMenuitemStartallUpdate(wxUpdateUIEvent& event);
  void OnMenuitemStopallClick(wxCommandEvent& event);
  void OnMenuitemStopallUpdate(wxUpdateUIEvent& event);
  void OnMenuitemCloseallClick(wxCommandEvent& event);
  void OnMenuitemCloseallUpdate(wxUpdateUIEvent& event);
  void OnMenuitemExitClick(wxCommandEvent& event);
  void OnMenuitemLoadClick(wxCommandEvent& event);
  void OnMenuitemSaveClick(wxCommandEvent& event);
  void OnMenuitemHelpClick(wxCommandEvent& event);
  void OnMenuitemAboutClick(wxCommandEvent& event);
  // "Allowed peers...": edits the hosts server cables let in, for cables started from then on.
  void OnMenuitemAllowedPeersClick(wxCommandEvent& event);
  // A cable page picked whose controls are not made yet makes them now.
  void OnNotebookPageChanged(wxBookCtrlEvent& event);
  void OnIconize(wxIconizeEvent& event);
  void OnCloseWindow(wxCloseEvent& event);

private:
  class BusyScope;

  void Init();
  // The cable page at that index, or null when there is none.
  ovConnectionPage* CablePage(int index) const;
  ovConnectionPage* SelectedCablePage() const;
  // Fits the window to its pages after some were added or closed.
  void FitToPages();
  // Tells every cable page whether the window is busy.
  void ShowBusyToPages(bool busy);

  ovProgram* m_program;    // set by Create
  ovCableCommands m_cables;
  wxBoxSizer* m_topSizer;
  wxNotebook* m_notebook;
  int m_connectCount;
  int m_busy;             // start, stop and close operations now running, nested ones included
  bool m_closeRequested;  // the window was asked to close while busy
  bool m_closing;         // the close handler has begun
  bool m_loadingPreset;   // LoadPreset is adding its pages
};
