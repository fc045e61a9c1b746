// MidiThread.cpp
// The cable threads: connection set-up, the poll loop, teardown and the exit event.
#include "engine/MidiThread.h"
#include "engine/SysexLine.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include <wx/intl.h>
#include <wx/utils.h>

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

// How long a send from the MIDI callback waits for room in the connection: the callback must not
// hold up the MIDI layer (nor a Disconnect, which waits for it) behind a peer that stopped reading.
constexpr auto kSendTimeLimit = std::chrono::milliseconds(5);
// The pause between two unprepares of a system-exclusive buffer still playing.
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
    // Under the port lock, so that a Disconnect arriving now either finds the open port or keeps
    // it from being opened.
    std::lock_guard<std::mutex> lock(m_portLock);
    if (!m_disconnecting) {
      HMIDIIN handle = nullptr;
      openError = midiInOpen(&handle, static_cast<UINT>(m_midiIn),
                             reinterpret_cast<DWORD_PTR>(&ForwardMidiInProc),
                             reinterpret_cast<DWORD_PTR>(this), CALLBACK_FUNCTION);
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
  else if (!m_disconnecting)
    PostSystemMessage(_("Unable to connect forwarding end of MIDI virtual cable\n"));
  if (startFailed) Disconnect(true);

  RunPollLoop(ready);
  FinishCable();
  return 0;
}

void MidiThreadForward::OnExit() { EndThread(_("forwarding thread shutting down")); }

bool MidiThreadForward::OnReadable() {
  // The receiving end never sends: a read only tells whether the connection is still there.
  unsigned char byte;
  const ssize_t n = recv(m_socket, &byte, 1, 0);
  if (n > 0 || (n < 0 && SocketWouldBlock(SocketLastError()))) return true;
  // The close that answers our own Disconnect is no lost connection.
  if (m_stopRequested) return true;
  PostSystemMessage(_("\n*** Connection lost -- shutting down ***\n"));
  Disconnect(false);
  return false;
}

void MidiThreadForward::ReleaseMidiPort() {
  HMIDIIN handle;
  {
    std::lock_guard<std::mutex> lock(m_portLock);
    handle = m_midiInHandle;
    m_midiInHandle = nullptr;
  }
  if (!handle) return;
  // Outside the lock: the reset hands the buffers back through the callback, and the close waits
  // for the callback to return.
  if (m_sysexEnabled) {
    midiInReset(handle);
    midiInStop(handle);
  }
  midiInClose(handle);
}

void MidiThreadForward::ThreadMidiInProc(HMIDIIN handle, UINT message, DWORD_PTR, DWORD_PTR param1,
                                         DWORD_PTR) {
  if (message == MIM_DATA) {
    unsigned char bytes[3];
    const size_t n = EncodeShortMessage(static_cast<uint32_t>(param1), bytes);
    if (n > 0) SendUnit(bytes, n);
    return;
  }
  if (message != MIM_LONGDATA || !m_sysexEnabled) return;

  MIDIHDR* header = reinterpret_cast<MIDIHDR*>(param1);
  const DWORD recorded = header->dwBytesRecorded;
  if (recorded > 0) SendUnit(reinterpret_cast<const unsigned char*>(header->lpData), recorded);
  MMRESULT result = midiInUnprepareHeader(handle, header, sizeof *header);
  // An empty buffer comes back from a reset; once a stop is under way nothing is queued again.
  if (result == MMSYSERR_NOERROR && recorded > 0 && !m_stopRequested && !m_disconnecting) {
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

void MidiThreadForward::SendUnit(const unsigned char* data, size_t length) {
  const SOCKET s = m_socket;
  if (s == INVALID_SOCKET) return;
  const auto deadline = std::chrono::steady_clock::now() + kSendTimeLimit;
  // The end of an earlier unit goes first; while it cannot, this unit is lost.
  if (m_unsentLength > 0) {
    const size_t sent = SendSome(s, m_unsent, m_unsentLength, deadline);
    std::memmove(m_unsent, m_unsent + sent, m_unsentLength - sent);
    m_unsentLength -= sent;
    if (m_unsentLength > 0) return;
  }
  const size_t sent = SendSome(s, data, length, deadline);
  if (sent > 0 && sent < length) {
    m_unsentLength = length - sent;
    std::memcpy(m_unsent, data + sent, m_unsentLength);
  }
}

size_t MidiThreadForward::SendSome(SOCKET s, const unsigned char* data, size_t length,
                                   std::chrono::steady_clock::time_point deadline) {
  size_t sent = 0;
  while (sent < length) {
    // The connection does not block: a full send buffer answers at once.
    const ssize_t n = send(s, data + sent, length - sent, SEND_FLAGS);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    // A connection that failed takes nothing more: what is left of the unit is dropped.
    if (n < 0 && !SocketWouldBlock(SocketLastError())) return length;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    WaitForSocket(s, SocketEvent::Writable, nullptr, static_cast<int>(left.count()));
  }
  return sent;
}

// --- the receiving end -----------------------------------------------------------------------

MidiThreadReceive::MidiThreadReceive(bool serverMode) : MidiThread(serverMode) {}

wxThread::ExitCode MidiThreadReceive::Entry() {
  SetName(wxString::Format("cable %d", m_port));
  m_reader = std::make_unique<MidiStreamReader>(m_sysexEnabled);
  bool ready = false;
  MMRESULT openError = MMSYSERR_NOERROR;
  if (SetUpConnection() == 0) {
    std::lock_guard<std::mutex> lock(m_portLock);
    if (!m_disconnecting) {
      HMIDIOUT handle = nullptr;
      openError = midiOutOpen(&handle, static_cast<UINT>(m_midiOut), 0, 0, CALLBACK_NULL);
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
  FinishCable();
  return 0;
}

void MidiThreadReceive::OnExit() { EndThread(_("receiving thread shutting down")); }

void MidiThreadReceive::OnPollError() { Disconnect(false); }

void MidiThreadReceive::ReleaseMidiPort() {
  // Under the lock: the cable thread plays only under it, so no call reaches a closed port.
  std::lock_guard<std::mutex> lock(m_portLock);
  if (!m_midiOutHandle) return;
  midiOutClose(m_midiOutHandle);
  m_midiOutHandle = nullptr;
}

bool MidiThreadReceive::OnReadable() {
  // Everything already read ahead is decoded before the loop waits again, so no message waits
  // for the poll's time-out.
  do {
    MidiStreamItem item = m_reader->ReadUnit(m_source);
    switch (item.kind) {
      case MidiStreamItem::ShortMessage:
        PlayShort(item.packed);
        break;
      case MidiStreamItem::SysexMessage:
        PostSysexLine(item.bytes);
        PlaySysex(item.bytes);
        break;
      case MidiStreamItem::EndOfStream:
        // What was gathered of a system-exclusive message is shown, not played.
        if (!item.bytes.empty()) PostSysexLine(item.bytes);
        Disconnect(false);
        return true;
      case MidiStreamItem::ReadError:
        // A wait cut short by our own stop request: the next pass ends the loop.
        if (m_stopRequested) return true;
        Disconnect(false);
        return false;
      case MidiStreamItem::Nothing:
        break;
    }
  } while (m_source.HasBuffered() && !m_stopRequested);
  return true;
}

void MidiThreadReceive::PlayShort(uint32_t packed) {
  std::lock_guard<std::mutex> lock(m_portLock);
  if (m_midiOutHandle) midiOutShortMsg(m_midiOutHandle, packed);
}

void MidiThreadReceive::PlaySysex(std::vector<unsigned char>& bytes) {
  std::lock_guard<std::mutex> lock(m_portLock);
  if (!m_midiOutHandle) return;
  m_header = MIDIHDR{};
  m_header.lpData = reinterpret_cast<char*>(bytes.data());
  m_header.dwBufferLength = static_cast<DWORD>(bytes.size());
  m_header.dwFlags = 0;
  if (midiOutPrepareHeader(m_midiOutHandle, &m_header, sizeof m_header) != MMSYSERR_NOERROR) return;
  midiOutLongMsg(m_midiOutHandle, &m_header, sizeof m_header);
  while (midiOutUnprepareHeader(m_midiOutHandle, &m_header, sizeof m_header) == MIDIERR_STILLPLAYING)
    wxMilliSleep(kUnpreparePauseMs);
}

void MidiThreadReceive::PostSysexLine(const std::vector<unsigned char>& bytes) {
  PostSystemMessage(wxString::FromAscii(SysexLine(bytes).c_str()));
}

int MidiThreadReceive::SocketSource::ReadByte(unsigned char& byte) {
  if (m_next < m_end) {
    byte = m_buffer[m_next++];
    return 1;
  }
  MidiThreadReceive& t = m_thread;
  for (;;) {
    if (t.m_stopRequested) return -1;
    const ssize_t n = recv(t.m_socket, m_buffer, sizeof m_buffer, 0);
    if (n > 0) {
      m_next = 1;
      m_end = static_cast<size_t>(n);
      byte = m_buffer[0];
      return 1;
    }
    if (n == 0) return 0;
    if (!SocketWouldBlock(SocketLastError())) return -1;
    if (WaitForSocket(t.m_socket, SocketEvent::Readable, &t.m_wake, t.m_pollTimeout) == SocketWait::Failed)
      return -1;
  }
}
