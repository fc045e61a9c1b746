// MidiThread.cpp
// The cable threads: connection set-up, the poll loop, teardown and the exit event.
#include "engine/MidiThread.h"

#include <algorithm>
#include <chrono>

#include <wx/intl.h>

// ---------------------------------------------------------------------------------------------
// declarations
// ---------------------------------------------------------------------------------------------

const wxEventType EVT_SIGNALTHREADEXIT = wxNewEventType();

namespace {

// Steps of the waits for a peer (accept) and for a connect to complete: the wake signal ends them
// at once, and the stop request is looked at between steps should the signal be missing.
constexpr int kSetUpStepMs = 100;
// The graceful drain gives a peer that neither sends nor closes this long in all.
constexpr auto kDrainTimeLimit = std::chrono::milliseconds(2000);
constexpr int kDrainReads = 1000;

bool PortInRange(int port) { return port >= 1 && port <= 65535; }

// The dotted form of an IPv4 address, or an empty text when it cannot be formatted.
wxString Dotted(const in_addr& address) {
  char text[INET_ADDRSTRLEN];
  if (!inet_ntop(AF_INET, &address, text, sizeof text)) return wxString();
  return wxString(text);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// implementation
// ---------------------------------------------------------------------------------------------

MidiThread::MidiThread(bool serverMode) : wxThread(wxTHREAD_JOINABLE), m_serverMode(serverMode) {}

MidiThread::~MidiThread() {
  // Only reached with sockets open when the thread never ran.
  if (m_listenSocket != INVALID_SOCKET) closesocket(m_listenSocket);
  const SOCKET s = m_socket.exchange(INVALID_SOCKET);
  if (s != INVALID_SOCKET) closesocket(s);
}

void MidiThread::SetConnectionParameters() {
  if (!m_page) return;
  wxCriticalSectionLocker lock(m_page->GetParameterLock());
  m_host = m_page->GetRemoteHost();   // a copy: the page may change its text later
  m_port = m_page->GetNPort();
  m_midiIn = m_page->GetMidiIn();
  m_midiOut = m_page->GetMidiOut();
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

  const SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) {
    PostSystemMessage(_("Cannot create a socket"));
    return -1;
  }

  // getaddrinfo, not gethostbyname: several cables resolve at once. A dotted address passes
  // through unchanged.
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* hostEntry = nullptr;
  if (getaddrinfo(m_host.utf8_str(), nullptr, &hints, &hostEntry) != 0 || !hostEntry) {
    PostSystemMessage(wxString::Format(_("Cannot resolve hostname %s"), m_host));
    closesocket(s);
    return -1;
  }
  m_address = sockaddr_in{};
  m_address.sin_family = AF_INET;
  m_address.sin_port = htons(static_cast<uint16_t>(m_port));
  m_address.sin_addr = reinterpret_cast<const sockaddr_in*>(hostEntry->ai_addr)->sin_addr;
  freeaddrinfo(hostEntry);
  const wxString dotted = Dotted(m_address.sin_addr);

  // A port outside 1..65535 would land on another port through its low 16 bits.
  if (!PortInRange(m_port) || SocketSetNonBlocking(s) != 0) return FailClientSetUp(s, dotted);

  // Connect without blocking and wait in steps, so that a Disconnect ends a connect to a host
  // that never answers at once instead of after the system's own time-out.
  if (connect(s, reinterpret_cast<const sockaddr*>(&m_address), sizeof m_address) != 0) {
    if (!SocketConnectInProgress(SocketLastError())) return FailClientSetUp(s, dotted);
    for (;;) {
      if (m_stopRequested) return FailClientSetUp(s, dotted);
      const SocketWait w = WaitForSocket(s, SocketEvent::Writable, &m_wake, kSetUpStepMs);
      if (w == SocketWait::Failed) return FailClientSetUp(s, dotted);
      if (w != SocketWait::Ready) continue;
      int error = 0;
      socklen_t length = sizeof error;
      if (getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0)
        return FailClientSetUp(s, dotted);
      break;
    }
  }

  // An int: Linux refuses a one-byte value and the delay would silently stay on.
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &m_noDelay, sizeof m_noDelay);
  m_socket = s;
  return 0;
}

int MidiThread::FailClientSetUp(SOCKET s, const wxString& dotted) {
  PostSystemMessage(wxString::Format(_("Cannot connect to port %i on %s (%s)"), m_port, m_host, dotted));
  closesocket(s);
  return -1;
}

int MidiThread::SetUpListener() {
  m_listenSocket = socket(AF_INET, SOCK_STREAM, 0);
  if (m_listenSocket == INVALID_SOCKET) {
    PostSystemMessage(_("Cannot create a socket.\n"));
    return -1;
  }
  auto closeListener = [this] {
    closesocket(m_listenSocket);
    m_listenSocket = INVALID_SOCKET;
  };

  // Without SO_REUSEADDR the same cable could not listen again for a minute after a disconnect.
  const int reuse = 1;
  setsockopt(m_listenSocket, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  m_address = sockaddr_in{};
  m_address.sin_family = AF_INET;
  m_address.sin_port = htons(static_cast<uint16_t>(m_port));
  m_address.sin_addr.s_addr = htonl(INADDR_ANY);
  // A port outside 1..65535 would land on another port through its low 16 bits.
  if (!PortInRange(m_port) ||
      bind(m_listenSocket, reinterpret_cast<const sockaddr*>(&m_address), sizeof m_address) != 0) {
    PostSystemMessage(wxString::Format(_("Cannot bind to port %d"), m_port));
    closeListener();
    return -1;
  }
  if (listen(m_listenSocket, SOMAXCONN) != 0) {
    PostSystemMessage(wxString::Format(_("Cannot listen on port %d"), m_port));
    closeListener();
    return -1;
  }

  m_listening = true;
  PostSystemMessage(_("\n*** Listening on server socket ***\n"));

  // Wait for the peer in steps that watch the stop request; the wake signal ends a step at once.
  // The listener does not block, so an accept after a peer that gave up at once just waits on.
  SOCKET s = INVALID_SOCKET;
  sockaddr_in peer{};
  bool failed = SocketSetNonBlocking(m_listenSocket) != 0;
  while (!failed) {
    if (m_stopRequested) {
      failed = true;
      break;
    }
    const SocketWait w = WaitForSocket(m_listenSocket, SocketEvent::Readable, &m_wake, kSetUpStepMs);
    if (w == SocketWait::Failed) {
      failed = true;
    } else if (w == SocketWait::Ready) {
      socklen_t length = sizeof peer;
      s = accept(m_listenSocket, reinterpret_cast<sockaddr*>(&peer), &length);
      if (s != INVALID_SOCKET) break;
      failed = !SocketAcceptMayRetry(SocketLastError());
    }
  }
  if (failed) {
    if (!m_disconnecting) PostSystemMessage(_("Cannot accept client connection now"));
    m_listening = false;
    closeListener();
    return -1;
  }

  PostSystemMessage(_("Accepted connection from ") + Dotted(peer.sin_addr) +
                    wxString::Format(_(" on port %d"), static_cast<int>(ntohs(peer.sin_port))));
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &m_noDelay, sizeof m_noDelay);
  SocketSetNonBlocking(s);
  closeListener();
  m_listening = false;
  m_socket = s;
  return 0;
}

void MidiThread::RunPollLoop(bool ready) {
  m_pollError = 0;
  m_pollErrorReported = false;
  for (;;) {
    if (!ready) return;
    if (m_stopRequested) {
      PostSystemMessage(_("\n*** Shutting down ***\n"));
      if (!m_disconnecting) Disconnect(true);
      return;
    }
    if (TestDestroy()) return;
    const SocketWait w = WaitForSocket(m_socket, SocketEvent::Readable, &m_wake, m_pollTimeout);
    if (w == SocketWait::Failed) {
      if (m_pollErrorReported) continue;
      m_pollErrorReported = true;
      m_pollError = SocketLastError();
      PostSystemMessage(wxString::Format(_("Error in select(): #%i"), m_pollError));
      OnPollError();
      continue;
    }
    // A stop request goes before whatever the connection holds: the next pass ends the loop.
    if (w != SocketWait::Ready || m_stopRequested) continue;
    if (!OnReadable()) return;
  }
}

void MidiThread::Disconnect(bool graceful) {
  if (m_disconnecting.exchange(true)) return;
  // Read before the stop request is raised: from then on the cable thread may end, but it waits
  // for this call to return before it closes the connection.
  const SOCKET s = m_socket;
  m_stopRequested = true;
  m_wake.Raise();
  // The MIDI port goes first, so that the forwarding end's callback has stopped sending before
  // the connection is touched.
  ReleaseMidiPort();
  if (graceful && s != INVALID_SOCKET) {
    shutdown(s, SD_SEND);
    DrainConnection(s);
  }
  {
    std::lock_guard<std::mutex> lock(m_disconnectLock);
    m_disconnectDone = true;
  }
  m_disconnectEnded.notify_all();
}

void MidiThread::DrainConnection(SOCKET s) {
  // Bounded in reads and in time: this runs on the GUI thread when the user disconnects, and a
  // peer that neither sends nor closes must not freeze the window.
  const auto deadline = std::chrono::steady_clock::now() + kDrainTimeLimit;
  const int chunk = DrainChunkSize();
  char buffer[256];
  for (int reads = 0; reads < kDrainReads; ++reads) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    const SocketWait w = WaitForSocket(s, SocketEvent::Readable, nullptr, static_cast<int>(left.count()));
    if (w == SocketWait::Failed) return;
    if (w != SocketWait::Ready) continue;
    const ssize_t n = recv(s, buffer, std::min(sizeof buffer, static_cast<size_t>(chunk)), 0);
    if (n == 0) return;
    if (n < 0 && !SocketWouldBlock(SocketLastError())) return;
  }
}

void MidiThread::FinishCable() {
  Disconnect(false);
  {
    std::unique_lock<std::mutex> lock(m_disconnectLock);
    m_disconnectEnded.wait(lock, [this] { return m_disconnectDone; });
  }
  const SOCKET s = m_socket.exchange(INVALID_SOCKET);
  if (s != INVALID_SOCKET) closesocket(s);
}

void MidiThread::EndThread(const wxString& kind) {
  PostSystemMessage((m_serverMode ? _("Server ") : _("Client ")) + kind);
  PostSystemMessage(_("Goodbye....\n"));
  if (m_page) m_page->PostThreadEvent(new wxCommandEvent(EVT_SIGNALTHREADEXIT, static_cast<int>(GetId())));
  m_host.clear();
  m_page = nullptr;
}
