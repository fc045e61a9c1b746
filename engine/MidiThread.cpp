// MidiThread.cpp
// The cable threads: connection set-up, the poll loop, teardown and the exit event.
#include "engine/MidiThread.h"
#include "engine/MidiHostLookup.h"
#include "engine/MidiRetryLines.h"
#include "engine/MidiSilentPeer.h"
#include "engine/SysexLine.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <wx/intl.h>
#include <wx/utils.h>

// ---------------------------------------------------------------------------------------------
// declarations
// ---------------------------------------------------------------------------------------------

const wxEventType EVT_SIGNALTHREADEXIT = wxNewEventType();

namespace {

// Steps of the waits for a peer (accept, while refusals wait to be written or there is no wake
// signal) and for a connect to complete: the wake signal ends them at once, and the stop request
// is looked at between steps should the signal be missing. A tenth of a second: a Disconnect
// still feels immediate then.
constexpr int kSetUpStepMs = 100;
// How long one poll of an idle cable, or one step of a listener's wait for its peer, lasts: the
// wake signal ends the wait at once for a stop, and the socket for data or a peer, so the time-out
// only stands guard. 64 idle cables waking twice a second cost more of a core than the MIDI
// system's cycles do.
constexpr int kIdlePollMs = 5000;
// The graceful drain gives a peer that neither sends nor closes this long in all: long enough for
// a peer across a slow network to see the half-close and answer with its own close, short enough
// that closing the window with cables up does not feel stuck.
constexpr auto kDrainTimeLimit = std::chrono::milliseconds(2000);
// And at most this many reads: a peer that keeps sending (a flood of data) would otherwise hold
// the drain for its whole time limit; 1000 reads of a chunk is about a quarter of a megabyte.
constexpr int kDrainReads = 1000;

// The pause between two unprepares of a system-exclusive buffer still playing: the output hands a
// buffer on within a few of the MIDI system's cycles, and the receiving end has nothing else to
// do meanwhile, so the shortest sleep that does not spin.
constexpr unsigned long kUnpreparePauseMs = 1;

// Drops are reported at most this often: a peer that lags for minutes must not bury the page in
// lines, and a second is soon enough for the player to know why notes went missing.
constexpr auto kDropReportInterval = std::chrono::seconds(1);

// The line that says what a receiving end let go of: "Released 3 held notes and 1 pedal".
wxString ReleasedLine(const MidiHeldNotes::Count& count) {
  const int notes = static_cast<int>(count.notes);
  const int pedals = static_cast<int>(count.pedals);
  if (notes == 0)
    return wxString::Format(wxPLURAL("Released %d held pedal", "Released %d held pedals", pedals), pedals);
  wxString line = wxString::Format(wxPLURAL("Released %d held note", "Released %d held notes", notes), notes);
  if (pedals > 0) line += wxString::Format(wxPLURAL(" and %d pedal", " and %d pedals", pedals), pedals);
  return line;
}

// A release made back into the message that holds what it releases, so that a release that
// could not be queued yet is kept owed: a note-off becomes its note-on, a pedal-off a full press.
uint32_t HoldOf(uint32_t release) {
  if ((release & 0xF0) == 0x80) return (release & 0xFFFF) - 0x80 + 0x90 + (0x40u << 16);
  return (release & 0xFFFF) | 0x7Fu << 16;
}

bool PortInRange(int port) { return port >= 1 && port <= 65535; }

// The dotted form of an IPv4 address, or an empty text when it cannot be formatted.
wxString Dotted(const in_addr& address) {
  char text[INET_ADDRSTRLEN];
  if (!inet_ntop(AF_INET, &address, text, sizeof text)) return wxString();
  return wxString(text);
}

// The MIDI services' texts name ports, whose names are UTF-8 as a rule; other bytes are taken one
// character each rather than lost.
wxString ServiceText(const char* text) {
  const wxString utf8 = wxString::FromUTF8(text);
  return utf8.empty() && *text ? wxString(text, wxConvISO8859_1) : utf8;
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

wxString MidiInErrorText(MMRESULT error) {
  char text[MAXERRORLENGTH] = {};
  midiInGetErrorTextA(error, text, sizeof text);
  return ServiceText(text);
}

wxString MidiOutErrorText(MMRESULT error) {
  char text[MAXERRORLENGTH] = {};
  midiOutGetErrorTextA(error, text, sizeof text);
  return ServiceText(text);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// implementation
// ---------------------------------------------------------------------------------------------

MidiThread::MidiThread(bool serverMode) : wxThread(wxTHREAD_JOINABLE), m_serverMode(serverMode) {}

// The sockets close themselves: only a thread that never ran still holds one here.
MidiThread::~MidiThread() = default;

void MidiThread::SetConnectionParameters() {
  if (!m_page) return;
  wxCriticalSectionLocker lock(m_page->GetParameterLock());
  // Copies: the page may change its texts later.
  m_title = m_page->GetCableTitle();
  m_host = m_page->GetRemoteHost();
  m_port = m_page->GetNPort();
  m_midiIn = m_page->GetMidiIn();
  m_midiOut = m_page->GetMidiOut();
  m_bindAddress = m_page->GetBindAddress();
  // The cable's own filter: a list changed later applies to cables started later.
  m_peerFilter = MidiPeerFilter(MidiPeerFilter::ParseList(m_page->GetAllowedPeers().utf8_string()));
  m_reconnect = m_page->GetReconnect();
}

MidiThread::CableFigures MidiThread::Figures() const {
  CableFigures f;
  f.state = static_cast<CableState>(m_state.load());
  f.forwarding = dynamic_cast<const MidiThreadForward*>(this) != nullptr;
  const uint64_t peer = m_peer.load();
  f.peerAddress = static_cast<uint32_t>(peer >> 16);
  f.peerPort = static_cast<int>(peer & 0xFFFF);
  f.connectedSinceMs = m_connectedSinceMs.load();
  f.messages = m_messages.load(std::memory_order_relaxed);
  f.bytes = m_bytes.load(std::memory_order_relaxed);
  f.dropped = DroppedUnits();
  f.lastMessageMs = m_lastMessageMs.load(std::memory_order_relaxed);
  return f;
}

void MidiThread::SetCableState(CableState state) {
  if (m_state.exchange(static_cast<int>(state)) != static_cast<int>(state)) RaiseActivity();
}

void MidiThread::SetConnectedTo(const sockaddr_in& peer) {
  m_peer = static_cast<uint64_t>(ntohl(peer.sin_addr.s_addr)) << 16 | ntohs(peer.sin_port);
  m_connectedSinceMs = NowMs();
  SetCableState(CableState::Connected);
}

void MidiThread::CountTraffic(uint64_t messages, uint64_t bytes) {
  // One writer per end, so plain load-and-store adds would do; fetch_add keeps it simple.
  m_messages.fetch_add(messages, std::memory_order_relaxed);
  m_bytes.fetch_add(bytes, std::memory_order_relaxed);
  m_lastMessageMs.store(NowMs(), std::memory_order_relaxed);
  RaiseActivity();
}

void MidiThread::RaiseActivity() {
  // The load keeps a busy cable from writing the shared flag at every message.
  if (m_activity.load(std::memory_order_relaxed) || m_activity.exchange(true)) return;
  if (MidiPageLink* page = m_page) page->NotifyActivity();
}

void MidiThread::PostSystemMessage(wxString text) {
  if (m_page) m_page->WriteSystemMessage(text);
}

int MidiThread::SetUpConnection() {
  PostSystemMessage(_("\n**********************\nSetting up connection\n"));
  if (SocketStartup() != 0) {
    PostSystemMessage(_("Cannot initialize sockets.\n"));
    return -1;
  }
  if (m_serverMode) return SetUpListener();

  OwnedSocket s(socket(AF_INET, SOCK_STREAM, 0));
  if (!s.IsValid()) {
    PostSystemMessage(_("Cannot create a socket"));
    return -1;
  }

  // Looked up on a thread of its own: a name server that never answers must not hold a stop. A
  // lookup the user gave up on is reported as one that failed.
  ReachStage(SetUpStage::Resolving);
  SetCableState(CableState::Resolving);
  in_addr resolved{};
  if (MidiHostLookup(m_host.utf8_string()).Wait(m_wake, [this] { return m_stopRequested.load(); }, resolved) !=
      MidiHostLookup::Result::Found) {
    PostSystemMessage(wxString::Format(_("Cannot resolve hostname %s"), m_host));
    return -1;
  }
  m_address = sockaddr_in{};
  m_address.sin_family = AF_INET;
  m_address.sin_port = htons(static_cast<uint16_t>(m_port));
  m_address.sin_addr = resolved;
  const wxString dotted = Dotted(m_address.sin_addr);

  // A port outside 1..65535 would land on another port through its low 16 bits.
  if (!PortInRange(m_port) || SocketSetNonBlocking(s.Get()) != 0) return FailClientSetUp(s, dotted);

  // Connect without blocking and wait in steps, so that a Disconnect ends a connect to a host
  // that never answers at once instead of after the system's own time-out.
  if (connect(s.Get(), reinterpret_cast<const sockaddr*>(&m_address), sizeof m_address) != 0) {
    if (!SocketConnectInProgress(SocketLastError())) return FailClientSetUp(s, dotted);
    ReachStage(SetUpStage::Connecting);
    SetCableState(CableState::Connecting);
    for (;;) {
      // A connect the user gave up on is reported as one that failed, as it always was.
      if (m_stopRequested) return FailClientSetUp(s, dotted);
      const SocketWait w = WaitForSocket(s.Get(), SocketEvent::Writable, &m_wake, kSetUpStepMs);
      if (w == SocketWait::Failed) return FailClientSetUp(s, dotted);
      if (w != SocketWait::Ready) continue;
      int error = 0;
      socklen_t length = sizeof error;
      if (getsockopt(s.Get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0)
        return FailClientSetUp(s, dotted);
      break;
    }
  }

  // An int: Linux refuses a one-byte value and the delay would silently stay on.
  setsockopt(s.Get(), IPPROTO_TCP, TCP_NODELAY, &m_noDelay, sizeof m_noDelay);
  SocketWatchForSilence(s.Get());
  m_connection = std::move(s);
  SetConnectedTo(m_address);
  return 0;
}

int MidiThread::SetUpConnectionRetrying() {
  for (;;) {
    if (SetUpConnection() == 0) {
      m_connectedAt = std::chrono::steady_clock::now();
      return 0;
    }
    // A server that cannot listen has nothing to wait for: its port stays taken or refused. Nor
    // has a client whose port or host no wait can mend.
    if (!m_reconnect || m_serverMode || m_stopRequested || !RetryMayHeal(m_host.utf8_string(), m_port)) return -1;
    // The host is looked up again at the next try, so an address that changed is followed.
    if (!WaitToRetry(_("Trying again in %s s"))) return -1;
  }
}

bool MidiThread::WaitToRetry(const wxString& line) {
  if (m_nextWait <= std::chrono::milliseconds(0)) m_nextWait = m_retryTiming.first;
  const std::chrono::milliseconds wait = m_nextWait;
  m_nextWait = std::min(m_nextWait * 2, std::max(m_retryTiming.longest, m_retryTiming.first));
  PostSystemMessage(wxString::Format(line, wxString::Format("%g", wait.count() / 1000.0)));
  SetCableState(CableState::WaitingToReconnect);
  // A wait is as settled as a listener waiting for its peer.
  m_settled = true;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (m_stopRequested) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    // No socket to watch: the wake signal alone ends a step at once, and the stop request is
    // looked at between steps should the signal be missing.
    const SocketWait w = WaitForSocket(INVALID_SOCKET, SocketEvent::Readable, &m_wake,
                                       static_cast<int>(std::min<long long>(left.count(), kSetUpStepMs)));
    if (w == SocketWait::Woken) m_wake.Clear();
  }
}

bool MidiThread::ConnectionLost() {
  if (m_reconnect) {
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
  ReleaseHeldNotes();
  OnConnectionGone();
  m_connection.Close();
  if (std::chrono::steady_clock::now() - m_connectedAt >= m_retryTiming.lasted)
    m_nextWait = std::chrono::milliseconds(0);
  bool up = false;
  if (m_serverMode) {
    // The port is free again at once: a server waits for its next peer without a pause.
    PostSystemMessage(_("Connection lost; listening again"));
    up = SetUpConnectionRetrying() == 0;
  } else if (WaitToRetry(_("Connection lost; trying again in %s s"))) {
    up = SetUpConnectionRetrying() == 0;
  }
  if (up) {
    OnReconnected();
    return true;
  }
  if (m_stopRequested) {
    // Ended by the user (or by the end itself) while it waited: as a stop of a running cable ends.
    PostSystemMessage(_("\n*** Shutting down ***\n"));
    Disconnect(true);
  }
  return false;
}

int MidiThread::FailClientSetUp(OwnedSocket& s, const wxString& dotted) {
  PostSystemMessage(wxString::Format(_("Cannot connect to port %i on %s (%s)"), m_port, m_host, dotted));
  s.Close();
  return -1;
}

int MidiThread::SetUpListener() {
  ReachStage(SetUpStage::Listening);
  m_listener.Reset(socket(AF_INET, SOCK_STREAM, 0));
  if (!m_listener.IsValid()) {
    PostSystemMessage(_("Cannot create a socket.\n"));
    return -1;
  }
  const SOCKET listener = m_listener.Get();

  // Without SO_REUSEADDR the same cable could not listen again for a minute after a disconnect.
  const int reuse = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  m_address = sockaddr_in{};
  m_address.sin_family = AF_INET;
  m_address.sin_port = htons(static_cast<uint16_t>(m_port));
  m_address.sin_addr.s_addr = htonl(INADDR_ANY);
  // A listening address that is no address (the shell checks it first) fails as a bind would.
  const bool addressOk = m_bindAddress.empty() ||
                         inet_pton(AF_INET, m_bindAddress.utf8_str(), &m_address.sin_addr) == 1;
  // A port outside 1..65535 would land on another port through its low 16 bits.
  if (!PortInRange(m_port) || !addressOk ||
      bind(listener, reinterpret_cast<const sockaddr*>(&m_address), sizeof m_address) != 0) {
    const int error = addressOk ? SocketLastError() : EINVAL;
    PostSystemMessage(wxString::Format(_("Cannot bind to port %d"), m_port));
    // Most often an address of another computer, or of an interface that is not up.
    if (!m_bindAddress.empty() && PortInRange(m_port))
      PostSystemMessage(wxString::Format(_("Address %s: %s"), m_bindAddress, wxString(std::strerror(error))));
    m_listener.Close();
    return -1;
  }
  if (listen(listener, SOMAXCONN) != 0) {
    PostSystemMessage(wxString::Format(_("Cannot listen on port %d"), m_port));
    m_listener.Close();
    return -1;
  }

  PostSystemMessage(_("\n*** Listening on server socket ***\n"));
  ReachStage(SetUpStage::Accepting);
  SetCableState(CableState::Listening);

  // Wait for the peer in steps that watch the stop request; the wake signal ends a step at once.
  // The listener does not block, so an accept after a peer that gave up at once just waits on.
  OwnedSocket s;
  sockaddr_in peer{};
  bool failed = SocketSetNonBlocking(listener) != 0;
  while (!failed) {
    if (m_stopRequested) {
      failed = true;
      break;
    }
    // Refusals not yet written are written within a second; without them only the wake signal
    // (a stop) or a peer has anything for this wait, unless there is no wake signal.
    const bool idle = m_wake.IsValid() && m_refusalsPending == 0;
    const SocketWait w = WaitForSocket(listener, SocketEvent::Readable, &m_wake, idle ? kIdlePollMs : kSetUpStepMs);
    FlushRefusals(false);
    if (w == SocketWait::Failed) {
      failed = true;
    } else if (w == SocketWait::Ready) {
      const AcceptResult r = AcceptAllowedPeer(listener, s, peer);
      if (r == AcceptResult::Accepted) break;
      failed = r == AcceptResult::Failed;
    }
  }
  // One peer per cable: a second one is refused from now on.
  m_listener.Close();
  FlushRefusals(true);
  if (failed) {
    // A wait the user ended is no failure to report.
    if (!IsDisconnecting()) PostSystemMessage(_("Cannot accept client connection now"));
    return -1;
  }

  PostSystemMessage(_("Accepted connection from ") + Dotted(peer.sin_addr) +
                    wxString::Format(_(" on port %d"), static_cast<int>(ntohs(peer.sin_port))));
  setsockopt(s.Get(), IPPROTO_TCP, TCP_NODELAY, &m_noDelay, sizeof m_noDelay);
  SocketWatchForSilence(s.Get());
  SocketSetNonBlocking(s.Get());
  m_connection = std::move(s);
  SetConnectedTo(peer);
  return 0;
}

MidiThread::AcceptResult MidiThread::AcceptAllowedPeer(SOCKET listener, OwnedSocket& s, sockaddr_in& peer) {
  socklen_t length = sizeof peer;
  OwnedSocket candidate(accept(listener, reinterpret_cast<sockaddr*>(&peer), &length));
  if (!candidate.IsValid())
    return SocketAcceptMayRetry(SocketLastError()) ? AcceptResult::Waiting : AcceptResult::Failed;
  if (m_peerFilter.Lets(peer.sin_addr.s_addr, std::chrono::steady_clock::now())) {
    s = std::move(candidate);
    return AcceptResult::Accepted;
  }
  // Closed with a reset: the peer learns at once that it is not wanted, and no closing state is
  // left behind for each peer of a flood.
  const linger reset{1, 0};
  setsockopt(candidate.Get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  candidate.Close();
  NoteRefusal(peer.sin_addr);
  return AcceptResult::Waiting;
}

void MidiThread::NoteRefusal(const in_addr& address) {
  ++m_refusalsPending;
  if (m_refusalsPending == 1) m_firstPendingRefusal = Dotted(address);
  FlushRefusals(false);
}

void MidiThread::FlushRefusals(bool force) {
  // One line a second at most: a flood of peers must neither bury the page's other lines nor keep
  // the window busy appending them.
  if (m_refusalsPending == 0) return;
  const auto now = std::chrono::steady_clock::now();
  if (!force && m_refusalLineWritten && now - m_lastRefusalLine < std::chrono::seconds(1)) return;
  wxString line = _("Refused connection from ") + m_firstPendingRefusal;
  if (m_refusalsPending > 1) line += wxString::Format(_(" (and %d more)"), m_refusalsPending - 1);
  PostSystemMessage(line);
  m_refusalsPending = 0;
  m_lastRefusalLine = now;
  m_refusalLineWritten = true;
}

void MidiThread::RunPollLoop(bool ready) {
  m_settled = true;
  if (!ready) return;
  m_pollError = 0;
  m_pollErrorReported = false;
  const SOCKET s = m_connection.Get();
  for (;;) {
    if (m_stopRequested) {
      PostSystemMessage(_("\n*** Shutting down ***\n"));
      // A stop the end raised itself (a MIDI buffer that failed) ends as the user's would.
      Disconnect(true);
      return;
    }
    // A cable that reconnects: Reconnect takes over from here.
    if (m_connectionLost) return;
    if (TestDestroy()) return;
    const bool passDue = OnPollPass();
    const bool wantsToSend = WantsToSend();
    const bool idle = m_wake.IsValid() && !wantsToSend && !passDue;
    const int timeout = idle ? std::max(kIdlePollMs, m_pollTimeout) : m_pollTimeout;
    SocketReadiness found;
    if (!WaitForSocketEvents(s, wantsToSend, &m_wake, timeout, found)) {
      if (m_pollErrorReported) continue;
      m_pollErrorReported = true;
      m_pollError = SocketLastError();
      PostSystemMessage(wxString::Format(_("Error in select(): #%i"), m_pollError));
      OnPollError();
      continue;
    }
    // Cleared before anything is looked at, so a raise from now on wakes the next wait.
    if (found.woken) m_wake.Clear();
    // A stop request goes before whatever the connection holds: the next pass ends the loop.
    if (m_stopRequested) continue;
    if (found.writable) OnWritable();
    if (found.readable && !OnReadable()) return;
  }
}

void MidiThread::Disconnect(bool graceful) {
  int none = kNoRequest;
  if (!m_request.compare_exchange_strong(none, graceful ? kGraceful : kAbrupt)) return;
  m_stopRequested = true;
  // The cable thread does the rest: its poll returns at once.
  m_wake.Raise();
}

void MidiThread::TearDown() {
  Disconnect(false);
  // The MIDI port goes first, so that no callback is sending while the connection closes.
  ReleaseMidiPort();
  if (m_request == kGraceful && m_connection.IsValid()) CloseGracefully();
  m_connection.Close();
  m_listener.Close();
  OnConnectionGone();
  SetCableState(CableState::Idle);
}

void MidiThread::CloseGracefully() {
  // Bounded in reads and in time: a peer that neither reads, sends nor closes must not keep the
  // cable (and a window closing with it) waiting.
  const SOCKET s = m_connection.Get();
  const auto deadline = std::chrono::steady_clock::now() + kDrainTimeLimit;
  const size_t chunk = static_cast<size_t>(DrainChunkSize());
  char buffer[256];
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
    const ssize_t n = recv(s, buffer, std::min(sizeof buffer, chunk), 0);
    if (n == 0) return;
    if (n < 0 && !SocketWouldBlock(SocketLastError())) return;
  }
}

void MidiThread::EndThread(const wxString& kind) {
  PostSystemMessage((m_serverMode ? _("Server ") : _("Client ")) + kind);
  PostSystemMessage(_("Goodbye....\n"));
  if (m_page) m_page->PostThreadEvent(new wxCommandEvent(EVT_SIGNALTHREADEXIT, static_cast<int>(GetId())));
  m_host.clear();
  m_page = nullptr;
}

// --- the forwarding end ----------------------------------------------------------------------

MidiThreadForward::MidiThreadForward(bool serverMode) : MidiThread(serverMode) {}

void ForwardMidiInProc(HMIDIIN handle, UINT message, DWORD_PTR instance, DWORD_PTR param1,
                       DWORD_PTR param2) {
  reinterpret_cast<MidiThreadForward*>(instance)->ThreadMidiInProc(handle, message, instance, param1,
                                                                   param2);
}

wxThread::ExitCode MidiThreadForward::Entry() {
  SetName(wxString::Format("cable %d", m_port));
  bool ready = false;
  bool startFailed = false;
  MMRESULT openError = MMSYSERR_NOERROR;
  if (SetUpConnectionRetrying() == 0) {
    ReachStage(SetUpStage::OpeningPort);
    if (!IsDisconnecting()) {
      {
        // The callback may send from the moment the port opens.
        std::lock_guard<std::mutex> lock(m_sendLock);
        m_sendSocket = m_connection.Get();
      }
      HMIDIIN handle = nullptr;
      const wxScopedCharBuffer title = m_title.utf8_str();
      openError = midiInOpen(&handle, static_cast<UINT>(m_midiIn),
                             reinterpret_cast<DWORD_PTR>(&ForwardMidiInProc),
                             reinterpret_cast<DWORD_PTR>(this), CALLBACK_FUNCTION,
                             m_title.empty() ? nullptr : title.data());
      if (openError == MMSYSERR_NOERROR) {
        m_midiInHandle = handle;
        if (m_sysexEnabled) {
          for (int i = 0; i < 2; ++i) {
            MIDIHDR& header = m_sysexHeaders[i];
            header = MIDIHDR{};
            header.lpData = m_sysexBuffers[i];
            header.dwBufferLength = kSysexBufferSize;
            header.dwFlags = 0;
            if (midiInPrepareHeader(handle, &header, sizeof header) != MMSYSERR_NOERROR)
              PostSystemMessage(_("Error preparing MIDI in buffer"));
            if (midiInAddBuffer(handle, &header, sizeof header) != MMSYSERR_NOERROR)
              PostSystemMessage(_("Error adding MIDI in buffer"));
          }
        }
        if (midiInStart(handle) == MMSYSERR_NOERROR) {
          PostSystemMessage(wxString::Format(_("MIDI input port #%i started"), m_midiIn));
          ready = true;
        } else {
          startFailed = true;
        }
      }
    }
  }
  if (openError != MMSYSERR_NOERROR) {
    PostSystemMessage(wxString::Format(_("Cannot open MIDI input port #%i"), m_midiIn));
    PostSystemMessage(MidiInErrorText(openError));
    Disconnect(true);
  }

  if (ready)
    PostSystemMessage(_("Forwarding end of MIDI virtual cable now connected"));
  else if (!IsDisconnecting())
    PostSystemMessage(_("Unable to connect forwarding end of MIDI virtual cable\n"));
  if (startFailed) Disconnect(true);

  // A cable that reconnects runs the loop again on each new connection, its port open throughout.
  do RunPollLoop(ready);
  while (ready && Reconnect());
  TearDown();
  return 0;
}

void MidiThreadForward::OnExit() { EndThread(_("forwarding thread shutting down")); }

bool MidiThreadForward::OnReadable() {
  // The receiving end never sends: a read only tells whether the connection is still there.
  unsigned char byte;
  const ssize_t n = recv(m_connection.Get(), &byte, 1, 0);
  if (n > 0 || (n < 0 && SocketWouldBlock(SocketLastError()))) return true;
  const int error = n < 0 ? SocketLastError() : 0;
  // The close that answers our own Disconnect is no lost connection.
  if (m_stopRequested) return true;
  // A send that met the failure first took its error: the read then sees a plain close.
  if (PeerWentSilent(error) || PeerWentSilent(SendError())) PostSystemMessage(SilentPeerLine());
  // A cable that reconnects says so when it knows how long it waits.
  if (ConnectionLost()) return false;
  PostSystemMessage(_("\n*** Connection lost -- shutting down ***\n"));
  return false;
}

void MidiThreadForward::OnReconnected() {
  {
    std::lock_guard<std::mutex> lock(m_sendLock);
    m_sendSocket = m_connection.Get();
    // What the player set up goes out before anything newer, each message whole; no notes. The
    // queue is empty here and holds far more than the largest state.
    m_playerState.Replay([this](uint32_t message) {
      unsigned char bytes[3];
      m_queue.Push(bytes, EncodeShortMessage(message, bytes));
      m_sent.Track(message);
    });
  }
  PostSystemMessage(_("Forwarding end of MIDI virtual cable now connected"));
}

void MidiThreadForward::ReleaseMidiPort() {
  const HMIDIIN handle = m_midiInHandle;
  m_midiInHandle = nullptr;
  if (handle) {
    // The reset hands the buffers back through the callback, and the close waits for the
    // callback to return: no callback runs after it.
    if (m_sysexEnabled) {
      midiInReset(handle);
      midiInStop(handle);
    }
    midiInClose(handle);
  }
  std::lock_guard<std::mutex> lock(m_sendLock);
  m_sendSocket = INVALID_SOCKET;
}

void MidiThreadForward::ThreadMidiInProc(HMIDIIN handle, UINT message, DWORD_PTR, DWORD_PTR param1,
                                         DWORD_PTR) {
  if (message == MIM_DATA) {
    if (const size_t n = SendShort(static_cast<uint32_t>(param1))) CountTraffic(1, n);
    return;
  }
  if (message != MIM_LONGDATA || !m_sysexEnabled) return;

  MIDIHDR* header = reinterpret_cast<MIDIHDR*>(param1);
  const DWORD recorded = header->dwBytesRecorded;
  // A long message comes in buffer-sized pieces: it counts once, with the piece that ends it.
  if (recorded > 0 && SendSysex(reinterpret_cast<const unsigned char*>(header->lpData), recorded))
    CountTraffic(static_cast<unsigned char>(header->lpData[recorded - 1]) == 0xF7 ? 1 : 0, recorded);
  MMRESULT result = midiInUnprepareHeader(handle, header, sizeof *header);
  // An empty buffer comes back from a reset; once a stop is under way nothing is queued again.
  if (result == MMSYSERR_NOERROR && recorded > 0 && !m_stopRequested && !IsDisconnecting()) {
    header->dwFlags = 0;
    header->dwBufferLength = kSysexBufferSize;
    result = midiInPrepareHeader(handle, header, sizeof *header);
    if (result == MMSYSERR_NOERROR) result = midiInAddBuffer(handle, header, sizeof *header);
  }
  if (result != MMSYSERR_NOERROR) {
    PostSystemMessage(MidiInErrorText(result));
    // The cable thread resets, stops and closes the port: the callback must not.
    m_stopRequested = true;
    m_wake.Raise();
  }
}

size_t MidiThreadForward::SendShort(uint32_t packed) {
  unsigned char bytes[3];
  const size_t length = EncodeShortMessage(packed, bytes);
  if (length == 0) return 0;
  bool queued = false;
  size_t taken = 0;
  {
    std::lock_guard<std::mutex> lock(m_sendLock);
    // Kept with or without a connection: a peer connected again is brought to it first.
    m_playerState.Track(packed);
    if (m_sendSocket == INVALID_SOCKET) return 0;
    const bool wasEmpty = m_queue.Empty();
    PayOwed();
    queued = wasEmpty && !m_queue.Empty();
    // While releases are owed only releases are taken, and they join the owed ones: anything
    // newer would otherwise go out before them.
    if (m_owed.Empty() && SendOrQueue(bytes, length, &queued)) {
      m_sent.Track(packed);
      taken = length;
    } else if (!m_sent.TakeRelease(packed, m_owed)) {
      // A note-on dropped here never went out, so its note-off finds nothing to release and is
      // dropped in turn: the peer hears neither.
      ++m_dropped;
      ++m_droppedUnreported;
    }
  }
  if (queued) m_wake.Raise();
  return taken;
}

bool MidiThreadForward::SendSysex(const unsigned char* data, size_t length) {
  bool queued = false;
  bool taken = false;
  {
    std::lock_guard<std::mutex> lock(m_sendLock);
    if (m_sendSocket == INVALID_SOCKET) return false;
    const bool wasEmpty = m_queue.Empty();
    PayOwed();
    queued = wasEmpty && !m_queue.Empty();
    taken = m_owed.Empty() && SendOrQueue(data, length, &queued);
    if (!taken) {
      ++m_dropped;
      ++m_droppedUnreported;
    }
  }
  if (queued) m_wake.Raise();
  return taken;
}

bool MidiThreadForward::SendOrQueue(const unsigned char* data, size_t length, bool* queued) {
  if (!m_queue.Empty()) {
    // Behind what is queued, or not at all: the cable thread sends as the connection makes room.
    if (length > m_queue.Capacity() - m_queue.Size()) return false;
    m_queue.Push(data, length);
    return true;
  }
  // Nothing queued: straight out when the connection takes the whole unit at once, which keeps
  // the latency of a cable whose peer keeps up at that of a bare send. The connection does not
  // block, so this never waits.
  const ssize_t n = send(m_sendSocket, data, length, SEND_FLAGS);
  if (n == static_cast<ssize_t>(length)) return true;
  // A connection that failed takes nothing more; the cable thread's read reports the loss.
  if (n < 0 && !SocketWouldBlock(SocketLastError())) {
    m_sendError = SocketLastError();
    return true;
  }
  // The rest of the unit (or all of it) goes first in the queue; an empty queue holds any unit.
  const size_t sent = n > 0 ? static_cast<size_t>(n) : 0;
  m_queue.Push(data + sent, length - sent);
  *queued = true;
  return true;
}

size_t MidiThreadForward::PayOwed() {
  if (m_owed.Empty()) return 0;
  // Each release goes in whole while there is room; from the first that does not fit on, they
  // stay owed, and go in at the next chance, before anything newer.
  MidiHeldNotes stillOwed;
  size_t paid = 0;
  m_owed.Release([&](uint32_t release) {
    unsigned char bytes[3];
    const size_t length = EncodeShortMessage(release, bytes);
    if (stillOwed.Empty() && length <= m_queue.Capacity() - m_queue.Size()) {
      m_queue.Push(bytes, length);
      ++paid;
    } else {
      stillOwed.Track(HoldOf(release));
    }
  });
  m_owed = stillOwed;
  return paid;
}

bool MidiThreadForward::WantsToSend() {
  std::lock_guard<std::mutex> lock(m_sendLock);
  return !m_queue.Empty();
}

void MidiThreadForward::OnWritable() {
  std::lock_guard<std::mutex> lock(m_sendLock);
  // Room made by the peer goes to the owed releases first.
  do SendQueued(m_connection.Get());
  while (PayOwed() > 0);
}

bool MidiThreadForward::OnPollPass() {
  // A drop happens only while the queue is full, and the bytes that filled it woke this thread: it
  // has polled with the short time-out since, and goes on doing so until the drop is reported.
  return ReportDrops(false);
}

bool MidiThreadForward::ReportDrops(bool now) {
  const auto time = std::chrono::steady_clock::now();
  uint64_t dropped = 0;
  {
    std::lock_guard<std::mutex> lock(m_sendLock);
    if (m_droppedUnreported == 0) return false;
    if (!now && m_lastDropReport != std::chrono::steady_clock::time_point{} &&
        time - m_lastDropReport < kDropReportInterval)
      return true;
    dropped = m_droppedUnreported;
    m_droppedUnreported = 0;
  }
  m_lastDropReport = time;
  const int count = static_cast<int>(std::min<uint64_t>(dropped, INT32_MAX));
  PostSystemMessage(wxString::Format(
      wxPLURAL("Dropped %d message: the connection is too slow", "Dropped %d messages: the connection is too slow",
               count),
      count));
  return false;
}

void MidiThreadForward::OnConnectionGone() {
  // What was dropped on this connection is said before it is forgotten.
  ReportDrops(true);
  ResetForwardState();
}

void MidiThreadForward::ResetForwardState() {
  std::lock_guard<std::mutex> lock(m_sendLock);
  // From here until the next connection the callback drops what it is handed. Bytes for a
  // connection that is gone, the rest of a unit begun on it included, mean nothing to the next
  // one (it would start with half a message), nor do the notes it was sent and the releases it
  // was owed.
  m_sendSocket = INVALID_SOCKET;
  m_sendError = 0;
  m_queue.Clear();
  m_sent = MidiHeldNotes();
  m_owed = MidiHeldNotes();
}

void MidiThreadForward::SendQueued(SOCKET s) {
  while (!m_queue.Empty()) {
    const unsigned char* data = nullptr;
    const size_t length = m_queue.Front(&data);
    const ssize_t n = send(s, data, length, SEND_FLAGS);
    if (n > 0) {
      m_queue.Pop(static_cast<size_t>(n));
      if (static_cast<size_t>(n) < length) return;   // full again: the next POLLOUT goes on
      continue;
    }
    // A connection that failed takes nothing more; the cable thread's read reports the loss.
    if (n < 0 && !SocketWouldBlock(SocketLastError())) {
      m_sendError = SocketLastError();
      m_queue.Clear();
      m_owed = MidiHeldNotes();
    }
    return;
  }
}

int MidiThreadForward::SendError() const {
  std::lock_guard<std::mutex> lock(m_sendLock);
  return m_sendError;
}

uint64_t MidiThreadForward::DroppedUnits() const {
  std::lock_guard<std::mutex> lock(m_sendLock);
  return m_dropped;
}

size_t MidiThreadForward::QueuedBytes() const {
  std::lock_guard<std::mutex> lock(m_sendLock);
  return m_queue.Size();
}

// --- the receiving end -----------------------------------------------------------------------

MidiThreadReceive::MidiThreadReceive(bool serverMode) : MidiThread(serverMode) {}

wxThread::ExitCode MidiThreadReceive::Entry() {
  SetName(wxString::Format("cable %d", m_port));
  m_reader = std::make_unique<MidiStreamReader>(m_sysexEnabled);
  bool ready = false;
  MMRESULT openError = MMSYSERR_NOERROR;
  if (SetUpConnectionRetrying() == 0) {
    ReachStage(SetUpStage::OpeningPort);
    if (!IsDisconnecting()) {
      HMIDIOUT handle = nullptr;
      const wxScopedCharBuffer title = m_title.utf8_str();
      // Named after the cable, where the MIDI system shows port names ("Cable 3 out" on JACK).
      openError = midiOutOpen(&handle, static_cast<UINT>(m_midiOut), 0, 0, CALLBACK_NULL,
                              m_title.empty() ? nullptr : title.data());
      if (openError == MMSYSERR_NOERROR) {
        m_midiOutHandle = handle;
        PostSystemMessage(wxString::Format(_("MIDI output port #%i started"), m_midiOut));
        ready = true;
      }
    }
  }
  if (openError != MMSYSERR_NOERROR) {
    PostSystemMessage(_("Couldn't connect receiving end of MIDI virtual cable"));
    PostSystemMessage(MidiOutErrorText(openError));
    Disconnect(true);
  }
  if (ready)
    PostSystemMessage(_("Receiving end of MIDI virtual cable now connected"));
  else
    PostSystemMessage(_("Unable to connect receiving end of MIDI virtual cable\n"));

  // A cable that reconnects runs the loop again on each new connection, its port open throughout.
  do RunPollLoop(ready);
  while (ready && Reconnect());
  TearDown();
  return 0;
}

void MidiThreadReceive::OnExit() { EndThread(_("receiving thread shutting down")); }

void MidiThreadReceive::OnPollError() { ConnectionLost(); }

void MidiThreadReceive::OnReconnected() {
  // A fresh reader: a message the old peer left unfinished must not be completed by the new one.
  m_reader = std::make_unique<MidiStreamReader>(m_sysexEnabled);
  PostSystemMessage(_("Receiving end of MIDI virtual cable now connected"));
}

void MidiThreadReceive::ReleaseMidiPort() {
  if (!m_midiOutHandle) return;
  // Whatever the reason the cable stops, nothing it played may keep sounding at the synth; the
  // close lets what is on its way to the port out first.
  ReleaseHeldNotes();
  midiOutClose(m_midiOutHandle);
  m_midiOutHandle = nullptr;
}

void MidiThreadReceive::ReleaseHeldNotes() {
  // Only what this cable left held: a port holding nothing gets nothing, so no blanket
  // all-notes-off reaches a synth that other players may share.
  const HMIDIOUT handle = m_midiOutHandle;
  auto play = [handle](uint32_t message) {
    if (handle) midiOutShortMsg(handle, message);
  };
  // After the notes, the bend and modulation the cable moved go back to rest, without a line.
  if (m_held.Empty()) {
    m_moved.Restore(play);
    return;
  }
  const MidiHeldNotes::Count count = m_held.Release(play);
  m_moved.Restore(play);
  if (handle) PostSystemMessage(ReleasedLine(count));
}

bool MidiThreadReceive::OnReadable() {
  // One read takes whatever has arrived; the reader hands back every message it completes.
  const ssize_t n = recv(m_connection.Get(), m_readBuffer, sizeof m_readBuffer, 0);
  if (n < 0) {
    const int error = SocketLastError();
    if (SocketWouldBlock(error)) return true;
    // The connection is gone: an unfinished message is dropped unseen. A peer that stopped
    // answering has gone as if it had closed, with a line that says why.
    if (!PeerWentSilent(error)) {
      ConnectionLost();
      return false;
    }
    PostSystemMessage(SilentPeerLine());
  }
  if (n <= 0) {
    // What was gathered of a system-exclusive message is shown, not played. The next pass sees
    // the stop and writes the shutdown line (or, for a cable that reconnects, ends the loop).
    const MidiStreamItem end = m_reader->Finish();
    if (!end.bytes.empty()) PostSysexLine(end.bytes);
    ConnectionLost();
    return true;
  }
  m_decoded.clear();
  m_reader->Feed(m_readBuffer, static_cast<size_t>(n), m_decoded);
  for (MidiStreamItem& item : m_decoded) {
    // A stop request goes before whatever is still to be played.
    if (m_stopRequested) break;
    Play(item);
  }
  return true;
}

void MidiThreadReceive::Play(MidiStreamItem& item) {
  if (item.kind == MidiStreamItem::ShortMessage) {
    if (!m_midiOutHandle) return;
    midiOutShortMsg(m_midiOutHandle, item.packed);
    // Tracked whatever the send returned: a note-off too many for a note that never sounded is
    // harmless, a note left sounding is not.
    m_held.Track(item.packed);
    m_moved.Track(item.packed);
    unsigned char bytes[3];
    CountTraffic(1, EncodeShortMessage(item.packed, bytes));
  } else if (item.kind == MidiStreamItem::SysexMessage) {
    PostSysexLine(item.bytes);
    if (m_midiOutHandle) PlaySysex(item.bytes);
    CountTraffic(1, item.bytes.size());
  }
}

void MidiThreadReceive::PlaySysex(std::vector<unsigned char>& bytes) {
  m_header = MIDIHDR{};
  m_header.lpData = reinterpret_cast<char*>(bytes.data());
  m_header.dwBufferLength = static_cast<DWORD>(bytes.size());
  m_header.dwFlags = 0;
  if (midiOutPrepareHeader(m_midiOutHandle, &m_header, sizeof m_header) != MMSYSERR_NOERROR) return;
  // A message the MIDI service refuses (JACK: larger than one cycle can carry) would be lost
  // without a word.
  const MMRESULT sent = midiOutLongMsg(m_midiOutHandle, &m_header, sizeof m_header);
  if (sent != MMSYSERR_NOERROR) PostSystemMessage(MidiOutErrorText(sent));
  while (midiOutUnprepareHeader(m_midiOutHandle, &m_header, sizeof m_header) == MIDIERR_STILLPLAYING)
    wxMilliSleep(kUnpreparePauseMs);
}

void MidiThreadReceive::PostSysexLine(const std::vector<unsigned char>& bytes) {
  PostSystemMessage(wxString::FromAscii(SysexLine(bytes).c_str()));
}
