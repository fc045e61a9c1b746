// ovConnectionPage.cpp
// One cable's page: its settings and their controls, the port check, and the Connect/Disconnect
// button. Its message log, figures text, port lists, cable and tab light are rooms of their own.
#include "shell/ovConnectionPage.h"

#include <climits>

#include "shell/ovFiguresText.h"
#include "shell/ovPortLists.h"
#include "shell/ovProgram.h"

// ---------------------------------------------------------------------------------------------------
// declarations
// ---------------------------------------------------------------------------------------------------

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

}  // namespace

wxIMPLEMENT_DYNAMIC_CLASS(ovConnectionPage, wxPanel);

wxBEGIN_EVENT_TABLE(ovConnectionPage, wxPanel)
  EVT_COMBOBOX(ID_CBREMOTEHOST, ovConnectionPage::OnCbremotehostSelected)
  EVT_TEXT(ID_CBREMOTEHOST, ovConnectionPage::OnCbremotehostUpdated)
  EVT_COMBOBOX(ID_CBNETPORT, ovConnectionPage::OnCbnetportSelected)
  EVT_TEXT(ID_CBNETPORT, ovConnectionPage::OnCbnetportUpdated)
  EVT_CHOICE(ID_CHPROTOCOL, ovConnectionPage::OnChprotocolSelected)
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

ovConnectionPage::ovConnectionPage() { Init(); }

ovConnectionPage::ovConnectionPage(wxWindow* parent, wxWindowID id, const ovPageSetup& setup, const wxPoint& pos,
                                   const wxSize& size, long style, Controls controls) {
  Init();
  Create(parent, id, setup, pos, size, style, controls);
}

ovConnectionPage::~ovConnectionPage() {
  // Lines still on their way have nowhere to go, and a writer waiting for room waits no more: the
  // page's own cable may be one, and m_cable, going first of the members, awaits it.
  m_log.Close();
  if (m_watching && m_found) m_found->Unwatch(this);
}

void ovConnectionPage::Init() {
  m_topSizer = nullptr;
  m_cbRemoteHost = nullptr;
  m_cbNetPort = nullptr;
  m_chProtocol = nullptr;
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
  m_rtp = false;
  m_connected = false;
  m_midiInName.clear();
  m_midiOutName.clear();
  m_forward = false;
  m_ports = nullptr;
  m_program = nullptr;
  m_title.clear();
  m_windowBusy = false;
  m_figures = nullptr;
  m_figuresTimer.SetOwner(this);
  m_shown = CableFigures();
  m_lastRefresh = 0;
  m_figureRefreshes = 0;
  m_light = LIGHT_NOT_UP;
  m_buildQueued = false;
  m_found = nullptr;
  m_watching = false;
  m_foundShown.clear();
}

bool ovConnectionPage::Create(wxWindow* parent, wxWindowID id, const ovPageSetup& setup, const wxPoint& pos,
                              const wxSize& size, long style, Controls controls) {
  Init();
  m_ports = setup.ports;
  m_program = setup.program;
  m_found = setup.found;
  m_forward = m_program && m_program->GetServerMode();
  // Nothing moved yet, in the page's own direction.
  m_shown.forwarding = m_forward;
  m_nPort = setup.port;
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
  m_log.Attach(m_txtSysMessages);
  // A client page offers the cables found on the network; a server page's host is not edited.
  // The mode cannot change while a page exists.
  if (m_found && !ServerMode() && !m_watching) {
    m_watching = true;
    m_found->Watch(this);
    FoundCablesChanged();
  }
}

void ovConnectionPage::FoundCablesChanged() {
  if (!m_cbRemoteHost || !m_found) return;
  if (m_found->Available())
    m_cbRemoteHost->UnsetToolTip();
  else
    m_cbRemoteHost->SetToolTip(_("No cables can be found on the network: ") + m_found->Why());
  const std::vector<ovFoundCable>& cables = m_found->Cables();
  bool same = cables.size() == m_foundShown.size();
  for (size_t i = 0; same && i < cables.size(); ++i) same = cables[i].Label() == m_foundShown[i].Label();
  if (same) return;
  // The list changes under what the user is typing: the text and the caret stay as they were.
  const wxString value = m_cbRemoteHost->GetValue();
  const long caret = m_cbRemoteHost->GetInsertionPoint();
  const wxString host = m_remoteHost;   // a toolkit that reports the emptied box changes nothing
  while (m_cbRemoteHost->GetCount() > 0) m_cbRemoteHost->Delete(0);
  for (const ovFoundCable& c : cables) m_cbRemoteHost->Append(c.Label());
  m_foundShown = cables;
  if (m_cbRemoteHost->GetValue() != value) {
    m_cbRemoteHost->ChangeValue(value);
    m_cbRemoteHost->SetInsertionPoint(caret);
  }
  m_remoteHost = host;
}

void ovConnectionPage::PickFoundCable(size_t index) {
  if (index >= m_foundShown.size() || !HasControls()) return;
  const ovFoundCable cable = m_foundShown[index];
  // What a preset saves: the address and port the cable was found at, as if typed.
  m_remoteHost = cable.address;
  m_cbRemoteHost->ChangeValue(m_remoteHost);
  m_nPort = cable.port;
  m_port = wxString::Format("%i", cable.port);
  m_cbNetPort->ChangeValue(m_port);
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
  m_figures->SetLabel(CableFiguresText(m_shown));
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
  wxGridSizer* parameterGrid = new wxGridSizer(1, 3, 0, 0);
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

  wxStaticBoxSizer* protocol = new wxStaticBoxSizer(new wxStaticBox(this, wxID_ANY, _("Protocol")), wxVERTICAL);
  parameterGrid->Add(protocol, 1, wxGROW | wxALL, 1);
  const wxString protocols[] = {_("Wirrow (TCP)"), _("RTP-MIDI (Apple Network MIDI)")};
  m_chProtocol = new wxChoice(this, ID_CHPROTOCOL, wxDefaultPosition, wxDefaultSize, 2, protocols);
  m_chProtocol->SetSelection(0);
  protocol->Add(m_chProtocol, 1, wxALL, 2);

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
  m_figures = new wxStaticText(this, ID_TXTFIGURES, CableFiguresText(m_shown), wxDefaultPosition, wxDefaultSize,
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
  FillPortLists(*m_ports, m_cbMidiOut, m_cbMidiIn);
  if (GetSizer()) GetSizer()->SetSizeHints(this);
}

void ovConnectionPage::TransferDataToUI() {
  if (!HasControls()) return;
  const bool serverMode = ServerMode();
  // ChangeValue: a value set by the program is not checked like one the user typed.
  m_cbRemoteHost->ChangeValue(m_remoteHost);
  m_cbRemoteHost->Enable(!serverMode);
  m_cbNetPort->ChangeValue(m_port);
  m_chProtocol->SetSelection(m_rtp ? 1 : 0);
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
    m_chProtocol->Enable(false);
    m_rbMidiReceive->Enable(false);
    m_rbMidiForward->Enable(false);
    m_cbMidiOut->Enable(false);
    m_cbMidiIn->Enable(false);
  } else {
    if (button) button->SetLabel("Connect");
    m_cbRemoteHost->Enable(!ServerMode());
    m_cbNetPort->Enable(true);
    m_chProtocol->Enable(true);
    m_rbMidiReceive->Enable(true);
    m_rbMidiForward->Enable(true);
    m_rbMidiReceive->SetValue(!m_forward);
    m_rbMidiForward->SetValue(m_forward);
    m_cbMidiOut->Enable(!m_forward);
    m_cbMidiIn->Enable(m_forward);
  }
}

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
    figures = m_cable.TakeFigures();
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
    const wxString text = CableFiguresText(figures);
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
  ovCableLights::Show(this, light);
}

wxString ovConnectionPage::GetFiguresText() const {
  return m_figures ? m_figures->GetLabel() : CableFiguresText(m_shown);
}

void ovConnectionPage::SetConnectionParameters(CableSettings& settings) const {
  // Copies: the page and the program may change theirs later.
  settings.title = m_title;
  settings.host = m_remoteHost;
  settings.port = m_nPort;
  settings.midiIn = m_midiIn;
  settings.midiOut = m_midiOut;
  settings.forward = m_forward;
  settings.rtp = m_rtp;
  if (m_program) m_program->FillProgramSettings(settings);
  // Ports whose name holds "Maple" get no system-exclusive data. A name is known only for a port
  // picked by hand; any other port carries it.
  settings.sysex = !(m_forward ? m_midiInName : m_midiOutName).Contains("Maple");
}

void ovConnectionPage::MakeConnection() {
  if (m_cable.Running()) return;
  CableSettings settings;
  SetConnectionParameters(settings);
  if (!m_cable.Start(settings)) {
    FailedToStart();
    return;
  }
  m_connected = true;
  m_shown = CableFigures();
  UpdatePageUI();
  RefreshFigures();
}

bool ovConnectionPage::ServerMode() const { return m_program && m_program->GetServerMode(); }

void ovConnectionPage::FailedToStart() {
  m_connected = false;
  UpdatePageUI();
}

void ovConnectionPage::Disconnect() {
  // The cable lives until its end has been handled, so a second request only finds the stop
  // already under way.
  m_cable.Stop();
}

void ovConnectionPage::OnCbremotehostSelected(wxCommandEvent& event) {
  const int item = m_cbRemoteHost->GetSelection();
  if (item >= 0) PickFoundCable(static_cast<size_t>(item));
  event.Skip();
}

void ovConnectionPage::OnCbremotehostUpdated(wxCommandEvent& event) {
  // Any text, the empty one included: the name is looked up only when the cable connects.
  m_remoteHost = m_cbRemoteHost->GetValue();
  // The toolkit may write a picked item's text into the box after the pick itself was handled:
  // the item's text stands for its cable's address, which replaces it once this event is done.
  for (size_t i = 0; i < m_foundShown.size(); ++i) {
    if (m_remoteHost != m_foundShown[i].Label()) continue;
    m_remoteHost = m_foundShown[i].address;
    const wxString label = m_foundShown[i].Label();
    CallAfter([this, i, label] {
      if (i < m_foundShown.size() && m_foundShown[i].Label() == label && m_cbRemoteHost->GetValue() == label)
        PickFoundCable(i);
    });
    break;
  }
  event.Skip();
}

void ovConnectionPage::OnCbnetportSelected(wxCommandEvent& event) { event.Skip(); }

void ovConnectionPage::OnChprotocolSelected(wxCommandEvent& event) {
  m_rtp = m_chProtocol->GetSelection() == 1;
  event.Skip();
}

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
    // The figures are final. A cable that never connected moved nothing.
    m_shown = m_cable.Ended();
    if (m_shown.connectedSinceMs != 0) WriteSystemMessage(CableSummaryLine(m_shown));
  }
  m_figuresTimer.Stop();
  UpdatePageUI();
  RefreshFigures();
}
