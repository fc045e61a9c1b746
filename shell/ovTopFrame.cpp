// ovTopFrame.cpp
// The main window: menus and their update rules, the notebook, "New Connection", starting, stopping
// and closing cables, and the close handler.
#include "shell/ovTopFrame.h"

#include <wx/filedlg.h>
#include <wx/html/helpctrl.h>

#include "shell/ovAbout.h"
#include "shell/ovAllowedPeersDialog.h"
#include "shell/ovCableLights.h"
#include "shell/ovConnectionPage.h"
#include "shell/ovPresetPages.h"
#include "shell/ovResources.h"
#include "shell/ovTaskBarIcon.h"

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

// Marks the window busy for as long as an operation runs. When the outermost one ends and a close
// was asked for meanwhile, the close runs from the event loop, once nothing of the operation is left
// on the stack.
class ovTopFrame::BusyScope {
public:
  explicit BusyScope(ovTopFrame& frame) : m_frame(frame) {
    if (++m_frame.m_busy == 1) m_frame.ShowBusyToPages(true);
  }
  ~BusyScope() {
    if (--m_frame.m_busy != 0) return;
    m_frame.ShowBusyToPages(false);
    if (!m_frame.m_closeRequested || m_frame.m_closing) return;
    m_frame.m_closeRequested = false;
    ovTopFrame* frame = &m_frame;
    m_frame.CallAfter([frame] { frame->Close(true); });
  }
  BusyScope(const BusyScope&) = delete;
  BusyScope& operator=(const BusyScope&) = delete;

private:
  ovTopFrame& m_frame;
};

wxIMPLEMENT_CLASS(ovTopFrame, wxFrame);

wxBEGIN_EVENT_TABLE(ovTopFrame, wxFrame)
  EVT_MENU(ID_MENUITEM_MODE, ovTopFrame::OnMenuitemModeClick)
  EVT_UPDATE_UI(ID_MENUITEM_MODE, ovTopFrame::OnMenuitemModeUpdate)
  EVT_MENU(ID_MENUITEM_RECONNECT, ovTopFrame::OnMenuitemReconnectClick)
  EVT_UPDATE_UI(ID_MENUITEM_RECONNECT, ovTopFrame::OnMenuitemReconnectUpdate)
  EVT_MENU(ID_MENUITEM_CARRYCLOCK, ovTopFrame::OnMenuitemCarryClockClick)
  EVT_UPDATE_UI(ID_MENUITEM_CARRYCLOCK, ovTopFrame::OnMenuitemCarryClockUpdate)
  EVT_MENU(ID_MENUITEM_ANNOUNCE, ovTopFrame::OnMenuitemAnnounceClick)
  EVT_UPDATE_UI(ID_MENUITEM_ANNOUNCE, ovTopFrame::OnMenuitemAnnounceUpdate)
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
  EVT_MENU(ID_MENUITEM_ALLOWEDPEERS, ovTopFrame::OnMenuitemAllowedPeersClick)
  EVT_NOTEBOOK_PAGE_CHANGED(ID_NOTEBOOK, ovTopFrame::OnNotebookPageChanged)
  EVT_ICONIZE(ovTopFrame::OnIconize)
  EVT_CLOSE(ovTopFrame::OnCloseWindow)
wxEND_EVENT_TABLE()

// ---------------------------------------------------------------------------------------------------
// implementation
// ---------------------------------------------------------------------------------------------------

ovTopFrame::ovTopFrame() : m_cables(*this) { Init(); }

ovTopFrame::ovTopFrame(ovProgram& program, wxWindow* parent, wxWindowID id, const wxString& caption,
                       const wxPoint& pos, const wxSize& size, long style)
    : m_cables(*this) {
  Init();
  Create(program, parent, id, caption, pos, size, style);
}

void ovTopFrame::Init() {
  m_topSizer = nullptr;
  m_notebook = nullptr;
  m_connectCount = 0;
  m_busy = 0;
  m_closeRequested = false;
  m_closing = false;
  m_loadingPreset = false;
  m_program = nullptr;
}

bool ovTopFrame::Create(ovProgram& program, wxWindow* parent, wxWindowID id, const wxString& caption,
                        const wxPoint& pos, const wxSize& size, long style) {
  Init();
  m_program = &program;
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
  connection->AppendCheckItem(ID_MENUITEM_RECONNECT, _("Reconnect automatically"),
                              _("Cables connect again by themselves when their connection fails or ends"));
  connection->Check(ID_MENUITEM_RECONNECT, m_program->GetReconnect());
  connection->AppendCheckItem(ID_MENUITEM_CARRYCLOCK, _("Carry clock and transport"),
                              _("Forwarding cables also send clock, start, continue, stop, song position and "
                                "time code"));
  connection->Check(ID_MENUITEM_CARRYCLOCK, m_program->GetCarryClock());
  connection->AppendCheckItem(ID_MENUITEM_ANNOUNCE, _("Announce cables on the network"),
                              _("Server cables are announced on the local network while they listen"));
  connection->Check(ID_MENUITEM_ANNOUNCE, m_program->GetAnnounce());
  connection->Append(ID_MENUITEM_NEW, _("New Connection"), wxEmptyString, wxITEM_NORMAL);
  connection->Append(ID_MENUITEM_STARTCONNECTION, _("Start Connection"), wxEmptyString, wxITEM_NORMAL);
  connection->Append(ID_MENUITEM_STOPCONNECTION, _("Stop Connection"), wxEmptyString, wxITEM_NORMAL);
  connection->Append(ID_MENUITEM_CLOSE, _("Close Connection"), wxEmptyString, wxITEM_NORMAL);
  connection->AppendSeparator();
  connection->Append(ID_MENUITEM_STARTALL, _("Start all connections"), wxEmptyString, wxITEM_NORMAL);
  connection->Append(ID_MENUITEM_STOPALL, _("Stop all connections"), wxEmptyString, wxITEM_NORMAL);
  connection->Append(ID_MENUITEM_CLOSEALL, _("Close all connections"), wxEmptyString, wxITEM_NORMAL);
  connection->AppendSeparator();
  connection->Append(ID_MENUITEM_ALLOWEDPEERS, _("Allowed peers..."), wxEmptyString, wxITEM_NORMAL);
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
  m_notebook->AssignImageList(ovCableLights::Make());
  m_cables.SetNotebook(m_notebook);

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
  m_program->SetServerMode(!m_program->GetServerMode());
  event.Skip();
}

void ovTopFrame::OnMenuitemModeUpdate(wxUpdateUIEvent& event) {
  // The mode changes only while no cable exists, so no cable ever runs in the other mode.
  EnableMenuItem(this, ID_MENUITEM_MODE, m_notebook && m_notebook->GetPageCount() == 1);
  // The mark follows the mode, also after the mode was set without a click.
  if (wxMenuItem* item = GetMenuBar() ? GetMenuBar()->FindItem(ID_MENUITEM_MODE) : nullptr)
    item->Check(m_program->GetServerMode());
  event.Skip();
}

void ovTopFrame::OnMenuitemReconnectClick(wxCommandEvent& event) {
  m_program->SetReconnect(!m_program->GetReconnect());
  m_program->WriteSettings();
  event.Skip();
}

void ovTopFrame::OnMenuitemReconnectUpdate(wxUpdateUIEvent& event) {
  if (wxMenuItem* item = GetMenuBar() ? GetMenuBar()->FindItem(ID_MENUITEM_RECONNECT) : nullptr)
    item->Check(m_program->GetReconnect());
  event.Skip();
}

void ovTopFrame::OnMenuitemCarryClockClick(wxCommandEvent& event) {
  m_program->SetCarryClock(!m_program->GetCarryClock());
  m_program->WriteSettings();
  event.Skip();
}

void ovTopFrame::OnMenuitemCarryClockUpdate(wxUpdateUIEvent& event) {
  if (wxMenuItem* item = GetMenuBar() ? GetMenuBar()->FindItem(ID_MENUITEM_CARRYCLOCK) : nullptr)
    item->Check(m_program->GetCarryClock());
  event.Skip();
}

void ovTopFrame::OnMenuitemAnnounceClick(wxCommandEvent& event) {
  m_program->SetAnnounce(!m_program->GetAnnounce());
  m_program->WriteSettings();
  event.Skip();
}

void ovTopFrame::OnMenuitemAnnounceUpdate(wxUpdateUIEvent& event) {
  if (wxMenuItem* item = GetMenuBar() ? GetMenuBar()->FindItem(ID_MENUITEM_ANNOUNCE) : nullptr)
    item->Check(m_program->GetAnnounce());
  event.Skip();
}

void ovTopFrame::OnMenuitemNewClick(wxCommandEvent& event) {
  AddCablePage();
  m_topSizer->Layout();
  m_topSizer->Fit(this);
  event.Skip();
}


ovConnectionPage* ovTopFrame::AddCablePage() {
  // Each page of a preset is selected as it is added, but only the last one stays in view: the
  // others make their controls when their tab is picked.
  const auto controls = m_loadingPreset ? ovConnectionPage::Controls::WhenShown : ovConnectionPage::Controls::Now;
  ovPageSetup setup;
  setup.ports = &m_program->GetMidiPorts();
  setup.program = m_program;
  setup.port = m_program->GetNextPort();
  setup.found = m_program->GetFoundCables();
  ovConnectionPage* page = new ovConnectionPage(m_notebook, ID_CONNECTIONPAGE, setup, wxDefaultPosition,
                                                wxSize(400, 300), wxTAB_TRAVERSAL, controls);
  SetConnectCount(GetConnectCount() + 1);
  const wxString title = _("Cable ") + wxString::Format("%i", GetConnectCount());
  page->SetCableTitle(title);
  // "New Connection" works while the window waits on a cable: the new page knows it at once.
  page->SetWindowBusy(IsBusy());
  m_notebook->AddPage(page, title, true, page->GetLight());
  return page;
}

void ovTopFrame::ShowBusyToPages(bool busy) {
  for (int i = 1; m_notebook && i < static_cast<int>(m_notebook->GetPageCount()); ++i)
    if (ovConnectionPage* page = CablePage(i)) page->SetWindowBusy(busy);
}

void ovTopFrame::OnMenuitemNewUpdate(wxUpdateUIEvent& WXUNUSED(event)) {
  const size_t cables = m_notebook ? m_notebook->GetPageCount() - 1 : 0;
  EnableMenuItem(this, ID_MENUITEM_NEW, !m_program->IsLeashed() || cables < kLeashedCableLimit);
  // Not passed on: nothing above the window has a say in this rule.
}

ovConnectionPage* ovTopFrame::CablePage(int index) const { return m_cables.Page(index); }

ovConnectionPage* ovTopFrame::SelectedCablePage() const {
  return m_notebook ? CablePage(m_notebook->GetSelection()) : nullptr;
}

void ovTopFrame::FitToPages() {
  // The notebook's size is remembered from its largest page until told otherwise.
  if (m_notebook) m_notebook->InvalidateBestSize();
  m_topSizer->Layout();
  m_topSizer->Fit(this);
}

void ovTopFrame::StartConnection(int index) {
  BusyScope busy(*this);
  m_cables.Start(index);
}

void ovTopFrame::StopConnection(int index) {
  BusyScope busy(*this);
  m_cables.Stop(index);
}

void ovTopFrame::CloseConnection(int index) {
  BusyScope busy(*this);
  m_cables.Close(index);
}

void ovTopFrame::StartAllConnections() {
  BusyScope busy(*this);
  m_cables.StartAll();
}

void ovTopFrame::StopAllConnections() {
  BusyScope busy(*this);
  m_cables.StopAll();
}

void ovTopFrame::CloseAllConnections() {
  BusyScope busy(*this);
  m_cables.CloseAll();
}

void ovTopFrame::OnMenuitemStartconnectionClick(wxCommandEvent& event) {
  const int index = m_notebook ? m_notebook->GetSelection() : -1;
  if (!IsBusy() && index > 0) StartConnection(index);
  event.Skip();
}

void ovTopFrame::OnMenuitemStartconnectionUpdate(wxUpdateUIEvent& event) {
  const ovConnectionPage* page = SelectedCablePage();
  EnableMenuItem(this, ID_MENUITEM_STARTCONNECTION, !IsBusy() && page && !page->IsConnected());
  event.Skip();
}

void ovTopFrame::OnMenuitemStopconnectionClick(wxCommandEvent& event) {
  const int index = m_notebook ? m_notebook->GetSelection() : -1;
  if (!IsBusy() && index > 0) StopConnection(index);
  event.Skip();
}

void ovTopFrame::OnMenuitemStopconnectionUpdate(wxUpdateUIEvent& event) {
  const ovConnectionPage* page = SelectedCablePage();
  EnableMenuItem(this, ID_MENUITEM_STOPCONNECTION, !IsBusy() && page && page->IsConnected());
  event.Skip();
}

void ovTopFrame::OnMenuitemCloseClick(wxCommandEvent& event) {
  const int index = m_notebook ? m_notebook->GetSelection() : -1;
  if (!IsBusy() && index > 0) {
    CloseConnection(index);
    FitToPages();
  }
  event.Skip();
}

void ovTopFrame::OnMenuitemCloseUpdate(wxUpdateUIEvent& event) {
  EnableMenuItem(this, ID_MENUITEM_CLOSE, !IsBusy() && SelectedCablePage());
  event.Skip();
}

void ovTopFrame::OnMenuitemStartallClick(wxCommandEvent& event) {
  if (!IsBusy()) StartAllConnections();
  event.Skip();
}

void ovTopFrame::OnMenuitemStartallUpdate(wxUpdateUIEvent& event) {
  bool anyIdle = false;
  for (int i = 1; m_notebook && i < static_cast<int>(m_notebook->GetPageCount()); ++i)
    if (const ovConnectionPage* page = CablePage(i)) anyIdle = anyIdle || !page->IsConnected();
  EnableMenuItem(this, ID_MENUITEM_STARTALL, !IsBusy() && anyIdle);
  event.Skip();
}

void ovTopFrame::OnMenuitemStopallClick(wxCommandEvent& event) {
  if (!IsBusy()) StopAllConnections();
  event.Skip();
}

void ovTopFrame::OnMenuitemStopallUpdate(wxUpdateUIEvent& event) {
  bool anyRunning = false;
  for (int i = 1; m_notebook && i < static_cast<int>(m_notebook->GetPageCount()); ++i)
    if (const ovConnectionPage* page = CablePage(i)) anyRunning = anyRunning || page->IsConnected();
  EnableMenuItem(this, ID_MENUITEM_STOPALL, !IsBusy() && anyRunning);
  event.Skip();
}

void ovTopFrame::OnMenuitemCloseallClick(wxCommandEvent& event) {
  if (!IsBusy()) {
    CloseAllConnections();
    FitToPages();
  }
  event.Skip();
}

void ovTopFrame::OnMenuitemCloseallUpdate(wxUpdateUIEvent& event) {
  EnableMenuItem(this, ID_MENUITEM_CLOSEALL, !IsBusy() && m_notebook && m_notebook->GetPageCount() >= 2);
  event.Skip();
}

void ovTopFrame::OnMenuitemExitClick(wxCommandEvent& event) {
  // The close handler does the work; it is put off only while an operation waits on a cable.
  Close(false);
  event.Skip();
}

void ovTopFrame::OnMenuitemLoadClick(wxCommandEvent& event) {
  event.Skip();
  // Loading replaces every cable: never while an operation waits on one.
  if (IsBusy()) return;
  // An open dialog that does not ask for an existing file.
  const wxString path = ChooseFile(_("Select a file"), AnyFile(), wxFD_OPEN);
  if (!path.empty()) LoadPreset(path);
}

void ovTopFrame::OnMenuitemSaveClick(wxCommandEvent& event) {
  // No overwrite prompt: saving over a file replaces it.
  const wxString path = ChooseFile(_("Select a file"), AnyFile(), wxFD_SAVE);
  if (!path.empty()) SavePagesAsPreset(path, m_program->GetServerMode(), *m_notebook);
  event.Skip();
}

void ovTopFrame::LoadPreset(wxString path) {
  PresetContent preset;
  if (!ReadPresetForPages(path, &preset)) return;

  CloseAllConnections();
  SetConnectCount(0);

  m_program->SetServerMode(preset.serverMode);
  // The mark shows the mode at once, not only at the next menu update.
  if (wxMenuBar* bar = GetMenuBar()) bar->Check(ID_MENUITEM_MODE, preset.serverMode);

  m_loadingPreset = true;
  for (const PresetCable& cable : preset.cables) {
    // Built as "New Connection" builds a cable: the mode just set gives its direction.
    ovConnectionPage* page = AddCablePage();
    // The port after the largest int wraps round, as the counter itself does.
    m_program->SetNextPort(static_cast<int>(static_cast<unsigned>(cable.port) + 1u));
    FillPageFromPreset(*page, cable);
  }
  m_loadingPreset = false;
  // The page in view, whose size the window fits to.
  if (ovConnectionPage* page = SelectedCablePage()) page->BuildControls();

  TellPresetEnd(preset);
  // The cables closed above may have been larger than those built (or there may be none now).
  FitToPages();
}

void ovTopFrame::OnMenuitemHelpClick(wxCommandEvent& event) {
  if (wxHtmlHelpController* help = m_program->GetHelpController()) {
    // The empty name loads the book named when the viewer was initialised.
    help->LoadFile(wxEmptyString);
    help->DisplayContents();
  }
  event.Skip();
}

void ovTopFrame::OnMenuitemAboutClick(wxCommandEvent& event) {
  // Over the program's top window, as the box has always shown.
  ovAbout::ShowModalOver(wxTheApp->GetTopWindow(), m_program->GetVersion());
  event.Skip();
}

void ovTopFrame::OnMenuitemAllowedPeersClick(wxCommandEvent& event) {
  EditAllowedPeers(this, *m_program);
  event.Skip();
}

void ovTopFrame::OnNotebookPageChanged(wxBookCtrlEvent& event) {
  if (!m_loadingPreset)
    if (ovConnectionPage* page = SelectedCablePage()) page->BuildControls();
  event.Skip();
}

// Only the tray icon brings a hidden window back: without a notification area showing it, the
// window stays minimised in the task bar.
void ovTopFrame::OnIconize(wxIconizeEvent& event) {
  ovTaskBarIcon* icon = m_program->GetTaskBarIcon();
  if (event.IsIconized() && icon && icon->IsInTray()) Show(false);
}

void ovTopFrame::OnCloseWindow(wxCloseEvent& event) {
  if (IsBusy()) {
    // An operation is waiting on a cable: the window closes once it has returned.
    m_closeRequested = true;
    if (event.CanVeto()) event.Veto();
    return;
  }
  if (m_closing) return;
  m_closing = true;

  // Every cable is asked to stop, then each thread is awaited and its page deleted, last page
  // first: no thread may write to a page that is gone, and the cables drain side by side, so this
  // takes one drain's bound at most.
  CloseAllConnections();
  // The tray icon would otherwise keep the program alive with no window to show.
  m_program->DestroyTaskBarIcon();

  // The notebook goes before the window, with the logo page and any cable pages left in it, so
  // that no page outlives the window it reports to.
  if (m_notebook) {
    m_cables.SetNotebook(nullptr);
    m_notebook->Destroy();
    m_notebook = nullptr;
  }
  // The last top-level window gone ends the program.
  Destroy();
}
