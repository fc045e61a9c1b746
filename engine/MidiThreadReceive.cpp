// MidiThreadReceive.cpp
// The receiving end: opens its MIDI output, reads the connection into the play path.
#include "engine/MidiThread.h"

#include <chrono>

#include <wx/intl.h>

#include "engine/CableTexts.h"
#include "engine/MidiSilentPeer.h"

// ---------------------------------------------------------------------------------------------
// implementation
// ---------------------------------------------------------------------------------------------

MidiThreadReceive::MidiThreadReceive(bool serverMode) : MidiThread(serverMode) {}

bool MidiThreadReceive::OpenMidiPort(bool connected) {
  m_play = std::make_unique<ReceivePlayPath>(static_cast<ReceivePlayPath::Host&>(*this), m_settings.sysex);
  bool ready = false;
  MMRESULT openError = MMSYSERR_NOERROR;
  if (connected) {
    HMIDIOUT handle = nullptr;
    const wxScopedCharBuffer title = m_settings.title.utf8_str();
    // Named after the cable, where the MIDI system shows port names ("Cable 3 out" on JACK).
    openError = midiOutOpen(&handle, static_cast<UINT>(m_settings.midiOut), 0, 0, CALLBACK_NULL,
                            m_settings.title.empty() ? nullptr : title.data());
    if (openError == MMSYSERR_NOERROR) {
      m_play->SetOutput(handle);
      PostSystemMessage(wxString::Format(_("MIDI output port #%i started"), m_settings.midiOut));
      ready = true;
    }
  }
  if (ready) SocketKeepReceiveTimes(m_connection.Get());
  if (openError != MMSYSERR_NOERROR) {
    PostSystemMessage(_("Couldn't connect receiving end of MIDI virtual cable"));
    PostSystemMessage(MidiOutErrorText(openError));
    Disconnect(true);
  }
  if (ready)
    PostSystemMessage(_("Receiving end of MIDI virtual cable now connected"));
  else
    PostSystemMessage(_("Unable to connect receiving end of MIDI virtual cable\n"));
  return ready;
}

wxString MidiThreadReceive::EndKind() const { return _("receiving thread shutting down"); }

void MidiThreadReceive::OnReconnected() {
  SocketKeepReceiveTimes(m_connection.Get());
  m_play->NewStream();
  m_lastClockUsecs.store(0, std::memory_order_release);
  PostSystemMessage(_("Receiving end of MIDI virtual cable now connected"));
}

void MidiThreadReceive::ReleaseMidiPort() {
  const HMIDIOUT handle = m_play ? m_play->Output() : nullptr;
  if (!handle) return;
  // Whatever the reason the cable stops, nothing it played may keep sounding at the synth; the
  // close lets what is on its way to the port out first.
  m_play->ReleaseHeld();
  midiOutClose(handle);
  m_play->SetOutput(nullptr);
}

void MidiThreadReceive::OnConnectionGone() {
  // What the old peer left sounding is released while the port is still open (after the port
  // has closed, nothing is held any more). The system-exclusive lines it sent and that were left
  // unwritten are counted first.
  if (!m_play) return;
  m_play->WriteMoreSysex(true);
  m_play->ReleaseHeld();
}

bool MidiThreadReceive::OnPollPass() {
  const bool portFails = LookAtPort();
  // Lines left unwritten are summed once their second has ended: the poll waits in short steps
  // while a count is held back.
  const bool sysexHeld = m_play && m_play->WriteMoreSysex(false);
  return portFails || sysexHeld;
}

void MidiThreadReceive::OnStopping() {
  // Before the shutdown line.
  if (m_play) m_play->WriteMoreSysex(true);
}

bool MidiThreadReceive::OnReadable() {
  // One read takes whatever has arrived; the play path plays every message it completes. Each is
  // played as of when its bytes came, not when this thread woke to read them (so, over JACK, at
  // its own place in the cycle however late the wake).
  uint64_t arrival = 0;
  const ssize_t n = SocketReceiveTimed(m_connection.Get(), m_readBuffer, sizeof m_readBuffer, &arrival);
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
    // The next pass sees the stop and writes the shutdown line (or, for a cable that reconnects,
    // ends the loop).
    m_play->Finish();
    ConnectionLost();
    return true;
  }
  // A stop request goes before whatever is still to be played.
  midiOutSetArrival(arrival);
  m_play->Feed(m_readBuffer, static_cast<size_t>(n), [this] { return IsDisconnecting(); });
  midiOutSetArrival(0);
  return true;
}

bool MidiThreadReceive::LookAtPort() {
  const HMIDIOUT handle = m_play ? m_play->Output() : nullptr;
  if (!handle || IsDisconnecting()) return false;
  // Nothing but a send would tell this end that its port is gone: it asks each pass (no call to
  // the MIDI system, only what the layer knows).
  const MMRESULT state = midiOutGetState(handle);
  if (state == MMSYSERR_NOERROR) {
    if (m_portFailed) {
      PostSystemMessage(wxString::Format(_("MIDI output port #%i started"), m_settings.midiOut));
      // The note-offs of what sounded when the port went were lost with it (at this end, or at a
      // forwarding end on the same stopped server), and a synth that outlived the gap still
      // holds those notes: they are released now, as on a lost connection.
      m_play->ReleaseHeld();
    }
    m_portFailed = false;
    return false;
  }
  if (!m_portFailed) {
    m_portFailed = true;
    // Said once, as the forwarding end says it, unless a send that failed meanwhile has said it
    // already: a cable that reconnects waits for the port and plays on once it is back, any other
    // ends, as on a lost peer.
    if (!m_play->SendFailureWritten()) PostSystemMessage(MidiOutErrorText(state));
    m_play->SendFailureSaid();
    if (!m_settings.reconnect) Disconnect(true);
  }
  // Looked at again within the short time-out until it works again.
  return true;
}

void MidiThreadReceive::ClockPlayed(const MidiClockReading& reading, uint64_t usecs) {
  m_clockBpm.store(reading.bpm, std::memory_order_relaxed);
  m_clockSpreadMs.store(reading.spreadMs, std::memory_order_relaxed);
  m_clockRunning.store(reading.running, std::memory_order_relaxed);
  m_lastClockUsecs.store(usecs, std::memory_order_release);
}

void MidiThreadReceive::FillFigures(CableFigures& figures) const {
  figures.forwarding = false;
  // A clock that has stopped shows no tempo once a window has passed without one: the reading
  // is the one taken at the last clock, so its age is what tells.
  const uint64_t last = m_lastClockUsecs.load(std::memory_order_acquire);
  if (last == 0 || figures.state != CableState::Connected) return;
  const uint64_t now = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
  if (now > last + MidiClockMeter::kWindowUsecs) return;
  figures.clock.running = m_clockRunning.load(std::memory_order_relaxed);
  figures.clock.bpm = m_clockBpm.load(std::memory_order_relaxed);
  figures.clock.spreadMs = m_clockSpreadMs.load(std::memory_order_relaxed);
}
