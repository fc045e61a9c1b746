// ovConnectionPage.h
// One cable's page: its settings and their controls, the port check, and the Connect/Disconnect
// button. Its message log, figures text, port lists, cable and tab light are rooms of their own.
#pragma once
#include <wx/wx.h>

#include "shell/ovCableLights.h"
#include "shell/ovFoundCables.h"
#include "shell/ovMessageLog.h"
#include "shell/ovPageCable.h"

class MidiPorts;
class ovCableDefaults;

// What the main window hands a page when it builds it: all the page needs of the program.
struct ovPageSetup {
  const MidiPorts* ports = nullptr;              // the catalogue the lists show; outlives the page
  const ovCableDefaults* program = nullptr;      // the mode and the program-wide cable settings;
                                                 // outlives the page
  int port = 0;                                  // the page's port, handed out by the program
  ovFoundCables* found = nullptr;                // the cables found on the network, offered by a
                                                 // client page's Remote Host list; outlives the page
};

class ovConnectionPage : public wxPanel, private ovFoundCables::Watcher {
  wxDECLARE_DYNAMIC_CLASS(ovConnectionPage);
  wxDECLARE_EVENT_TABLE();

public:
  // Identifiers of the page's controls.
  enum {
    ID_CBREMOTEHOST = 10000,
    ID_RBMIDIRECEIVE = 10001,
    ID_CBNETPORT = 10002,
    ID_RBMIDIFORWARD = 10003,
    ID_CBMIDIIN = 10004,
    ID_CBMIDIOUT = 10005,
    ID_TXTSYSMESSAGES = 10006,
    ID_BTNCONNECT = 10011,
    ID_TXTFIGURES = 10012,
    ID_CHPROTOCOL = 10013,
  };

  // The cable's activity light, as its tab shows it (ovCableLights).
  using Light = ovCableLights::Light;
  static constexpr Light LIGHT_NOT_UP = ovCableLights::LIGHT_NOT_UP;
  static constexpr Light LIGHT_CONNECTED = ovCableLights::LIGHT_CONNECTED;
  static constexpr Light LIGHT_FORWARDED = ovCableLights::LIGHT_FORWARDED;
  static constexpr Light LIGHT_RECEIVED = ovCableLights::LIGHT_RECEIVED;
  // Refreshes of the figures come this often at most while traffic goes on.
  static constexpr int kFiguresPeriodMs = 100;

  // GUI thread, all but WriteSystemMessage.
  // For the class registry only: creates no window.
  ovConnectionPage();
  // When a page makes its controls: at once, or when it is first shown. A window that adds many
  // pages at once (a preset of 64 cables) makes the controls of the page the user sees only; the
  // rest cost a bare panel until their tab is picked.
  enum class Controls { Now, WhenShown };
  // Builds the page with the port of `setup`, the direction of the program's mode as it is now,
  // listing the ports of its catalogue. The main window builds every page
  // (ovTopFrame::AddCablePage).
  ovConnectionPage(wxWindow* parent, wxWindowID id, const ovPageSetup& setup, const wxPoint& pos,
                   const wxSize& size, long style, Controls controls = Controls::Now);
  bool Create(wxWindow* parent, wxWindowID id, const ovPageSetup& setup, const wxPoint& pos,
              const wxSize& size, long style, Controls controls = Controls::Now);
  // A page destroyed while it still holds a thread (its window closed without the close handler)
  // stops that thread and waits for it first, so that no thread is left writing to a page that is
  // gone. The main window never gets here with a thread: it stops a cable before deleting its page.
  ~ovConnectionPage() override;

  void CreateControls();
  // Makes the controls of a page built with Controls::WhenShown, once: fills them from the
  // settings, shows the connected flag, the figures and every line written so far. A page shown
  // on screen makes them by itself; this is for whoever needs them sooner.
  void BuildControls();
  bool HasControls() const { return m_topSizer != nullptr; }
  // These three do nothing on a page whose controls are not made yet: making them does all three.
  // Appends the names of the catalogue's output ports, then of its input ports, in device-id order,
  // and last in each list the cable's own port (device id -1), so that item i is device id i.
  void PopulateMidiLists();
  // Shows the settings in the controls; sends no change event.
  void TransferDataToUI();
  // Shows the connected flag: the button's label and which controls may be changed.
  void UpdatePageUI();

  // Any thread. Shows one line in the page's message box (ovMessageLog::Write: in call order
  // across threads, a flood held back; a line still on its way when the page is destroyed is lost).
  void WriteSystemMessage(wxString line) { m_log.Write(line); }
  // Any thread. How often a writer on another thread has waited for the GUI thread so far.
  unsigned long WritersHeldBack() const { return m_log.WritersHeldBack(); }

  // The live figures. The cable thread raises its activity flag and posts one event when the flag
  // goes from clear to set; the page then refreshes (at once, or when kFiguresPeriodMs have passed
  // since the last refresh), which clears the flag, and keeps one one-shot timer going only while
  // the counters keep changing. An idle cable costs no event and no timer.
  //
  // GUI thread. Reads the figures, shows them and sets the light; starts the one-shot timer when
  // traffic moved since the last refresh.
  void RefreshFigures();
  // How often RefreshFigures has run so far; whether its timer is waiting.
  unsigned long FigureRefreshes() const { return m_figureRefreshes; }
  bool FiguresTimerRunning() const { return m_figuresTimer.IsRunning(); }
  Light GetLight() const { return m_light; }
  wxString GetFiguresText() const;
  // The cable's title as its tab shows it, set by the window that built the page.
  wxString GetCableTitle() const { return m_title; }
  void SetCableTitle(wxString title) { m_title = title; }
  // Told by the main window whenever it starts or ends waiting in one of its start, stop or close
  // operations (see OnBtnconnectClick).
  void SetWindowBusy(bool busy) { m_windowBusy = busy; }
  // The settings a cable of this page starts with, as one value: the page's own, and the
  // program-wide ones (mode, reconnect, listening address, allowed peers), which the program
  // copies under its parameter lock.
  void SetConnectionParameters(CableSettings& settings) const;

  // Starting and stopping the cable. The page is idle (connected false, no thread, "Connect") or
  // running (connected, holding its thread, "Disconnect", settings locked); the two members change
  // together.
  //
  // Starts a cable for the current settings, of the kind the direction asks for. The page is
  // running as soon as the thread runs, before any connection exists. When the thread cannot be
  // made or started, writes "Could not create connection thread" and stays idle. Only while idle.
  void MakeConnection();
  // Asks the running thread, if any, to end; any number of times. The page stays running until the
  // thread's exit event has been handled.
  void Disconnect();

  // The cable settings. A setter only stores: call TransferDataToUI to show the change.
  wxString GetRemoteHost() const { return m_remoteHost; }
  void SetRemoteHost(wxString host) { m_remoteHost = host; }
  wxString GetPort() const { return m_port; }
  void SetPort(wxString port) { m_port = port; }
  int GetNPort() const { return m_nPort; }
  void SetNPort(int port) { m_nPort = port; }
  // The cable speaks RTP-MIDI (Apple Network MIDI) rather than Wirrow's own TCP stream.
  bool GetRtp() const { return m_rtp; }
  void SetRtp(bool rtp) { m_rtp = rtp; }
  int GetMidiIn() const { return m_midiIn; }
  void SetMidiIn(int index) { m_midiIn = index; }
  int GetMidiOut() const { return m_midiOut; }
  void SetMidiOut(int index) { m_midiOut = index; }
  wxString GetMidiInName() const { return m_midiInName; }
  void SetMidiInName(wxString name) { m_midiInName = name; }
  wxString GetMidiOutName() const { return m_midiOutName; }
  void SetMidiOutName(wxString name) { m_midiOutName = name; }
  bool GetConnected() const { return m_connected; }
  bool IsConnected() const { return m_connected; }
  void SetConnected(bool connected) { m_connected = connected; }
  // The running cable's thread (null while idle), and how far its set-up has come.
  MidiThread* GetThread() const { return m_cable.Thread(); }
  CableProgress GetCableProgress() const { return m_cable.Progress(); }

  // The cables found on the network that a client page's Remote Host list offers, in list order
  // (empty on a server page, or one whose controls are not made yet).
  const std::vector<ovFoundCable>& FoundCablesShown() const { return m_foundShown; }

  // Event handlers.
  // A found cable picked from the list fills the host with its address and the port with its port.
  void OnCbremotehostSelected(wxCommandEvent& event);
  void OnCbremotehostUpdated(wxCommandEvent& event);
  void OnCbnetportSelected(wxCommandEvent& event);
  void OnCbnetportUpdated(wxCommandEvent& event);
  void OnChprotocolSelected(wxCommandEvent& event);
  void OnRbmidireceiveSelected(wxCommandEvent& event);
  void OnCbmidioutSelected(wxCommandEvent& event);
  void OnRbmidiforwardSelected(wxCommandEvent& event);
  void OnCbmidiinSelected(wxCommandEvent& event);
  // Connect while idle, Disconnect while running. A Connect is ignored while the main window is
  // waiting in one of its start, stop or close operations (SetWindowBusy).
  void OnBtnconnectClick(wxCommandEvent& event);
  // The thread's exit event: on a running page, writes "Virtual MIDI cable now disconnected" after
  // every line the thread wrote, waits for the thread's last instructions and deletes it, and
  // returns the page to idle. On an idle page it does nothing.
  void SignalThreadExit(wxCommandEvent& event);

private:
  void Init();
  // Fills controls just made: the port lists, the settings, and the lines written so far.
  void FillControls();
  void OnCableActivity(wxThreadEvent& event);
  void OnFiguresTimer(wxTimerEvent& event);
  // A page whose controls wait to be made: painted on screen, it makes them next.
  void OnPaintBeforeControls(wxPaintEvent& event);
  void SetLight(Light light);
  // A thread could not be made or started (the cable said so): leaves the page idle.
  void FailedToStart();
  // The program's mode as it is now (client mode when the page was built without a program).
  bool ServerMode() const;
  // The found cables changed: the list shows them, the tooltip says why there are none to be had.
  void FoundCablesChanged() override;
  // Fills the host and the port with those of the cable at that place of m_foundShown.
  void PickFoundCable(size_t index);

  wxBoxSizer* m_topSizer;
  wxComboBox* m_cbRemoteHost;
  wxComboBox* m_cbNetPort;
  wxChoice* m_chProtocol;
  wxRadioButton* m_rbMidiReceive;
  wxComboBox* m_cbMidiOut;
  wxRadioButton* m_rbMidiForward;
  wxComboBox* m_cbMidiIn;
  wxTextCtrl* m_txtSysMessages;
  wxString m_remoteHost;
  wxString m_port;
  int m_midiIn;
  int m_midiOut;
  int m_nPort;
  bool m_rtp;
  bool m_connected;
  wxString m_midiInName;
  wxString m_midiOutName;
  bool m_forward;  // true: forward from MIDI in; false: receive to MIDI out
  const MidiPorts* m_ports;  // the catalogue the lists show
  const ovCableDefaults* m_program;  // the mode and the program-wide cable settings
  wxString m_title;
  bool m_windowBusy;
  wxStaticText* m_figures;
  wxTimer m_figuresTimer;
  CableFigures m_shown;               // the figures shown by the last refresh
  wxLongLong m_lastRefresh;           // when it ran, wxGetLocalTimeMillis
  unsigned long m_figureRefreshes;
  Light m_light;
  bool m_buildQueued;                 // a page painted before its controls: their making is queued
  ovFoundCables* m_found;             // what the network offers; null: nothing offered
  bool m_watching;                    // the page is one of m_found's watchers
  std::vector<ovFoundCable> m_foundShown;  // the list's items, in order

  ovMessageLog m_log;
  // Running from MakeConnection until the end has been handled. Last, so that it goes first: a
  // cable still running when the page goes is stopped and awaited while the log can still take
  // its lines.
  ovPageCable m_cable{*this, m_log};
};
