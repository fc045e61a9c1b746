// MidiThreadForward.cpp
// The forwarding end: opens its MIDI input, hands each message to the send path, reports drops.
#include "engine/MidiThread.h"

#include <wx/intl.h>

#include "engine/CableTexts.h"
#include "engine/MidiSilentPeer.h"

// ---------------------------------------------------------------------------------------------
// implementation
// ---------------------------------------------------------------------------------------------

MidiThreadForward::MidiThreadForward(bool serverMode) : MidiThread(serverMode) {}

void ForwardMidiInProc(HMIDIIN handle, UINT message, DWORD_PTR instance, DWORD_PTR param1,
                       DWORD_PTR param2) {
  reinterpret_cast<MidiThreadForward*>(instance)->ThreadMidiInProc(handle, message, instance, param1,
                                                                   param2);
}

bool MidiThreadForward::OpenMidiPort(bool connected) {
  bool ready = false;
  bool startFailed = false;
  MMRESULT openError = MMSYSERR_NOERROR;
  // Set before the input can call back, whenever the port opens.
  m_send.CarryClockAndTransport(m_settings.carryClock);
  if (connected) {
    // The callback may send from the moment the port opens.
    m_send.Open(m_connection.Get());
    HMIDIIN handle = nullptr;
    const wxScopedCharBuffer title = m_settings.title.utf8_str();
    openError = midiInOpen(&handle, static_cast<UINT>(m_settings.midiIn),
                           reinterpret_cast<DWORD_PTR>(&ForwardMidiInProc), reinterpret_cast<DWORD_PTR>(this),
                           CALLBACK_FUNCTION, m_settings.title.empty() ? nullptr : title.data());
    if (openError == MMSYSERR_NOERROR) {
      m_midiInHandle = handle;
      if (m_settings.sysex) {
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
        PostSystemMessage(wxString::Format(_("MIDI input port #%i started"), m_settings.midiIn));
        ready = true;
      } else {
        startFailed = true;
      }
    }
  }
  if (openError != MMSYSERR_NOERROR) {
    PostSystemMessage(wxString::Format(_("Cannot open MIDI input port #%i"), m_settings.midiIn));
    PostSystemMessage(MidiInErrorText(openError));
    Disconnect(true);
  }
  if (ready)
    PostSystemMessage(_("Forwarding end of MIDI virtual cable now connected"));
  else if (!IsDisconnecting())
    PostSystemMessage(_("Unable to connect forwarding end of MIDI virtual cable\n"));
  if (startFailed) Disconnect(true);
  return ready;
}

wxString MidiThreadForward::EndKind() const { return _("forwarding thread shutting down"); }

bool MidiThreadForward::OnReadable() {
  // The receiving end never sends: a read only tells whether the connection is still there. What
  // a peer sends all the same is thrown away, a large piece at a time, with a pause after each.
  const ssize_t n = recv(m_connection.Get(), m_discard, sizeof m_discard, 0);
  if (n > 0) {
    m_readAgainAt = std::chrono::steady_clock::now() + kReadPause;
    return true;
  }
  const int error = n < 0 ? SocketLastError() : 0;
  if (n < 0 && SocketWouldBlock(error)) return true;
  // The close that answers our own Disconnect is no lost connection.
  if (IsDisconnecting()) return true;
  // A send that met the failure first took its error: the read then sees a plain close.
  if (PeerWentSilent(error) || PeerWentSilent(m_send.SendError())) PostSystemMessage(SilentPeerLine());
  // A cable that reconnects says so when it knows how long it waits.
  if (ConnectionLost()) return false;
  PostSystemMessage(_("\n*** Connection lost -- shutting down ***\n"));
  return false;
}

int MidiThreadForward::ReadPauseMs() {
  const auto left = m_readAgainAt - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  // Rounded up, so that the wait never ends just before the pause does.
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

void MidiThreadForward::OnReconnected() {
  m_readAgainAt = {};
  // What the player set up goes out first on the new connection.
  m_send.Open(m_connection.Get(), true);
  ReportDropsWhileClosed();
  PostSystemMessage(_("Forwarding end of MIDI virtual cable now connected"));
}

void MidiThreadForward::ReleaseMidiPort() {
  const HMIDIIN handle = m_midiInHandle;
  m_midiInHandle = nullptr;
  if (!handle) return;
  // The reset hands the buffers back through the callback, and the close waits for the callback
  // to return: no callback runs after it. The send path keeps the connection for the drain.
  if (m_settings.sysex) {
    midiInReset(handle);
    midiInStop(handle);
  }
  midiInClose(handle);
}

void MidiThreadForward::ThreadMidiInProc(HMIDIIN handle, UINT message, DWORD_PTR, DWORD_PTR param1, DWORD_PTR) {
  bool wake = false;
  if (message == MIM_PORTSTATE) {
    m_portStateChanged.store(true);
    m_wake.Raise();
    return;
  }
  if (message == MIM_DATA) {
    if (const size_t n = m_send.SendShort(static_cast<uint32_t>(param1), &wake)) CountTraffic(1, n);
    if (wake) m_wake.Raise();
    return;
  }
  if (message != MIM_LONGDATA || !m_settings.sysex) return;

  MIDIHDR* header = reinterpret_cast<MIDIHDR*>(param1);
  const DWORD recorded = header->dwBytesRecorded;
  // A long message comes in buffer-sized pieces: it counts once, with the piece that ends it.
  if (recorded > 0 && m_send.SendSysex(reinterpret_cast<const unsigned char*>(header->lpData), recorded, &wake))
    CountTraffic(static_cast<unsigned char>(header->lpData[recorded - 1]) == 0xF7 ? 1 : 0, recorded);
  if (wake) m_wake.Raise();
  MMRESULT result = midiInUnprepareHeader(handle, header, sizeof *header);
  // An empty buffer comes back from a reset; once a stop is under way nothing is queued again.
  if (result == MMSYSERR_NOERROR && recorded > 0 && !IsDisconnecting()) {
    header->dwFlags = 0;
    header->dwBufferLength = kSysexBufferSize;
    result = midiInPrepareHeader(handle, header, sizeof *header);
    if (result == MMSYSERR_NOERROR) result = midiInAddBuffer(handle, header, sizeof *header);
  }
  if (result != MMSYSERR_NOERROR) {
    // The cable thread writes the text, then resets, stops and closes the port: the callback
    // must not. A stop it raises ends as the user's would, with the drain.
    MMRESULT none = MMSYSERR_NOERROR;
    m_bufferFailure.compare_exchange_strong(none, result);
    Disconnect(true);
  }
}

void MidiThreadForward::OnStopping() {
  const MMRESULT failure = m_bufferFailure.exchange(MMSYSERR_NOERROR);
  if (failure != MMSYSERR_NOERROR) PostSystemMessage(MidiInErrorText(failure));
}

bool MidiThreadForward::OnPollPass() {
  // The layer tells when the server stops or comes back; that the port picked has gone shows
  // only when asked, which costs no call to the server. So the port is looked at every pass.
  m_portStateChanged.store(false);
  LookAtPort();
  // A drop happens only while the queue is full, and the bytes that filled it woke this thread: it
  // has polled with the short time-out since, and goes on doing so until the drop is reported.
  return ReportDrops(false);
}

void MidiThreadForward::LookAtPort() {
  if (!m_midiInHandle || IsDisconnecting()) return;
  // Asked on this thread, so that the service's text says why.
  const MMRESULT state = midiInGetState(m_midiInHandle);
  if (state == MMSYSERR_NOERROR) {
    if (m_portFailed) PostSystemMessage(wxString::Format(_("MIDI input port #%i started"), m_settings.midiIn));
    m_portFailed = false;
    return;
  }
  if (m_portFailed) return;
  m_portFailed = true;
  PostSystemMessage(MidiInErrorText(state));
  // A cable that reconnects waits for the port to come back; any other ends, as on a lost peer.
  if (!m_settings.reconnect) Disconnect(true);
}

bool MidiThreadForward::ReportDrops(bool now) {
  bool held = false;
  const uint64_t dropped = m_send.DropsToReport(now, &held);
  if (dropped > 0) PostSystemMessage(DroppedLine(dropped));
  return held;
}

void MidiThreadForward::ReportDropsWhileClosed() {
  const uint64_t dropped = m_send.DropsWhileClosedToReport();
  if (dropped > 0) PostSystemMessage(DroppedWhileClosedLine(dropped));
}

void MidiThreadForward::OnConnectionGone() {
  // What was dropped on this connection (or while a cable that reconnects had none) is said before
  // it is forgotten. From here until the next connection the callback drops what it is handed,
  // and counts it while the cable reconnects (the port is closed by the time a cable that ends
  // gets here).
  ReportDrops(true);
  ReportDropsWhileClosed();
  m_send.Close(m_settings.reconnect);
}

void MidiThreadForward::FillFigures(CableFigures& figures) const {
  figures.forwarding = true;
  figures.dropped = m_send.Dropped();
}
