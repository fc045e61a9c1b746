// MidiThreadForward.h
// The forwarding end of a cable: its MIDI input port and the callback that hands each message to
// the connection.
#pragma once
#include <atomic>
#include <chrono>

#include "engine/ForwardSendPath.h"
#include "engine/MidiThread.h"
#include "platform/MidiServices.h"

// Reads a MIDI input port and writes each message to the connection as the bytes of the MIDI
// byte stream, through its ForwardSendPath: the MIDI callback never waits on the connection.
class MidiThreadForward : public MidiThread {
public:
  explicit MidiThreadForward(bool serverMode);

  // The MIDI layer's delivery thread, one call at a time, only while the input port is open.
  // Hands a short message, or a returned system-exclusive buffer whole, to the send path.
  // Re-queues a filled buffer unless a stop is under way; a buffer that fails is recorded and
  // stops the cable (the cable thread writes the service's text before its shutdown line). Never
  // resets, stops or closes the port, and never waits on the peer.
  void ThreadMidiInProc(HMIDIIN handle, UINT message, DWORD_PTR instance, DWORD_PTR param1,
                        DWORD_PTR param2);

  // Any thread. Units dropped because the queue was full (a long system-exclusive message counts
  // once, whatever its pieces; releases kept back to go out later are not dropped) or because a
  // cable that reconnects had no connection, and bytes queued now.
  uint64_t DroppedUnits() const { return m_send.Dropped(); }
  size_t QueuedBytes() const { return m_send.QueuedBytes(); }

protected:
  bool OpenMidiPort(bool connected) override;
  bool OnReadable() override;
  int ReadPauseMs() override;
  bool WantsToSend() override { return m_send.WantsToSend(); }
  void OnWritable() override { m_send.OnWritable(); }
  bool OnPollPass() override;
  void OnStopping() override;
  void ReleaseMidiPort() override;
  void OnConnectionGone() override;
  void OnReconnected() override;
  void FillFigures(CableFigures& figures) const override;
  wxString EndKind() const override;

private:
  // Says how many messages were dropped since it last did, when that was at least a second ago
  // (or at once when `now` is set). Returns whether drops are left unsaid.
  bool ReportDrops(bool now);
  // Says how many messages the input played while a cable that reconnects had no connection.
  void ReportDropsWhileClosed();
  // Says once that the input port has gone or its MIDI server stopped.
  void CheckInput();

  // Two buffers, so that one fills while the callback sends the other. 1 KiB is the size of the
  // pieces a long system-exclusive message has always travelled in; the receiving end gathers
  // them whole whatever their size.
  static constexpr DWORD kSysexBufferSize = 1024;
  HMIDIIN m_midiInHandle = nullptr;   // the cable thread's
  MIDIHDR m_sysexHeaders[2] = {};
  char m_sysexBuffers[2][kSysexBufferSize] = {};
  ForwardSendPath m_send;
  // A buffer the delivery thread could not hand back to the port: its error, until the cable
  // thread has written its text.
  std::atomic<MMRESULT> m_bufferFailure{MMSYSERR_NOERROR};
  // A peer that sends anyway (the receiving end never does) is read in large pieces, thrown away,
  // and then left unread for kReadPause: it is held back by the connection's own flow control, so
  // that a flood costs this thread a read every few milliseconds instead of a core, while the
  // poll still sees a connection that fails or hangs up at once. Cable thread only.
  static constexpr std::chrono::milliseconds kReadPause{10};
  unsigned char m_discard[64 * 1024];
  std::chrono::steady_clock::time_point m_readAgainAt{};
  bool m_inputFailureWritten = false;   // the cable thread's
};

// The callback handed to midiInOpen; `instance` is the MidiThreadForward.
void ForwardMidiInProc(HMIDIIN handle, UINT message, DWORD_PTR instance, DWORD_PTR param1,
                       DWORD_PTR param2);
