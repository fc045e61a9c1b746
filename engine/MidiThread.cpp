// MidiThread.cpp
// The cable threads: connection set-up, the poll loop, teardown and the exit event.
#include "engine/MidiThread.h"
#include "engine/SysexLine.h"

#include <algorithm>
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

// Steps of the waits for a peer (accept) and for a connect to complete: the wake signal ends them
// at once, and the stop request is looked at between steps should the signal be missing. A tenth
// of a second: a Disconnect still feels immediate then, and a waiting cable wakes only ten times
// a second.
constexpr int kSetUpStepMs = 100;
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

  // getaddrinfo, not gethostbyname: several cables resolve at once. A dotted address passes
  // through unchanged. An empty name is the local machine, as the Windows host lookup takes it
  // (getaddrinfo wants a service beside no name; the port is set below).
  ReachStage(SetUpStage::Resolving);
  SetCableState(CableState::Resolving);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* hostEntry = nullptr;
  const auto host = m_host.utf8_str();
  const bool local = m_host.empty();
  if (getaddrinfo(local ? nullptr : host.data(), local ? "0" : nullptr, &hints, &hostEntry) != 0 ||
      !hostEntry) {
    PostSystemMessage(wxString::Format(_("Cannot resolve hostname %s"), m_host));
    return -1;
  }
  m_address = sockaddr_in{};
  m_address.sin_family = AF_INET;
  m_address.sin_port = htons(static_cast<uint16_t>(m_port));
  m_address.sin_addr = reinterpret_cast<const sockaddr_in*>(hostEntry->ai_addr)->sin_addr;
  freeaddrinfo(hostEntry);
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
  m_connection = std::move(s);
  SetConnectedTo(m_address);
  return 0;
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
  // A port outside 1..65535 would land on another port through its low 16 bits.
  if (!PortInRange(m_port) ||
      bind(listener, reinterpret_cast<const sockaddr*>(&m_address), sizeof m_address) != 0) {
    PostSystemMessage(wxString::Format(_("Cannot bind to port %d"), m_port));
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
    const SocketWait w = WaitForSocket(listener, SocketEvent::Readable, &m_wake, kSetUpStepMs);
    if (w == SocketWait::Failed) {
      failed = true;
    } else if (w == SocketWait::Ready) {
      socklen_t length = sizeof peer;
      s.Reset(accept(listener, reinterpret_cast<sockaddr*>(&peer), &length));
      if (s.IsValid()) break;
      failed = !SocketAcceptMayRetry(SocketLastError());
    }
  }
  // One peer per cable: a second one is refused from now on.
  m_listener.Close();
  if (failed) {
    // A wait the user ended is no failure to report.
    if (!IsDisconnecting()) PostSystemMessage(_("Cannot accept client connection now"));
    return -1;
  }

  PostSystemMessage(_("Accepted connection from ") + Dotted(peer.sin_addr) +
                    wxString::Format(_(" on port %d"), static_cast<int>(ntohs(peer.sin_port))));
  setsockopt(s.Get(), IPPROTO_TCP, TCP_NODELAY, &m_noDelay, sizeof m_noDelay);
  SocketSetNonBlocking(s.Get());
  m_connection = std::move(s);
  SetConnectedTo(peer);
  return 0;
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
    if (TestDestroy()) return;
    SocketReadiness found;
    if (!WaitForSocketEvents(s, WantsToSend(), &m_wake, m_pollTimeout, found)) {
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
  if (SetUpConnection() == 0) {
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

  RunPollLoop(ready);
  TearDown();
  return 0;
}

void MidiThreadForward::OnExit() { EndThread(_("forwarding thread shutting down")); }

bool MidiThreadForward::OnReadable() {
  // The receiving end never sends: a read only tells whether the connection is still there.
  unsigned char byte;
  const ssize_t n = recv(m_connection.Get(), &byte, 1, 0);
  if (n > 0 || (n < 0 && SocketWouldBlock(SocketLastError()))) return true;
  // The close that answers our own Disconnect is no lost connection.
  if (m_stopRequested) return true;
  PostSystemMessage(_("\n*** Connection lost -- shutting down ***\n"));
  Disconnect(false);
  return false;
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
    unsigned char bytes[3];
    const size_t n = EncodeShortMessage(static_cast<uint32_t>(param1), bytes);
    if (n > 0 && SendUnit(bytes, n)) CountTraffic(1, n);
    return;
  }
  if (message != MIM_LONGDATA || !m_sysexEnabled) return;

  MIDIHDR* header = reinterpret_cast<MIDIHDR*>(param1);
  const DWORD recorded = header->dwBytesRecorded;
  // A long message comes in buffer-sized pieces: it counts once, with the piece that ends it.
  if (recorded > 0 && SendUnit(reinterpret_cast<const unsigned char*>(header->lpData), recorded))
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

bool MidiThreadForward::SendUnit(const unsigned char* data, size_t length) {
  {
    std::lock_guard<std::mutex> lock(m_sendLock);
    if (m_sendSocket == INVALID_SOCKET) return false;
    if (!m_queue.Empty()) {
      // Behind what is queued, or dropped whole when it does not fit. The cable thread was woken
      // when the queue filled from empty, and sends as the connection makes room.
      return m_queue.Push(data, length);
    }
    // Nothing queued: straight out when the connection takes the whole unit at once, which keeps
    // the latency of a cable whose peer keeps up at that of a bare send. The connection does not
    // block, so this never waits.
    const ssize_t n = send(m_sendSocket, data, length, SEND_FLAGS);
    if (n == static_cast<ssize_t>(length)) return true;
    // A connection that failed takes nothing more; the cable thread's read reports the loss.
    if (n < 0 && !SocketWouldBlock(SocketLastError())) return false;
    // The rest of the unit (or all of it) goes first in the queue; an empty queue holds any unit.
    const size_t sent = n > 0 ? static_cast<size_t>(n) : 0;
    m_queue.Push(data + sent, length - sent);
  }
  m_wake.Raise();
  return true;
}

bool MidiThreadForward::WantsToSend() {
  std::lock_guard<std::mutex> lock(m_sendLock);
  return !m_queue.Empty();
}

void MidiThreadForward::OnWritable() {
  std::lock_guard<std::mutex> lock(m_sendLock);
  SendQueued(m_connection.Get());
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
    if (n < 0 && !SocketWouldBlock(SocketLastError())) m_queue.Clear();
    return;
  }
}

uint64_t MidiThreadForward::DroppedUnits() const {
  std::lock_guard<std::mutex> lock(m_sendLock);
  return m_queue.Dropped();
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
  if (SetUpConnection() == 0) {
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

  RunPollLoop(ready);
  TearDown();
  return 0;
}

void MidiThreadReceive::OnExit() { EndThread(_("receiving thread shutting down")); }

void MidiThreadReceive::OnPollError() { Disconnect(false); }

void MidiThreadReceive::ReleaseMidiPort() {
  if (!m_midiOutHandle) return;
  midiOutClose(m_midiOutHandle);
  m_midiOutHandle = nullptr;
}

bool MidiThreadReceive::OnReadable() {
  // One read takes whatever has arrived; the reader hands back every message it completes.
  const ssize_t n = recv(m_connection.Get(), m_readBuffer, sizeof m_readBuffer, 0);
  if (n < 0) {
    if (SocketWouldBlock(SocketLastError())) return true;
    // The connection is gone: an unfinished message is dropped unseen.
    Disconnect(false);
    return false;
  }
  if (n == 0) {
    // What was gathered of a system-exclusive message is shown, not played. The next pass sees
    // the stop and writes the shutdown line.
    const MidiStreamItem end = m_reader->Finish();
    if (!end.bytes.empty()) PostSysexLine(end.bytes);
    Disconnect(false);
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
    if (m_midiOutHandle) midiOutShortMsg(m_midiOutHandle, item.packed);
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
