// ovTopFrame.cpp
// The main window: menus and their update rules, the notebook, "New Connection", the close handler.
#include "shell/ovTopFrame.h"

#include <wx/filedlg.h>
#include <wx/html/helpctrl.h>

#include "shell/ovConnectionPage.h"
#include "shell/ovPreset.h"
#include "shell/ovTaskBarIcon.h"
#include "shell/wirrow.h"

// ---------------------------------------------------------------------------------------------------
// declarations
// ---------------------------------------------------------------------------------------------------

namespace {

// The file dialogs' pattern for every file: "*.*" matches only names with a dot on some systems, and a
// preset needs no extension, so the toolkit's own pattern for "any file" is used ("*.*" on Windows).
wxString AnyFile() { return wxFileSelectorDefaultWildcardStr; }

// "New Connection" makes no more than this many cables while the program is leashed.
const size_t kLeashedCableLimit = 8;

ovTopFrame::FileChooser& FileChooserSlot() {
  static ovTopFrame::FileChooser chooser;
  return chooser;
}

// Enables or disables the menu bar's item of that identifier.
void EnableMenuItem(wxFrame* frame, int id, bool enable) {
  wxMenuBar* bar = frame->GetMenuBar();
  if (!bar) return;
  if (wxMenuItem* item = bar->FindItem(id)) item->Enable(enable);
}

}  // namespace

wxIMPLEMENT_CLASS(ovTopFrame, wxFrame);

wxBEGIN_EVENT_TABLE(ovTopFrame, wxFrame)
  EVT_MENU(ID_MENUITEM_MODE, ovTopFrame::OnMenuitemModeClick)
  EVT_UPDATE_UI(ID_MENUITEM_MODE, ovTopFrame::OnMenuitemModeUpdate)
  EVT_MENU(ID_MENUITEM_NEW, ovTopFrame::OnMenuitemNewClick)
  EVT_UPDATE_UI(ID_MENUITEM_NEW, ovTopFrame::OnMenuitemNewUpdate)
  EVT_MENU(ID_MENUITEM_STARTCONNECTION, ovTopFrame::OnMenuitemStartconnectionClick)
  EVT_UPDATE_UI(ID_MENUITEM_STARTCONNECTION, ovTopFrame::OnMenuitemStartconnectionUpdate)
  EVT_MENU(ID_MENUITEM_STOPCONNECTION, ovTopFrame::OnMenuitemStopconnectionClick)
  EVT_UPDATE_UI(ID_MENUITEM_STOPCONNECTION, ovTopFrame::OnMenuitemStopconnectionUpdate)
  EVT_MENU(ID_MENUITEM_CLOSE, ovTopFrame::OnMenuitemCloseClick)
  EVT_UPDATE_UI(ID_MENUITEM_CLOSE, ovTopFrame::OnMenuitemCloseUpdate)
  EVT_MENU(ID_MENUITEM_STARTALL, ovTopFrame::OnMenuitemStartallClick)
  EVT_UPDATE_UI(ID_MENUITEM_STARTALL, ovTopFrame::OnMenuitemStartallUpdate)
  EVT_MENU(ID_MENUITEM_STOPALL, ovTopFrame::OnMenuitemStopallClick)
  EVT_UPDATE_UI(ID_MENUITEM_STOPALL, ovTopFrame::OnMenuitemStopallUpdate)
  EVT_MENU(ID_MENUITEM_CLOSEALL, ovTopFrame::OnMenuitemCloseallClick)
  EVT_UPDATE_UI(ID_MENUITEM_CLOSEALL, ovTopFrame::OnMenuitemCloseallUpdate)
  EVT_MENU(ID_MENUITEM_EXIT, ovTopFrame::OnMenuitemExitClick)
  EVT_MENU(ID_MENUITEM_LOAD, ovTopFrame::OnMenuitemLoadClick)
  EVT_MENU(ID_MENUITEM_SAVE, ovTopFrame::OnMenuitemSaveClick)
  EVT_MENU(ID_MENUITEM_HELP, ovTopFrame::OnMenuitemHelpClick)
  EVT_MENU(ID_MENUITEM_ABOUT, ovTopFrame::OnMenuitemAboutClick)
  EVT_ICONIZE(ovTopFrame::OnIconize)
  EVT_CLOSE(ovTopFrame::OnCloseWindow)
wxEND_EVENT_TABLE()

// ---------------------------------------------------------------------------------------------------
// implementation
// ---------------------------------------------------------------------------------------------------

ovTopFrame::ovTopFrame() { Init(); }

ovTopFrame::ovTopFrame(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos,
                       const wxSize& size, long style) {
  Init();
  Create(parent, id, caption, pos, size, style);
}

void ovTopFrame::Init() {
  m_topSizer = nullptr;
  m_notebook = nullptr;
  m_connectCount = 0;
}

bool ovTopFrame::Create(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos,
                        const wxSize& size, long style) {
  Init();
  wxFrame::Create(parent, id, caption, pos, size, style);
  CreateControls();
  SetIcon(GetIconResource("ICON_WIRROW"));
  GetSizer()->Fit(this);
  GetSizer()->SetSizeHints(this);
  Centre(wxBOTH);
  return true;
}

ovTopFrame::~ovTopFrame() = default;

void ovTopFrame::CreateControls() {
  wxMenuBar* menuBar = new wxMenuBar;

  wxMenu* connection = new wxMenu;
  connection->AppendCheckItem(ID_MENUITEM_MODE, _("Server"), _("Toggle Client/Server mode"));
  connection->Append(ID_MENUITEM_NEW, _("New Connection"), wxEmptyString, wxITEM_NORMAL);
  connection->Append(ID_MENUITEM_STARTCONNECTION, _("Start Connection"), wxEmptyString, wxITEM_NORMAL);
  connection->Append(ID_MENUITEM_STOPCONNECTION, _("Stop Connection"), wxEmptyString, wxITEM_NORMAL);
  connection->Append(ID_MENUITEM_CLOSE, _("Close Connection"), wxEmptyString, wxITEM_NORMAL);
  connection->AppendSeparator();
  connection->Append(ID_MENUITEM_STARTALL, _("Start all connections"), wxEmptyString, wxITEM_NORMAL);
  connection->Append(ID_MENUITEM_STOPALL, _("Stop all connections"), wxEmptyString, wxITEM_NORMAL);
  connection->Append(ID_MENUITEM_CLOSEALL, _("Close all connections"), wxEmptyString, wxITEM_NORMAL);
  connection->AppendSeparator();
  connection->Append(ID_MENUITEM_EXIT, _("Exit"), wxEmptyString, wxITEM_NORMAL);
  menuBar->Append(connection, _("Connection"));

  wxMenu* presets = new wxMenu;
  presets->Append(ID_MENUITEM_LOAD, _("Load Preset"), wxEmptyString, wxITEM_NORMAL);
  presets->Append(ID_MENUITEM_SAVE, _("Save Preset"), wxEmptyString, wxITEM_NORMAL);
  menuBar->Append(presets, _("Presets"));

  wxMenu* help = new wxMenu;
  help->Append(ID_MENUITEM_HELP, _("Help...."), wxEmptyString, wxITEM_NORMAL);
  help->AppendSeparator();
  help->Append(ID_MENUITEM_ABOUT, _("About.."), wxEmptyString, wxITEM_NORMAL);
  menuBar->Append(help, _("Help"));

  SetMenuBar(menuBar);

  wxStatusBar* statusBar = new wxStatusBar(this, ID_STATUSBAR, wxST_SIZEGRIP | wxNO_BORDER);
  statusBar->SetFieldsCount(2);
  SetStatusBar(statusBar);

  m_topSizer = new wxBoxSizer(wxVERTICAL);
  SetSizer(m_topSizer);

  m_notebook = new wxNotebook(this, ID_NOTEBOOK, wxDefaultPosition, wxDefaultSize, wxNB_BOTTOM);

  wxPanel* logoPage = new wxPanel(m_notebook, ID_LOGOPAGE, wxDefaultPosition, wxDefaultSize,
                                  wxSUNKEN_BORDER | wxTAB_TRAVERSAL);
  wxBoxSizer* logoSizer = new wxBoxSizer(wxHORIZONTAL);
  logoPage->SetSizer(logoSizer);
  wxStaticBitmap* logo =
      new wxStaticBitmap(logoPage, wxID_STATIC, GetBitmapResource("BMP_WIRROW_LOGO"), wxDefaultPosition,
                         logoPage->ConvertDialogToPixels(wxSize(280, 184)), 0);
  logoSizer->Add(logo, 1, wxALIGN_CENTER_VERTICAL | wxALL, 5);

  m_notebook->AddPage(logoPage, _("Wirrow"), false);
  m_topSizer->Add(m_notebook, 1, wxALIGN_CENTER_HORIZONTAL, 0);
}

wxBitmap ovTopFrame::GetBitmapResource(const wxString& name) {
  if (name == "BMP_WIRROW_LOGO") return LoadResourceBitmap(name);
  return wxNullBitmap;
}

wxIcon ovTopFrame::GetIconResource(const wxString& name) {
  // The program's icon at the usual icon size.
  if (name == "ICON_WIRROW") return LoadResourceIcon("ICON_WIRROW_32");
  return wxNullIcon;
}

wxString ovTopFrame::ChooseFile(const wxString& message, const wxString& wildcard, long style) {
  if (FileChooserSlot()) return FileChooserSlot()(this, message, wildcard, style);
  wxFileDialog dialog(this, message, wxEmptyString, wxEmptyString, wildcard, style);
  if (dialog.ShowModal() != wxID_OK) return wxString();
  return dialog.GetPath();
}

void ovTopFrame::SetFileChooser(FileChooser chooser) { FileChooserSlot() = std::move(chooser); }

void ovTopFrame::OnMenuitemModeClick(wxCommandEvent& event) {
  wxGetApp().SetServerMode(!wxGetApp().GetServerMode());
  event.Skip();
}

void ovTopFrame::OnMenuitemModeUpdate(wxUpdateUIEvent& event) {
  // The mode changes only while no cable exists, so no cable ever runs in the other mode.
  EnableMenuItem(this, ID_MENUITEM_MODE, m_notebook && m_notebook->GetPageCount() == 1);
  // The mark follows the mode, also after the mode was set without a click.
  if (wxMenuItem* item = GetMenuBar() ? GetMenuBar()->FindItem(ID_MENUITEM_MODE) : nullptr)
    item->Check(wxGetApp().GetServerMode());
  event.Skip();
}

void ovTopFrame::OnMenuitemNewClick(wxCommandEvent& event) {
  ovConnectionPage* page = new ovConnectionPage(m_notebook, ID_CONNECTIONPAGE, wxDefaultPosition,
                                                wxSize(400, 300), wxTAB_TRAVERSAL);
  SetConnectCount(GetConnectCount() + 1);
  const wxString title = _("Cable ") + wxString::Format("%i", GetConnectCount());
  m_notebook->AddPage(page, title, true);
  m_topSizer->Layout();
  m_topSizer->Fit(this);
  event.Skip();
}

void ovTopFrame::OnMenuitemNewUpdate(wxUpdateUIEvent& WXUNUSED(event)) {
  const size_t cables = m_notebook ? m_notebook->GetPageCount() - 1 : 0;
  EnableMenuItem(this, ID_MENUITEM_NEW, !wxGetApp().IsLeashed() || cables < kLeashedCableLimit);
  // Not passed on: nothing above the window has a say in this rule.
}

// Starting, stopping and closing cables arrive with the connection control.
void ovTopFrame::OnMenuitemStartconnectionClick(wxCommandEvent& event) { event.Skip(); }
void ovTopFrame::OnMenuitemStartconnectionUpdate(wxUpdateUIEvent& event) { event.Skip(); }
void ovTopFrame::OnMenuitemStopconnectionClick(wxCommandEvent& event) { event.Skip(); }
void ovTopFrame::OnMenuitemStopconnectionUpdate(wxUpdateUIEvent& event) { event.Skip(); }
void ovTopFrame::OnMenuitemCloseClick(wxCommandEvent& event) { event.Skip(); }
void ovTopFrame::OnMenuitemCloseUpdate(wxUpdateUIEvent& event) { event.Skip(); }
void ovTopFrame::OnMenuitemStartallClick(wxCommandEvent& event) { event.Skip(); }
void ovTopFrame::OnMenuitemStartallUpdate(wxUpdateUIEvent& event) { event.Skip(); }
void ovTopFrame::OnMenuitemStopallClick(wxCommandEvent& event) { event.Skip(); }
void ovTopFrame::OnMenuitemStopallUpdate(wxUpdateUIEvent& event) { event.Skip(); }
void ovTopFrame::OnMenuitemCloseallClick(wxCommandEvent& event) { event.Skip(); }
void ovTopFrame::OnMenuitemCloseallUpdate(wxUpdateUIEvent& event) { event.Skip(); }

void ovTopFrame::OnMenuitemExitClick(wxCommandEvent& event) {
  // The close handler does the work and never vetoes.
  Close(false);
  event.Skip();
}

void ovTopFrame::OnMenuitemLoadClick(wxCommandEvent& event) {
  // An open dialog that does not ask for an existing file.
  const wxString path = ChooseFile(_("Select a file"), AnyFile(), wxFD_OPEN);
  if (!path.empty()) LoadPreset(path);
  event.Skip();
}

void ovTopFrame::OnMenuitemSaveClick(wxCommandEvent& event) {
  // No overwrite prompt: saving over a file replaces it.
  const wxString path = ChooseFile(_("Select a file"), AnyFile(), wxFD_SAVE);
  if (!path.empty()) {
    const bool serverMode = wxGetApp().GetServerMode();
    std::vector<PresetCable> cables;
    const size_t count = m_notebook->GetPageCount();
    for (size_t i = 1; i < count; ++i) {
      const ovConnectionPage* page = static_cast<ovConnectionPage*>(m_notebook->GetPage(i));
      PresetCable cable;
      cable.remoteHost = page->GetRemoteHost();
      cable.port = page->GetNPort();
      // Only the index of the mode's own direction is kept, whatever direction the page shows.
      cable.midiIndex = serverMode ? page->GetMidiIn() : page->GetMidiOut();
      cables.push_back(cable);
    }
    // The old file stays whole when the new one cannot be written; nothing is said either way.
    ReplaceFile(path, FormatPreset(serverMode, cables));
  }
  event.Skip();
}

void ovTopFrame::LoadPreset(wxString path) {
  std::string bytes;
  if (!ReadWholeFile(path, &bytes)) return;
  const PresetContent preset = ParsePreset(bytes.data(), bytes.size());
  if (preset.end == PresetEnd::NotAPreset) {
    // Looked at before anything is closed: a file picked by mistake must not cost the user the
    // cables, the mode or the next port.
    wxMessageBox(_("File does not appear to be a Wirrow preset"));
    return;
  }

  CloseAllConnections();
  SetConnectCount(0);

  WirrowApp& app = wxGetApp();
  app.SetServerMode(preset.serverMode);
  // The mark shows the mode at once, not only at the next menu update.
  if (wxMenuBar* bar = GetMenuBar()) bar->Check(ID_MENUITEM_MODE, preset.serverMode);

  for (const PresetCable& cable : preset.cables) {
    // Built as "New Connection" builds a cable: the mode just set gives its direction.
    ovConnectionPage* page = new ovConnectionPage(m_notebook, ID_CONNECTIONPAGE, wxDefaultPosition,
                                                  wxSize(400, 300), wxTAB_TRAVERSAL);
    page->SetRemoteHost(cable.remoteHost);
    page->SetNPort(cable.port);
    // The port after the largest int wraps round, as the counter itself does.
    app.SetNextPort(static_cast<int>(static_cast<unsigned>(cable.port) + 1u));
    page->SetPort(cable.portText);
    if (cable.midiIn)
      page->SetMidiIn(cable.midiIndex);
    else
      page->SetMidiOut(cable.midiIndex);
    SetConnectCount(GetConnectCount() + 1);
    m_notebook->AddPage(page, _("Cable ") + wxString::Format("%i", GetConnectCount()), true);
    page->TransferDataToUI();
  }

  // The cables before the offending line stay.
  if (preset.end == PresetEnd::BadPort)
    wxMessageBox(_("Invalid service port parameter: ") + preset.badPort);
  else if (preset.end == PresetEnd::BadMidiPort)
    wxMessageBox(_("Invalid midi port parameter"));

  m_topSizer->Layout();
  m_topSizer->Fit(this);
}

// Starting cables arrives with the connection control.
void ovTopFrame::StartAllConnections() {}

void ovTopFrame::CloseAllConnections() {
  // No cable runs before the connection control exists: removing the pages is all there is to do.
  for (size_t i = m_notebook->GetPageCount(); i-- > 1;) m_notebook->DeletePage(i);
}

void ovTopFrame::OnMenuitemHelpClick(wxCommandEvent& event) {
  if (wxHtmlHelpController* help = wxGetApp().GetHelpController()) {
    // The empty name loads the book named when the viewer was initialised.
    help->LoadFile(wxEmptyString);
    help->DisplayContents();
  }
  event.Skip();
}

void ovTopFrame::OnMenuitemAboutClick(wxCommandEvent& event) {
  wxGetApp().DoAbout();
  event.Skip();
}

// Only the tray icon brings a hidden window back: without a notification area showing it, the
// window stays minimised in the task bar.
void ovTopFrame::OnIconize(wxIconizeEvent& event) {
  ovTaskBarIcon* icon = wxGetApp().GetTaskBarIcon();
  if (event.IsIconized() && icon && icon->IsInTray()) Show(false);
}

void ovTopFrame::OnCloseWindow(wxCloseEvent& WXUNUSED(event)) {
  // 1. Every cable is stopped and its page removed here, last page first.
  // 2.
  wxGetApp().DestroyTaskBarIcon();

  // 3. The notebook goes first, with the logo page and any cable pages left in it.
  if (m_notebook) {
    m_notebook->Destroy();
    m_notebook = nullptr;
  }
  // 4. The last top-level window gone ends the program.
  Destroy();
}
