// MidiThread.cpp
// The cable thread's life: set-up, the poll loop, reconnecting, teardown and the end.
#include "engine/MidiThread.h"

#include <algorithm>
#include <chrono>

#include <wx/datetime.h>
#include <wx/intl.h>

// ---------------------------------------------------------------------------------------------
// declarations
// ---------------------------------------------------------------------------------------------
namespace {

// Steps of a retry's wait: the wake signal ends them at once, and the stop request is looked at
// between steps should the signal be missing. A tenth of a second: a Disconnect still feels
// immediate then.
constexpr int kRetryStepMs = 100;
// How long one poll of an idle cable lasts: the wake signal ends the wait at once for a stop, and
// the socket for data, so the time-out only stands guard. 64 idle cables waking twice a second
// cost more of a core than the MIDI system's cycles do.
constexpr int kIdlePollMs = 5000;
// The graceful drain gives a peer that neither sends nor closes this long in all: long enough for
// a peer across a slow network to see the half-close and answer with its own close, short enough
// that closing the window with cables up does not feel stuck.
constexpr auto kDrainTimeLimit = std::chrono::milliseconds(2000);
// And at most this many reads: a peer that keeps sending (a flood of data) would otherwise hold
// the drain for its whole time limit; 1000 reads of a chunk is about a quarter of a megabyte.
constexpr int kDrainReads = 1000;
// The drain only throws bytes away, so any size of read works.
constexpr size_t kDrainChunk = 256;

// A wait in seconds as the lines show it: "0.5", "5".
wxString Seconds(std::chrono::milliseconds wait) { return wxString::Format("%g", wait.count() / 1000.0); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// implementation
// ---------------------------------------------------------------------------------------------

MidiThread::MidiThread(bool serverMode) : wxThread(wxTHREAD_JOINABLE), m_serverMode(serverMode) {
  m_settings.server = serverMode;
}

// The sockets close themselves: only a thread that never ran still holds one here.
MidiThread::~MidiThread() = default;

void MidiThread::SetConnectionParameters(const CableSettings& settings, CableHost& host) {
  m_settings = settings;
  m_settings.server = m_serverMode;
  m_host = &host;
  m_retry = CableRetry(settings.retry);
  m_transport = m_settings.rtp ? MakeRtpTransport(m_settings) : MakeTcpTransport(m_settings);
}

MidiThread::CableFigures MidiThread::Figures() const {
  CableFigures f = m_meter.Read();
  FillFigures(f);
  return f;
}

void MidiThread::SetCableState(CableState state) {
  if (m_meter.SetState(state) && m_host) m_host->ActivityNoticed();
}

void MidiThread::CountTraffic(uint64_t messages, uint64_t bytes) {
  if (m_meter.Count(messages, bytes))
    if (CableHost* host = m_host) host->ActivityNoticed();
}

void MidiThread::SetProgress(CableProgress progress) {
  // Only ever forward: a listener is settled before its connection takes its port.
  int now = m_progress.load();
  while (now < static_cast<int>(progress) && !m_progress.compare_exchange_weak(now, static_cast<int>(progress))) {
  }
}

void MidiThread::Reached(CableSetUpStage stage) {
  if (stage == CableSetUpStage::Accepting) SetProgress(CableProgress::Settled);
  if (stage == CableSetUpStage::OpeningPort) SetProgress(CableProgress::PortsTaken);
  if (m_settings.stageHook) m_settings.stageHook(stage);
}

void MidiThread::PostSystemMessage(wxString text) {
  if (m_host) m_host->WriteLine(text);
}

wxThread::ExitCode MidiThread::Entry() {
  SetName(wxString::Format("cable %d", m_settings.port));
  bool connected = false;
  if (SetUpConnection()) {
    Reached(CableSetUpStage::OpeningPort);
    connected = !IsDisconnecting();
  }
  const bool ready = OpenMidiPort(connected);
  // A cable that reconnects runs the loop again on each new connection, its port open throughout.
  do RunPollLoop(ready);
  while (ready && Reconnect());
  TearDown();
  return 0;
}

void MidiThread::OnExit() { EndThread(EndKind()); }

void MidiThread::Line(const wxString& line) {
  if (!m_collectingTry) {
    PostSystemMessage(line);
    return;
  }
  m_tryLines.push_back(line);
  if (!m_holdingTry) PostSystemMessage(line);
}

void MidiThread::WriteHeldTry() {
  if (m_holdingTry)
    for (const wxString& line : m_tryLines) PostSystemMessage(line);
  m_holdingTry = false;
}

bool MidiThread::SetUpConnection() {
  for (;;) {
    CableConnection connection;
    // The lines of a try that repeats the failure before it are held until its outcome is known.
    m_tryLines.clear();
    m_collectingTry = true;
    m_holdingTry = m_retryLines.InRun();
    const bool up = m_transport->SetUp(*this, connection);
    m_collectingTry = false;
    if (up) {
      WriteHeldTry();
      m_retryLines.Succeeded();
      m_connection = std::move(connection.socket);
      m_link = std::move(connection.link);
      if (m_meter.SetConnectedTo(connection.peer) && m_host) m_host->ActivityNoticed();
      m_connectedAt = std::chrono::steady_clock::now();
      return true;
    }
    // A server that cannot listen has nothing to wait for: its port stays taken or refused. Nor
    // has a client whose port or host no wait can mend.
    if (!m_settings.reconnect || m_serverMode || IsDisconnecting() ||
        !RetryMayHeal(m_settings.host.utf8_string(), m_settings.port)) {
      // Held lines are those of a failure already written: a stop during such a try needs none.
      m_holdingTry = false;
      m_retryLines.Succeeded();
      return false;
    }
    // The host is looked up again at the next try, so an address that changed is followed. A run
    // of the same failure is written once, then once a minute as a count.
    const std::chrono::milliseconds wait = m_retry.NextWait();
    wxString failure;
    for (const wxString& line : m_tryLines) failure += line + '\n';
    const wxString target = wxString::Format("%s:%d", m_settings.host, m_settings.port);
    switch (m_retryLines.Failed(failure, std::chrono::steady_clock::now(), wxDateTime::Now().Format("%H:%M"),
                                target, wait)) {
      case MidiRetryLines::Verdict::InFull:
        WriteHeldTry();
        PostSystemMessage(wxString::Format(_("Trying again in %s s"), Seconds(wait)));
        break;
      case MidiRetryLines::Verdict::Summary:
        PostSystemMessage(m_retryLines.SummaryLine());
        break;
      case MidiRetryLines::Verdict::Quiet:
        break;
    }
    m_holdingTry = false;
    if (!WaitToRetry(wait)) return false;
  }
}

bool MidiThread::WaitToRetry(std::chrono::milliseconds wait) {
  SetCableState(CableState::WaitingToReconnect);
  // A wait is as settled as a listener waiting for its peer.
  SetProgress(CableProgress::Settled);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (IsDisconnecting()) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    // No socket to watch: the wake signal alone ends a step at once, and the stop request is
    // looked at between steps should the signal be missing.
    const SocketWait w = WaitForSocket(INVALID_SOCKET, SocketEvent::Readable, &m_wake,
                                       static_cast<int>(std::min<long long>(left.count(), kRetryStepMs)));
    if (w == SocketWait::Woken) m_wake.Clear();
  }
}

bool MidiThread::ConnectionLost() {
  if (m_settings.reconnect) {
    m_connectionLost = true;
    return true;
  }
  Disconnect(false);
  return false;
}

bool MidiThread::Reconnect() {
  if (!m_connectionLost) return false;
  m_connectionLost = false;
  // Nothing of the old connection outlives it: what the old peer left sounding is released, what
  // was held for it is forgotten, and only then does the connection close.
  OnConnectionGone();
  FinishLink(false);
  m_connection.Close();
  m_retry.ConnectionLost(std::chrono::steady_clock::now() - m_connectedAt);
  bool up = false;
  if (m_serverMode) {
    // The port is free again at once: a server waits for its next peer without a pause.
    PostSystemMessage(_("Connection lost; listening again"));
    up = SetUpConnection();
  } else {
    const std::chrono::milliseconds wait = m_retry.NextWait();
    PostSystemMessage(wxString::Format(_("Connection lost; trying again in %s s"), Seconds(wait)));
    if (WaitToRetry(wait)) up = SetUpConnection();
  }
  if (up) {
    OnReconnected();
    return true;
  }
  if (IsDisconnecting()) {
    // Ended by the user (or by the end itself) while it waited: as a stop of a running cable ends.
    OnStopping();
    PostSystemMessage(_("\n*** Shutting down ***\n"));
  }
  return false;
}

void MidiThread::RunPollLoop(bool ready) {
  SetProgress(CableProgress::Settled);
  if (!ready) return;
  m_pollErrorReported = false;
  const SOCKET s = m_connection.Get();
  for (;;) {
    if (IsDisconnecting()) {
      OnStopping();
      PostSystemMessage(_("\n*** Shutting down ***\n"));
      return;
    }
    // A cable that reconnects: Reconnect takes over from here.
    if (m_connectionLost) return;
    if (TestDestroy()) return;
    const bool passDue = OnPollPass();
    const bool wantsToSend = WantsToSend();
    const bool idle = m_wake.IsValid() && !wantsToSend && !passDue;
    const int readPause = ReadPauseMs();
    int timeout = idle ? std::max(kIdlePollMs, m_pollTimeout) : m_pollTimeout;
    if (readPause > 0) timeout = std::min(timeout, readPause);
    SocketReadiness found;
    const bool waited = m_link ? m_link->Wait(s, wantsToSend, &m_wake, timeout, found, readPause == 0)
                               : WaitForSocketEvents(s, wantsToSend, &m_wake, timeout, found, readPause == 0);
    if (!waited) {
      if (m_pollErrorReported) continue;
      m_pollErrorReported = true;
      PostSystemMessage(wxString::Format(_("Error in select(): #%i"), SocketLastError()));
      OnPollError();
      continue;
    }
    // Cleared before anything is looked at, so a raise from now on wakes the next wait.
    if (found.woken) m_wake.Clear();
    // A stop request goes before whatever the connection holds: the next pass ends the loop.
    if (IsDisconnecting()) continue;
    if (found.writable) OnWritable();
    if (found.readable && !OnReadable()) return;
  }
}

void MidiThread::Disconnect(bool graceful) {
  int none = kNoRequest;
  if (!m_request.compare_exchange_strong(none, graceful ? kGraceful : kAbrupt)) return;
  // The cable thread does the rest: its poll returns at once.
  m_wake.Raise();
}

void MidiThread::TearDown() {
  Disconnect(false);
  // The MIDI port goes first, so that no callback is sending while the connection closes.
  ReleaseMidiPort();
  // A failure the end met after the loop ended is still said.
  OnStopping();
  // What the port held has gone out and every line of the release is written: what is left is
  // the connection's drain, which an owner ending in a hurry need not wait for.
  SetProgress(CableProgress::PortReleased);
  if (m_link) FinishLink(m_request == kGraceful);
  else if (m_request == kGraceful && m_connection.IsValid()) CloseGracefully();
  m_connection.Close();
  OnConnectionGone();
  SetCableState(CableState::Idle);
}

void MidiThread::CloseGracefully() {
  // Bounded in reads and in time: a peer that neither reads, sends nor closes must not keep the
  // cable (and a window closing with it) waiting.
  const SOCKET s = m_connection.Get();
  const auto deadline = std::chrono::steady_clock::now() + kDrainTimeLimit;
  char buffer[kDrainChunk];
  bool halfClosed = false;
  for (int reads = 0; reads < kDrainReads;) {
    // What the end still holds goes out first, so the peer reads whole messages up to the end.
    if (!halfClosed && !WantsToSend()) {
      shutdown(s, SD_SEND);
      halfClosed = true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    SocketReadiness found;
    if (!WaitForSocketEvents(s, !halfClosed, nullptr, static_cast<int>(left.count()), found)) return;
    if (found.writable) OnWritable();
    if (!found.readable) continue;
    ++reads;
    const ssize_t n = recv(s, buffer, sizeof buffer, 0);
    if (n == 0) return;
    if (n < 0 && !SocketWouldBlock(SocketLastError())) return;
  }
}

void MidiThread::FinishLink(bool graceful) {
  if (!m_link) return;
  // The local stream takes what the end holds at once, unless the link has gone (the session
  // ended): bounded all the same.
  for (int tries = 0; graceful && tries < 100 && m_connection.IsValid() && WantsToSend(); ++tries) {
    SocketReadiness found;
    if (!m_link->Wait(m_connection.Get(), true, nullptr, 20, found, false)) break;
    if (found.writable) OnWritable();
  }
  m_link->Finish();
  m_link.reset();
}

void MidiThread::EndThread(const wxString& kind) {
  PostSystemMessage((m_serverMode ? _("Server ") : _("Client ")) + kind);
  PostSystemMessage(_("Goodbye....\n"));
  CableHost* host = m_host;
  m_host = nullptr;
  if (host) host->CableEnded();
}
