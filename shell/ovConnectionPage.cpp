// ovConnectionPage.cpp
// One cable's page: its settings and their controls, the port check, its system messages, and the
// Connect/Disconnect button that starts and stops its cable thread.
#include "shell/ovConnectionPage.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <deque>

#include <wx/datetime.h>
#include <wx/notebook.h>

#include "engine/CableLineQueue.h"
#include "engine/MidiPorts.h"
#include "engine/MidiThread.h"
#include "shell/wirrow.h"

// ---------------------------------------------------------------------------------------------------
// declarations
// ---------------------------------------------------------------------------------------------------

namespace {

// The message box keeps the most recent lines, this much text at most: a cable that runs for weeks
// writes a line per system-exclusive message, and a box that kept them all would grow without end
// and take ever longer to lay out.
constexpr size_t kBoxLimit = 1000 * 1000;
// Once over the limit, the oldest lines go until this much is left, so that lines are dropped in
// few large steps (each one edit of the box) rather than one at every line written.
constexpr size_t kBoxKeep = kBoxLimit * 3 / 4;

// GUI thread. The lengths of the lines in a message box, so that its oldest lines can be dropped
// without reading the box back. Until the box exists, its text is held here.
class BoxLines {
public:
  // Appends `text` (whole lines, each ending in "\n") to the box, or to the text held for it while
  // `box` is null, and drops the oldest lines when the box holds too much; the first drop puts a
  // note at the top of the box, which stays there.
  void Append(wxTextCtrl* box, const wxString& text);
  // Moves the text held so far into `box`, new and empty.
  void Attach(wxTextCtrl* box);

private:
  std::deque<size_t> m_lengths;  // each line's length, its line end included, oldest first
  size_t m_total = 0;            // their sum
  size_t m_noteLength = 0;       // the note's length, once lines were dropped
  wxString m_held;               // the box's text while there is no box
};

}  // namespace

// Shared with the flushes queued on the application, so that a flush that comes after the page is
// gone finds no page.
struct ovConnectionPage::MessageQueue {
  BoxLines box;                      // GUI thread only
  ovConnectionPage* page = nullptr;  // GUI thread only; null once the page is gone
  // Lines written from other threads wait here until the GUI thread shows them, with the
  // queue's back-pressure against a flood of lines.
  CableLineQueue lines;
};

namespace {

// The value of a port text, when it is a whole number that fits an int. The text is decimal digits
// after at most one sign; the empty text and a lone sign do not convert.
bool ParsePortNumber(const wxString& text, int* value) {
  long number = 0;
  if (!text.ToLong(&number, 10)) return false;
  // A long holds 64 bits here: a text beyond an int must fail, not wrap to another port.
  if (number < INT_MIN || number > INT_MAX) return false;
  *value = static_cast<int>(number);
  return true;
}

void BoxLines::Append(wxTextCtrl* box, const wxString& text) {
  if (box)
    box->AppendText(text);
  else
    m_held += text;
  size_t start = 0;
  for (size_t i = 0; i < text.length(); ++i) {
    if (text[i] != '\n') continue;
    m_lengths.push_back(i + 1 - start);
    start = i + 1;
  }
  if (start < text.length()) m_lengths.push_back(text.length() - start);
  m_total += text.length();
  // The note at the top counts too: the box as a whole stays within the limit.
  if (m_total + m_noteLength <= kBoxLimit) return;

  size_t cut = 0;
  while (m_total > kBoxKeep && m_lengths.size() > 1) {
    cut += m_lengths.front();
    m_total -= m_lengths.front();
    m_lengths.pop_front();
  }
  if (m_noteLength == 0) {
    // Said once: later drops go below the note.
    const wxString note = _("Older lines were dropped") + "\n";
    if (box)
      box->Replace(0, static_cast<long>(cut), note);
    else
      m_held.replace(0, cut, note);
    m_noteLength = note.length();
  } else if (box) {
    box->Remove(static_cast<long>(m_noteLength), static_cast<long>(m_noteLength + cut));
  } else {
    m_held.erase(m_noteLength, cut);
  }
}

void BoxLines::Attach(wxTextCtrl* box) {
  if (!m_held.empty()) box->AppendText(m_held);
  m_held.clear();
  m_held.Shrink();
}

// A port name of the catalogue. Names are UTF-8 as a rule; any other bytes are read as Latin-1.
wxString PortName(const char* name) {
  wxString text = wxString::FromUTF8(name);
  if (text.empty() && name[0] != '\0') text = wxString(name, wxConvISO8859_1);
  return text;
}

// A count with its thousands grouped by commas, whatever the locale: "1,234".
wxString Grouped(uint64_t value) {
  wxString digits = wxString::Format("%llu", static_cast<unsigned long long>(value));
  for (int at = static_cast<int>(digits.length()) - 3; at > 0; at -= 3) digits.insert(at, ",");
  return digits;
}

// A time of day, local time, from ms since the epoch.
wxString TimeOfDay(int64_t ms) {
  return wxDateTime(wxLongLong(ms)).Format("%H:%M:%S");
}

// Port names as long as this many characters fit a list whole; JACK names ("client:port") are often
// 40 or more. A longer one is cut in the closed list but shows whole in its drop-down and tooltip;
// with two lists side by side, a wider list would push the window past a small screen.
constexpr int kListNameChars = 44;

// The device id of a list item: item i is device id i for the ports of the catalogue, and the last
// item, the cable's own port, is -1 (MIDI_OWN_PORT once it reaches the MIDI layer).
int DeviceOfItem(wxComboBox* list, int item) {
  return item != wxNOT_FOUND && static_cast<unsigned>(item) + 1 == list->GetCount() ? -1 : item;
}

// Selects the item of device id `index` of a list, or nothing when the list has no such item; the tooltip shows the
// whole name of the item selected, which a narrow list may cut.
void SelectListItem(wxComboBox* list, int index) {
  if (index == -1 && list->GetCount() > 0)
    list->SetSelection(static_cast<int>(list->GetCount()) - 1);
  else if (index >= 0 && static_cast<unsigned>(index) + 1 < list->GetCount())
    list->SetSelection(index);
  else
    list->SetSelection(wxNOT_FOUND);
  list->SetToolTip(list->GetSelection() == wxNOT_FOUND ? wxString() : list->GetStringSelection());
}

// Sizes a list to its longest name, up to kListNameChars characters, plus its button and borders.
void FitListToNames(wxComboBox* list) {
  int widest = 0;
  for (const wxString& name : list->GetStrings()) widest = std::max(widest, list->GetTextExtent(name).x);
  const int limit = list->GetTextExtent(wxString('x', kListNameChars)).x;
  // About four lines high is what the drop-down button, the borders and the text margins take.
  const int frame = 4 * list->GetCharHeight();
  list->SetMinSize(wxSize(std::max(std::min(widest, limit) + frame, list->GetTextExtent(wxString('x', 12)).x + frame),
                          list->GetBestSize().y));
}

}  // namespace

const wxEventType EVT_SIGNALTHREADEXIT = wxNewEventType();

namespace {
// Queued by ActivityNoticed from the thread that moves the cable's MIDI.
wxDEFINE_EVENT(EVT_CABLEACTIVITY, wxThreadEvent);
}  // namespace

wxIMPLEMENT_DYNAMIC_CLASS(ovConnectionPage, wxPanel);

wxBEGIN_EVENT_TABLE(ovConnectionPage, wxPanel)
  EVT_COMBOBOX(ID_CBREMOTEHOST, ovConnectionPage::OnCbremotehostSelected)
  EVT_TEXT(ID_CBREMOTEHOST, ovConnectionPage::OnCbremotehostUpdated)
  EVT_COMBOBOX(ID_CBNETPORT, ovConnectionPage::OnCbnetportSelected)
  EVT_TEXT(ID_CBNETPORT, ovConnectionPage::OnCbnetportUpdated)
  EVT_RADIOBUTTON(ID_RBMIDIRECEIVE, ovConnectionPage::OnRbmidireceiveSelected)
  EVT_COMBOBOX(ID_CBMIDIOUT, ovConnectionPage::OnCbmidioutSelected)
  EVT_RADIOBUTTON(ID_RBMIDIFORWARD, ovConnectionPage::OnRbmidiforwardSelected)
  EVT_COMBOBOX(ID_CBMIDIIN, ovConnectionPage::OnCbmidiinSelected)
  EVT_BUTTON(ID_BTNCONNECT, ovConnectionPage::OnBtnconnectClick)
  EVT_COMMAND(wxID_ANY, EVT_SIGNALTHREADEXIT, ovConnectionPage::SignalThreadExit)
  wx__DECLARE_EVT1(EVT_CABLEACTIVITY, wxID_ANY, wxThreadEventHandler(ovConnectionPage::OnCableActivity))
  EVT_TIMER(wxID_ANY, ovConnectionPage::OnFiguresTimer)
wxEND_EVENT_TABLE()

// ---------------------------------------------------------------------------------------------------
// implementation
// ---------------------------------------------------------------------------------------------------

ovConnectionPage::ovConnectionPage() : m_messages(std::make_shared<MessageQueue>()) { Init(); }

ovConnectionPage::ovConnectionPage(wxWindow* parent, wxWindowID id, const MidiPorts& ports, const wxPoint& pos,
                                   const wxSize& size, long style, Controls controls)
    : m_messages(std::make_shared<MessageQueue>()) {
  Init();
  Create(parent, id, ports, pos, size, style, controls);
}

ovConnectionPage::~ovConnectionPage() {
  // Lines still on their way have nowhere to go, and a writer waiting for room waits no more: the
  // page's own cable may be one, and m_cable, going first of the members, awaits it.
  m_messages->page = nullptr;
  m_messages->lines.Close();
}

void ovConnectionPage::Init() {
  m_topSizer = nullptr;
  m_cbRemoteHost = nullptr;
  m_cbNetPort = nullptr;
  m_rbMidiReceive = nullptr;
  m_cbMidiOut = nullptr;
  m_rbMidiForward = nullptr;
  m_cbMidiIn = nullptr;
  m_txtSysMessages = nullptr;
  m_remoteHost = "localhost";
  m_port.clear();
  m_midiIn = 0;
  m_midiOut = 0;
  m_nPort = 0;
  m_connected = false;
  m_midiInName.clear();
  m_midiOutName.clear();
  m_forward = false;
  m_ports = nullptr;
  m_title.clear();
  m_windowBusy = false;
  m_figures = nullptr;
  m_figuresTimer.SetOwner(this);
  m_shown = CableFigures();
  m_lastRefresh = 0;
  m_figureRefreshes = 0;
  m_light = LIGHT_NOT_UP;
  m_buildQueued = false;
  m_messages->page = this;
}

bool ovConnectionPage::Create(wxWindow* parent, wxWindowID id, const MidiPorts& ports, const wxPoint& pos,
                              const wxSize& size, long style, Controls controls) {
  Init();
  m_ports = &ports;
  WirrowApp& app = wxGetApp();
  m_forward = app.GetServerMode();
  // Nothing moved yet, in the page's own direction.
  m_shown.forwarding = m_forward;
  m_nPort = app.GetNextPort();
  m_port = wxString::Format("%i", m_nPort);

  wxPanel::Create(parent, id, pos, size, style);
  if (controls == Controls::WhenShown) {
    Bind(wxEVT_PAINT, &ovConnectionPage::OnPaintBeforeControls, this);
    return true;
  }
  CreateControls();
  GetSizer()->Fit(this);
  GetSizer()->SetSizeHints(this);
  FillControls();
  return true;
}

void ovConnectionPage::FillControls() {
  PopulateMidiLists();
  TransferDataToUI();
  m_messages->box.Attach(m_txtSysMessages);
}

void ovConnectionPage::BuildControls() {
  if (HasControls() || !m_ports) return;
  Unbind(wxEVT_PAINT, &ovConnectionPage::OnPaintBeforeControls, this);
  CreateControls();
  // The notebook has sized the page already: the controls take its size, and the smallest size
  // they need is what the window fits to.
  GetSizer()->SetSizeHints(this);
  FillControls();
  // The page may already be running, and may have shown figures.
  UpdatePageUI();
  m_figures->SetLabel(FiguresText(m_shown));
  Layout();
}

void ovConnectionPage::OnPaintBeforeControls(wxPaintEvent& WXUNUSED(event)) {
  wxPaintDC dc(this);
  // Not made while the toolkit draws: queued, once.
  if (m_buildQueued || HasControls()) return;
  m_buildQueued = true;
  CallAfter(&ovConnectionPage::BuildControls);
}

void ovConnectionPage::CreateControls() {
  // Created in tab order.
  m_topSizer = new wxBoxSizer(wxVERTICAL);
  SetSizer(m_topSizer);

  wxStaticBoxSizer* parameters =
      new wxStaticBoxSizer(new wxStaticBox(this, wxID_ANY, _("Connection Parameters")), wxHORIZONTAL);
  m_topSizer->Add(parameters, 0, wxGROW | wxALL, 5);
  wxGridSizer* parameterGrid = new wxGridSizer(1, 2, 0, 0);
  parameters->Add(parameterGrid, 1, wxGROW | wxALL, 1);

  wxStaticBoxSizer* host = new wxStaticBoxSizer(new wxStaticBox(this, wxID_ANY, _("Remote Host")), wxVERTICAL);
  parameterGrid->Add(host, 1, wxGROW | wxALL, 1);
  m_cbRemoteHost = new wxComboBox(this, ID_CBREMOTEHOST, wxEmptyString, wxDefaultPosition, wxDefaultSize, 0,
                                  nullptr, wxCB_DROPDOWN);
  host->Add(m_cbRemoteHost, 1, wxALL, 2);

  wxStaticBoxSizer* port = new wxStaticBoxSizer(new wxStaticBox(this, wxID_ANY, _("Port")), wxVERTICAL);
  parameterGrid->Add(port, 1, wxGROW | wxALL, 1);
  m_cbNetPort = new wxComboBox(this, ID_CBNETPORT, wxEmptyString, wxDefaultPosition, wxDefaultSize, 0,
                               nullptr, wxCB_DROPDOWN);
  port->Add(m_cbNetPort, 1, wxALL, 2);

  wxBoxSizer* directionRow = new wxBoxSizer(wxHORIZONTAL);
  m_topSizer->Add(directionRow, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);
  wxGridSizer* directionGrid = new wxGridSizer(1, 2, 0, 0);
  directionRow->Add(directionGrid, 1, wxGROW | wxALL, 1);

  wxStaticBoxSizer* receive = new wxStaticBoxSizer(new wxStaticBox(this, wxID_ANY, wxEmptyString), wxVERTICAL);
  directionGrid->Add(receive, 1, wxGROW | wxALIGN_CENTER_VERTICAL | wxALL, 1);
  m_rbMidiReceive =
      new wxRadioButton(this, ID_RBMIDIRECEIVE, _("Receive to Midi Out"), wxDefaultPosition, wxDefaultSize, 0);
  m_rbMidiReceive->SetValue(true);
  receive->Add(m_rbMidiReceive, 0, wxALL, 5);
  m_cbMidiOut = new wxComboBox(this, ID_CBMIDIOUT, wxEmptyString, wxDefaultPosition, wxDefaultSize, 0,
                               nullptr, wxCB_READONLY);
  receive->Add(m_cbMidiOut, 1, wxALL, 2);

  wxStaticBoxSizer* forward = new wxStaticBoxSizer(new wxStaticBox(this, wxID_ANY, wxEmptyString), wxVERTICAL);
  directionGrid->Add(forward, 1, wxGROW | wxALIGN_CENTER_VERTICAL | wxALL, 1);
  m_rbMidiForward =
      new wxRadioButton(this, ID_RBMIDIFORWARD, _("Forward from Midi In"), wxDefaultPosition, wxDefaultSize, 0);
  m_rbMidiForward->SetValue(false);
  forward->Add(m_rbMidiForward, 0, wxALL, 5);
  m_cbMidiIn = new wxComboBox(this, ID_CBMIDIIN, wxEmptyString, wxDefaultPosition, wxDefaultSize, 0, nullptr,
                              wxCB_READONLY);
  forward->Add(m_cbMidiIn, 1, wxALL, 2);

  // The button and the live figures share a row, so that the figures take no room from the
  // message box.
  wxBoxSizer* buttonRow = new wxBoxSizer(wxHORIZONTAL);
  m_topSizer->Add(buttonRow, 0, wxGROW | wxALL, 5);
  wxButton* connect = new wxButton(this, ID_BTNCONNECT, _("Connect"), wxDefaultPosition, wxDefaultSize, 0);
  buttonRow->Add(connect, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
  m_figures = new wxStaticText(this, ID_TXTFIGURES, FiguresText(m_shown), wxDefaultPosition, wxDefaultSize,
                               wxST_NO_AUTORESIZE);
  // Room for the longest state line, so that the row does not jump as the figures change.
  m_figures->SetMinSize(wxSize(m_figures->GetTextExtent("Connected to 255.255.255.255:65535 since 00:00:00").x,
                               m_figures->GetCharHeight() * 2));
  buttonRow->Add(m_figures, 1, wxALIGN_CENTER_VERTICAL | wxLEFT, 10);

  wxStaticBoxSizer* messages =
      new wxStaticBoxSizer(new wxStaticBox(this, wxID_ANY, _("System messages")), wxVERTICAL);
  m_topSizer->Add(messages, 1, wxGROW | wxALL, 5);
  m_txtSysMessages = new wxTextCtrl(this, ID_TXTSYSMESSAGES, wxEmptyString, wxDefaultPosition,
                                    ConvertDialogToPixels(wxSize(wxDefaultCoord, 100)),
                                    wxTE_MULTILINE | wxTE_READONLY);
  messages->Add(m_txtSysMessages, 1, wxGROW | wxALL, 5);
}

void ovConnectionPage::PopulateMidiLists() {
  if (!m_ports || !HasControls()) return;
  for (size_t i = 0; i < m_ports->NumOutPorts(); ++i) m_cbMidiOut->Append(PortName(m_ports->OutPortName(i).c_str()));
  for (size_t i = 0; i < m_ports->NumInPorts(); ++i) m_cbMidiIn->Append(PortName(m_ports->InPortName(i).c_str()));
  // Last, so that item i stays device id i for every port of the catalogue.
  m_cbMidiOut->Append(_("This cable's own port (out)"));
  m_cbMidiIn->Append(_("This cable's own port (in)"));
  FitListToNames(m_cbMidiOut);
  FitListToNames(m_cbMidiIn);
  if (GetSizer()) GetSizer()->SetSizeHints(this);
}

void ovConnectionPage::TransferDataToUI() {
  if (!HasControls()) return;
  const bool serverMode = wxGetApp().GetServerMode();
  // ChangeValue: a value set by the program is not checked like one the user typed.
  m_cbRemoteHost->ChangeValue(m_remoteHost);
  m_cbRemoteHost->Enable(!serverMode);
  m_cbNetPort->ChangeValue(m_port);
  m_rbMidiReceive->SetValue(!m_forward);
  m_rbMidiForward->SetValue(m_forward);
  m_cbMidiOut->Enable(!m_forward);
  SelectListItem(m_cbMidiOut, m_midiOut);
  m_cbMidiIn->Enable(m_forward);
  SelectListItem(m_cbMidiIn, m_midiIn);
}

void ovConnectionPage::UpdatePageUI() {
  if (!HasControls()) return;
  wxWindow* button = FindWindow(ID_BTNCONNECT);
  if (m_connected) {
    if (button) button->SetLabel("Disconnect");
    m_cbRemoteHost->Enable(false);
    m_cbNetPort->Enable(false);
    m_rbMidiReceive->Enable(false);
    m_rbMidiForward->Enable(false);
    m_cbMidiOut->Enable(false);
    m_cbMidiIn->Enable(false);
  } else {
    if (button) button->SetLabel("Connect");
    m_cbRemoteHost->Enable(!wxGetApp().GetServerMode());
    m_cbNetPort->Enable(true);
    m_rbMidiReceive->Enable(true);
    m_rbMidiForward->Enable(true);
    m_rbMidiReceive->SetValue(!m_forward);
    m_rbMidiForward->SetValue(m_forward);
    m_cbMidiOut->Enable(!m_forward);
    m_cbMidiIn->Enable(m_forward);
  }
}

void ovConnectionPage::WriteSystemMessage(wxString line) {
  line += "\n";
  if (wxIsMainThread()) {
    // Lines other threads wrote before this one go first.
    wxString text = wxString::FromUTF8(m_messages->lines.Take());
    text += line;
    m_messages->box.Append(m_txtSysMessages, text);
    return;
  }
  // Held by this writer: the page may go while it waits.
  const std::shared_ptr<MessageQueue> queue = m_messages;
  // One flush carries every line that arrives before it runs.
  if (queue->lines.Push(line.utf8_string()) && wxTheApp)
    wxTheApp->CallAfter([queue] { FlushSystemMessages(queue); });
}

unsigned long ovConnectionPage::WritersHeldBack() const { return m_messages->lines.WritersHeld(); }

void ovConnectionPage::FlushSystemMessages(const std::shared_ptr<MessageQueue>& queue) {
  const std::string text = queue->lines.Take();
  if (queue->page && !text.empty()) queue->box.Append(queue->page->m_txtSysMessages, wxString::FromUTF8(text));
}

void ovConnectionPage::CableEnded() { wxQueueEvent(this, new wxCommandEvent(EVT_SIGNALTHREADEXIT)); }

void ovConnectionPage::ActivityNoticed() { wxQueueEvent(this, new wxThreadEvent(EVT_CABLEACTIVITY)); }

void ovConnectionPage::OnCableActivity(wxThreadEvent& WXUNUSED(event)) {
  // A timer already waiting refreshes in its turn.
  if (m_figuresTimer.IsRunning()) return;
  const wxLongLong since = wxGetLocalTimeMillis() - m_lastRefresh;
  if (since >= kFiguresPeriodMs || since < 0)
    RefreshFigures();
  else
    m_figuresTimer.StartOnce(kFiguresPeriodMs - static_cast<int>(since.GetValue()));
}

void ovConnectionPage::OnFiguresTimer(wxTimerEvent& WXUNUSED(event)) { RefreshFigures(); }

void ovConnectionPage::RefreshFigures() {
  ++m_figureRefreshes;
  m_lastRefresh = wxGetLocalTimeMillis();
  CableFigures figures;
  const bool running = m_cable.Running();
  if (running) {
    // Cleared before the counters are read: whatever moves after the read raises it again.
    m_cable.ClearActivity();
    figures = m_cable.Figures();
  } else {
    // An idle page keeps showing what its last run did, as long as that run went the way the
    // page is set to go; otherwise it shows nothing moved yet, in its own direction.
    figures = m_shown;
    if (figures.forwarding != m_forward) {
      figures = CableFigures();
      figures.forwarding = m_forward;
    }
    figures.state = CableState::Idle;
    // A clock shows only while it is played.
    figures.clock = MidiClockReading();
  }
  const bool traffic = running && (figures.messages != m_shown.messages || figures.bytes != m_shown.bytes ||
                                    figures.dropped != m_shown.dropped);
  m_shown = figures;
  if (m_figures) {
    const wxString text = FiguresText(figures);
    if (text != m_figures->GetLabel()) {
      // The clock's line comes and goes: the row makes room for it, or gives it back.
      const int lines = text.Freq('\n') + 1;
      const bool relayout = lines != m_figures->GetLabel().Freq('\n') + 1;
      m_figures->SetLabel(text);
      if (relayout) {
        m_figures->SetMinSize(wxSize(m_figures->GetMinSize().x, m_figures->GetCharHeight() * std::max(2, lines)));
        Layout();
      }
    }
  }
  if (traffic)
    SetLight(figures.forwarding ? LIGHT_FORWARDED : LIGHT_RECEIVED);
  else
    SetLight(figures.state == CableState::Connected ? LIGHT_CONNECTED : LIGHT_NOT_UP);
  // One more look while traffic goes on; the look that finds nothing new lets the light go out.
  // Looks go on while a clock is shown too: a clock that stops sends nothing that would take its
  // line away.
  if ((traffic || figures.clock.running) && !m_figuresTimer.IsRunning()) m_figuresTimer.StartOnce(kFiguresPeriodMs);
}

void ovConnectionPage::SetLight(Light light) {
  m_light = light;
  wxNotebook* book = wxDynamicCast(GetParent(), wxNotebook);
  if (!book || !book->GetImageList()) return;
  const int at = book->FindPage(this);
  if (at != wxNOT_FOUND && book->GetPageImage(at) != light) book->SetPageImage(at, light);
}

wxString ovConnectionPage::GetFiguresText() const {
  return m_figures ? m_figures->GetLabel() : FiguresText(m_shown);
}

wxString ovConnectionPage::SummaryLine(const CableFigures& f) {
  if (f.forwarding)
    return wxString::Format(_("Forwarded %s messages (%s bytes), dropped %s"), Grouped(f.messages), Grouped(f.bytes),
                            Grouped(f.dropped));
  return wxString::Format(_("Received %s messages (%s bytes)"), Grouped(f.messages), Grouped(f.bytes));
}

wxString ovConnectionPage::FiguresText(const CableFigures& f) {
  using State = CableState;
  wxString state;
  switch (f.state) {
    case State::Idle: state = _("Idle"); break;
    case State::Resolving: state = _("Resolving"); break;
    case State::Connecting: state = _("Connecting"); break;
    case State::Listening: state = _("Listening"); break;
    case State::WaitingToReconnect: state = _("Waiting to reconnect"); break;
    case State::Connected: {
      const std::string address = f.peer.Text();
      state = wxString::Format(_("Connected to %s:%d since %s"), address.empty() ? "?" : address, f.peer.Port(),
                               TimeOfDay(f.connectedSinceMs));
      break;
    }
  }
  wxString counts = SummaryLine(f);
  counts += f.lastMessageMs ? wxString::Format(_(", last %s"), TimeOfDay(f.lastMessageMs)) : wxString();
  // A third line while a clock is played: its tempo and how steady it is.
  const wxString clock = MidiClockText(f.clock);
  return state + "\n" + counts + (clock.empty() ? wxString() : "\n" + clock);
}

void ovConnectionPage::SetConnectionParameters(CableSettings& settings) const {
  WirrowApp& app = wxGetApp();
  wxCriticalSectionLocker lock(app.GetParameterLock());
  // Copies: the page and the application may change theirs later.
  settings.title = m_title;
  settings.host = m_remoteHost;
  settings.port = m_nPort;
  settings.midiIn = m_midiIn;
  settings.midiOut = m_midiOut;
  settings.forward = m_forward;
  settings.server = app.GetServerMode();
  settings.bind = app.GetBindAddress();
  // The program's list, shared: a listening cable takes a changed list at its next peer.
  settings.allow = app.GetAllowedPeers();
  settings.peerFilter = app.GetPeerFilter();
  settings.reconnect = app.GetReconnect();
  settings.carryClock = app.GetCarryClock();
  // Ports whose name holds "Maple" get no system-exclusive data. A name is known only for a port
  // picked by hand; any other port carries it.
  settings.sysex = !(m_forward ? m_midiInName : m_midiOutName).Contains("Maple");
}

void ovConnectionPage::MakeConnection() {
  if (m_cable.Running()) return;
  CableSettings settings;
  SetConnectionParameters(settings);
  if (!m_cable.Start(settings, *this)) {
    FailedToStart();
    return;
  }
  m_connected = true;
  m_shown = CableFigures();
  UpdatePageUI();
  RefreshFigures();
}

void ovConnectionPage::FailedToStart() {
  m_connected = false;
  UpdatePageUI();
}

void ovConnectionPage::Disconnect() {
  // The cable lives until its end has been handled, so a second request only finds the stop
  // already under way.
  m_cable.Stop(true);
}

void ovConnectionPage::OnCbremotehostSelected(wxCommandEvent& event) { event.Skip(); }

void ovConnectionPage::OnCbremotehostUpdated(wxCommandEvent& event) {
  // Any text, the empty one included: the name is looked up only when the cable connects.
  m_remoteHost = m_cbRemoteHost->GetValue();
  event.Skip();
}

void ovConnectionPage::OnCbnetportSelected(wxCommandEvent& event) { event.Skip(); }

void ovConnectionPage::OnCbnetportUpdated(wxCommandEvent& event) {
  // The text is kept as typed; the port number only takes a text that converts.
  m_port = m_cbNetPort->GetValue();
  int value = 0;
  if (!m_port.IsNumber())
    wxMessageBox(_("Port is not an integer: ") + m_port, wxMessageBoxCaptionStr, wxOK | wxCENTRE);
  else if (ParsePortNumber(m_port, &value))
    m_nPort = value;
  else
    wxMessageBox(_("Can't convert ") + m_port + _(" to an integer"), wxMessageBoxCaptionStr, wxOK | wxCENTRE);
  event.Skip();
}

void ovConnectionPage::OnRbmidireceiveSelected(wxCommandEvent& event) {
  m_forward = false;
  m_cbMidiOut->Enable(true);
  m_cbMidiIn->Enable(false);
  // An idle page's figures follow its direction.
  if (!m_cable.Running()) RefreshFigures();
  event.Skip();
}

void ovConnectionPage::OnCbmidioutSelected(wxCommandEvent& event) {
  m_midiOut = DeviceOfItem(m_cbMidiOut, m_cbMidiOut->GetSelection());
  m_midiOutName = m_cbMidiOut->GetValue();
  m_cbMidiOut->SetToolTip(m_midiOutName);
  event.Skip();
}

void ovConnectionPage::OnRbmidiforwardSelected(wxCommandEvent& event) {
  m_forward = true;
  m_cbMidiOut->Enable(false);
  m_cbMidiIn->Enable(true);
  if (!m_cable.Running()) RefreshFigures();
  event.Skip();
}

void ovConnectionPage::OnCbmidiinSelected(wxCommandEvent& event) {
  m_midiIn = DeviceOfItem(m_cbMidiIn, m_cbMidiIn->GetSelection());
  m_midiInName = m_cbMidiIn->GetValue();
  m_cbMidiIn->SetToolTip(m_midiInName);
  event.Skip();
}

void ovConnectionPage::OnBtnconnectClick(wxCommandEvent& event) {
  if (!m_connected) {
    // While the main window waits on a cable, no cable is started under it.
    if (!m_windowBusy) MakeConnection();
  } else {
    Disconnect();
  }
  event.Skip();
}

void ovConnectionPage::SignalThreadExit(wxCommandEvent& WXUNUSED(event)) {
  if (!m_connected && !m_cable.Running()) return;
  // Lines the thread wrote before its end are still queued: they go first.
  WriteSystemMessage(_("Virtual MIDI cable now disconnected"));
  const bool ran = m_cable.Running();
  m_connected = false;
  if (ran) {
    // Telling of its end is among the thread's last acts: this returns at once.
    m_cable.Ended();
    // The figures are final. A cable that never connected moved nothing.
    m_shown = m_cable.Figures();
    if (m_shown.connectedSinceMs != 0) WriteSystemMessage(SummaryLine(m_shown));
  }
  m_figuresTimer.Stop();
  UpdatePageUI();
  RefreshFigures();
}
