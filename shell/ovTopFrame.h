// ovTopFrame.h
// The main window: menus, status bar, and the notebook of the logo page and the cable pages.
#pragma once
#include <functional>

#include <wx/wx.h>
#include <wx/notebook.h>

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
  };

  // Asks the user for a file name: the full path, or an empty text when the user cancels. Replaceable,
  // so that tests can answer it (a file dialog answered by the modal hook yields no path on GTK).
  using FileChooser =
      std::function<wxString(wxWindow* parent, const wxString& message, const wxString& wildcard, long style)>;

  // GUI thread, all of it.
  ovTopFrame();
  ovTopFrame(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos,
             const wxSize& size, long style);
  bool Create(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos,
              const wxSize& size, long style);
  ~ovTopFrame() override;

  void CreateControls();

  // The picture of that name, or a null one for any name this window does not use.
  wxBitmap GetBitmapResource(const wxString& name);
  wxIcon GetIconResource(const wxString& name);

  int GetConnectCount() const { return m_connectCount; }
  void SetConnectCount(int count) { m_connectCount = count; }
  wxNotebook* GetNotebook() const { return m_notebook; }
  wxBoxSizer* GetTopSizer() const { return m_topSizer; }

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

  // Starting and closing every cable.
  void StartAllConnections();
  // Stops every cable, waiting for each, and removes its page, last page first.
  void CloseAllConnections();

  // Commands and their update rules.
  void OnMenuitemModeClick(wxCommandEvent& event);
  void OnMenuitemModeUpdate(wxUpdateUIEvent& event);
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
  void OnIconize(wxIconizeEvent& event);
  void OnCloseWindow(wxCloseEvent& event);

private:
  void Init();

  wxBoxSizer* m_topSizer;
  wxNotebook* m_notebook;
  int m_connectCount;
};
