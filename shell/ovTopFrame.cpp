// ovTopFrame.cpp
// The main window: menus and their update rules, the notebook, "New Connection", starting, stopping
// and closing cables, and the close handler.
#include "shell/ovTopFrame.h"

#include <algorithm>
#include <cmath>

#include <wx/filedlg.h>
#include <wx/imaglist.h>
#include <wx/html/helpctrl.h>
#include <wx/textdlg.h>
#include <wx/weakref.h>

#include "engine/Cable.h"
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

// A start lets the toolkit run at most this many times while it waits for the cable's first lines.
// A new thread comes to its first wait in well under a millisecond, and a turn of the toolkit
// costs about a third of one, so the limit (about 0.15 s) is only reached by a thread the system
// is slow to schedule, whose lines then show a little later.
const int kStartYields = 500;
// A stop waiting for its thread sleeps this long between two turns of the toolkit, so that the wait
// does not spin yet notices the end within a frame of the screen; a cable thread sees a stop
// request at once and ends within its drain's bound.
const unsigned long kStopWaitStepMs = 10;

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
  m_busy = 0;
  m_closeRequested = false;
  m_closing = false;
  m_loadingPreset = false;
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
  connection->AppendCheckItem(ID_MENUITEM_RECONNECT, _("Reconnect automatically"),
                              _("Cables connect again by themselves when their connection fails or ends"));
  connection->Check(ID_MENUITEM_RECONNECT, wxGetApp().GetReconnect());
  connection->AppendCheckItem(ID_MENUITEM_CARRYCLOCK, _("Carry clock and transport"),
                              _("Forwarding cables also send clock, start, continue, stop, song position and "
                                "time code"));
  connection->Check(ID_MENUITEM_CARRYCLOCK, wxGetApp().GetCarryClock());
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
  m_notebook->AssignImageList(MakeCableLights());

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

void ovTopFrame::OnMenuitemReconnectClick(wxCommandEvent& event) {
  WirrowApp& app = wxGetApp();
  app.SetReconnect(!app.GetReconnect());
  app.WriteSettings();
  event.Skip();
}

void ovTopFrame::OnMenuitemReconnectUpdate(wxUpdateUIEvent& event) {
  if (wxMenuItem* item = GetMenuBar() ? GetMenuBar()->FindItem(ID_MENUITEM_RECONNECT) : nullptr)
    item->Check(wxGetApp().GetReconnect());
  event.Skip();
}

void ovTopFrame::OnMenuitemCarryClockClick(wxCommandEvent& event) {
  WirrowApp& app = wxGetApp();
  app.SetCarryClock(!app.GetCarryClock());
  app.WriteSettings();
  event.Skip();
}

void ovTopFrame::OnMenuitemCarryClockUpdate(wxUpdateUIEvent& event) {
  if (wxMenuItem* item = GetMenuBar() ? GetMenuBar()->FindItem(ID_MENUITEM_CARRYCLOCK) : nullptr)
    item->Check(wxGetApp().GetCarryClock());
  event.Skip();
}

void ovTopFrame::OnMenuitemNewClick(wxCommandEvent& event) {
  AddCablePage();
  m_topSizer->Layout();
  m_topSizer->Fit(this);
  event.Skip();
}

wxImageList* ovTopFrame::MakeCableLights() {
  // Small lamps, one per ovConnectionPage::Light, in its order: a hollow grey ring for a cable that
  // is not up, a dim green lamp for one connected and quiet, a bright green one while it forwards
  // and a bright blue one while it receives, so that the direction shows without reading a label.
  const int kSize = 12;
  const struct {
    wxColour fill, edge;
  } kLights[ovConnectionPage::LIGHT_COUNT] = {
      {wxNullColour, wxColour(128, 128, 128)},
      {wxColour(40, 110, 40), wxColour(20, 70, 20)},
      {wxColour(60, 230, 60), wxColour(20, 120, 20)},
      {wxColour(70, 150, 255), wxColour(20, 60, 160)},
  };
  wxImageList* lights = new wxImageList(kSize, kSize, false, ovConnectionPage::LIGHT_COUNT);
  // Drawn pixel by pixel with an alpha channel: a toolkit's drawing context may smooth the edges
  // into a mask colour, which then shows as a fringe around the lamp.
  const double centre = (kSize - 1) / 2.0, outer = kSize / 2.0 - 0.5, ring = outer - 1.6;
  for (const auto& light : kLights) {
    wxImage image(kSize, kSize);
    image.InitAlpha();
    for (int y = 0; y < kSize; ++y) {
      for (int x = 0; x < kSize; ++x) {
        const double d = std::hypot(x - centre, y - centre);
        const bool edge = d > ring && d <= outer;
        const bool inside = d <= ring && light.fill.IsOk();
        const wxColour& c = edge ? light.edge : light.fill;
        if (edge || inside) image.SetRGB(x, y, c.Red(), c.Green(), c.Blue());
        image.SetAlpha(x, y, edge || inside ? 255 : 0);
      }
    }
    lights->Add(wxBitmap(image));
  }
  return lights;
}

ovConnectionPage* ovTopFrame::AddCablePage() {
  // Each page of a preset is selected as it is added, but only the last one stays in view: the
  // others make their controls when their tab is picked.
  const auto controls = m_loadingPreset ? ovConnectionPage::Controls::WhenShown : ovConnectionPage::Controls::Now;
  ovConnectionPage* page = new ovConnectionPage(m_notebook, ID_CONNECTIONPAGE, wxGetApp().GetMidiPorts(),
                                                wxDefaultPosition, wxSize(400, 300), wxTAB_TRAVERSAL, controls);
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

void ovTopFrame::AskAllToStop() {
  for (int i = 1; m_notebook && i < static_cast<int>(m_notebook->GetPageCount()); ++i)
    if (ovConnectionPage* page = CablePage(i)) page->Disconnect();
}

void ovTopFrame::OnMenuitemNewUpdate(wxUpdateUIEvent& WXUNUSED(event)) {
  const size_t cables = m_notebook ? m_notebook->GetPageCount() - 1 : 0;
  EnableMenuItem(this, ID_MENUITEM_NEW, !wxGetApp().IsLeashed() || cables < kLeashedCableLimit);
  // Not passed on: nothing above the window has a say in this rule.
}

ovConnectionPage* ovTopFrame::CablePage(int index) const {
  if (!m_notebook || index < 1 || index >= static_cast<int>(m_notebook->GetPageCount())) return nullptr;
  return wxDynamicCast(m_notebook->GetPage(index), ovConnectionPage);
}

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
  ovConnectionPage* page = CablePage(index);
  if (!page || page->GetThread()) return;
  page->MakeConnection();
  // Whether or not it started, the cable's first lines and events are shown before returning: the
  // toolkit runs until the thread has written what its set-up writes at once and every line and
  // event it queued has been handled.
  LetStartsRun({page}, CableProgress::Settled, true);
}

void ovTopFrame::LetStartsRun(const std::vector<wxWeakRef<ovConnectionPage>>& pages,
                              CableProgress reached, bool handleEvents) {
  const size_t limit = kStartYields * std::max<size_t>(1, pages.size());
  for (size_t i = 0; i < limit; ++i) {
    bool all = true;
    for (const wxWeakRef<ovConnectionPage>& page : pages) {
      if (page && page->GetCableProgress() < reached) {
        all = false;
        break;
      }
    }
    if (all && !(handleEvents && wxTheApp->HasPendingEvents())) break;
    wxSafeYield(this);
  }
}

void ovTopFrame::StopConnection(int index) {
  BusyScope busy(*this);
  wxWeakRef<ovConnectionPage> page = CablePage(index);
  if (!page || !page->GetThread()) return;
  page->Disconnect();
  // The page lets go of its thread when it handles the exit event, which the toolkit delivers here.
  while (page && page->GetThread()) {
    wxSafeYield(this);
    if (page && page->GetThread()) wxMilliSleep(kStopWaitStepMs);
  }
}

void ovTopFrame::CloseConnection(int index) {
  BusyScope busy(*this);
  wxWeakRef<ovConnectionPage> page = CablePage(index);
  if (!page) return;
  StopConnection(index);
  if (!page) return;
  // Looked up again: the page is deleted wherever it now stands.
  const int at = m_notebook->FindPage(page);
  if (at >= 1) m_notebook->DeletePage(at);
}

void ovTopFrame::StartAllConnections() {
  BusyScope busy(*this);
  if (!m_notebook) return;
  const int count = static_cast<int>(m_notebook->GetPageCount());
  std::vector<wxWeakRef<ovConnectionPage>> started;
  for (int i = 1; i < count; ++i) {
    ovConnectionPage* page = CablePage(i);
    if (!page || page->GetThread()) continue;
    page->MakeConnection();
    started.emplace_back(page);
    // The cables take their addresses and ports in the order of the tabs, as one start after
    // another would; the opening of their MIDI ports, which waits for the MIDI system's cycles,
    // then goes on side by side instead of adding up.
    LetStartsRun({started.back()}, CableProgress::PortsTaken, false);
  }
  LetStartsRun(started, CableProgress::Settled, true);
}

void ovTopFrame::StopAllConnections() {
  BusyScope busy(*this);
  if (!m_notebook) return;
  const int count = static_cast<int>(m_notebook->GetPageCount());
  AskAllToStop();
  for (int i = 1; i < count; ++i) StopConnection(i);
}

void ovTopFrame::CloseAllConnections() {
  BusyScope busy(*this);
  if (!m_notebook) return;
  const int count = static_cast<int>(m_notebook->GetPageCount());
  AskAllToStop();
  for (int i = count - 1; i >= 1; --i) CloseConnection(i);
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
  wxString why;
  const PresetFileRead read = ReadPresetFile(path, &bytes, &why);
  if (read == PresetFileRead::CannotOpen) {
    // Said once, here: a typo after -f or a file without read permission would otherwise pass
    // unnoticed, and the toolkit's own reports are kept quiet.
    wxMessageBox(_("Cannot open preset file ") + path + ": " + why);
    return;
  }
  // A file too large for a preset, or one that is no regular file, is not read at all.
  const PresetContent preset = read == PresetFileRead::Read ? ParsePreset(bytes.data(), bytes.size())
                                                            : PresetContent();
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

  m_loadingPreset = true;
  for (const PresetCable& cable : preset.cables) {
    // Built as "New Connection" builds a cable: the mode just set gives its direction.
    ovConnectionPage* page = AddCablePage();
    page->SetRemoteHost(cable.remoteHost);
    page->SetNPort(cable.port);
    // The port after the largest int wraps round, as the counter itself does.
    app.SetNextPort(static_cast<int>(static_cast<unsigned>(cable.port) + 1u));
    page->SetPort(cable.portText);
    if (cable.midiIn)
      page->SetMidiIn(cable.midiIndex);
    else
      page->SetMidiOut(cable.midiIndex);
    page->TransferDataToUI();
  }
  m_loadingPreset = false;
  // The page in view, whose size the window fits to.
  if (ovConnectionPage* page = SelectedCablePage()) page->BuildControls();

  // The cables before the offending line stay.
  if (preset.end == PresetEnd::BadPort)
    wxMessageBox(_("Invalid service port parameter: ") + preset.badPort);
  else if (preset.end == PresetEnd::BadMidiPort)
    wxMessageBox(_("Invalid midi port parameter"));
  else if (preset.end == PresetEnd::TooManyCables)
    wxMessageBox(wxGetTranslation(kPresetCableLimitMessage));

  // The cables closed above may have been larger than those built (or there may be none now).
  FitToPages();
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

void ovTopFrame::OnMenuitemAllowedPeersClick(wxCommandEvent& event) {
  WirrowApp& app = wxGetApp();
  wxString message = _("Server cables accept a peer only from these hosts:\naddresses, ranges (10.0.0.0/24) or "
                       "names, separated by commas. Empty: every peer.\nApplies to every peer from now on.");
  if (app.AllowedPeersFromCommandLine())
    message += _("\nThis run started with -allow; what you enter here replaces it and is kept.");
  // A list with an entry that is no address, range or name is told, naming the entry, and offered
  // again as it was typed, until it is mended or the dialog is cancelled.
  wxString value = app.GetAllowedPeers();
  for (;;) {
    wxTextEntryDialog dialog(this, message, _("Allowed peers"), value);
    if (dialog.ShowModal() != wxID_OK) break;
    value = dialog.GetValue().Strip(wxString::both);
    const wxArrayString problems = WirrowApp::AllowedPeersProblems(value);
    if (!problems.empty()) {
      wxMessageBox(wxJoin(problems, '\n', 0));
      continue;
    }
    // Only a change is kept: OK on the list -allow gave leaves the stored setting as it was.
    if (value != app.GetAllowedPeers()) app.SetAllowedPeers(value);
    break;
  }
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
  ovTaskBarIcon* icon = wxGetApp().GetTaskBarIcon();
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
  wxGetApp().DestroyTaskBarIcon();

  // The notebook goes before the window, with the logo page and any cable pages left in it, so
  // that no page outlives the window it reports to.
  if (m_notebook) {
    m_notebook->Destroy();
    m_notebook = nullptr;
  }
  // The last top-level window gone ends the program.
  Destroy();
}
