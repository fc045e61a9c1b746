// MidiThreadReceive.h
// The receiving end of a cable: reads the connection and plays what it brings on a MIDI output.
#pragma once
#include <atomic>
#include <cstdint>

#include "engine/MidiThread.h"
#include "engine/ReceivePlayPath.h"

// Reads the connection and hands what arrives to its ReceivePlayPath, which plays each message
// as soon as its last byte has arrived. Everything but a Disconnect from the owner runs on the
// cable thread.
class MidiThreadReceive : public MidiThread, private ReceivePlayPath::Host {
public:
  explicit MidiThreadReceive(bool serverMode);

protected:
  bool OpenMidiPort(bool connected) override;
  bool OnReadable() override;
  bool OnPollPass() override;
  void OnStopping() override;
  void ReleaseMidiPort() override;
  void OnConnectionGone() override;
  void OnReconnected() override;
  void FillFigures(CableFigures& figures) const override;
  wxString EndKind() const override;

private:
  // Named apart from the set-up's Line, which the cable thread holds back during a run of failed
  // tries: one name would override both.
  void PlayLine(const wxString& line) override { PostSystemMessage(line); }
  void Played(uint64_t bytes) override { CountTraffic(1, bytes); }
  // Asks the layer how the output port is; says when it stopped working (and, without reconnect,
  // stops the cable) and when it works again. True while it fails: looked at again soon.
  bool LookAtPort();
  void ClockPlayed(const MidiClockReading& reading, uint64_t usecs) override;

  std::unique_ptr<ReceivePlayPath> m_play;   // made once the settings are known
  bool m_portFailed = false;                 // the output port stopped working
  // One read takes what has arrived, up to this much: over a thousand notes, far more than arrive
  // between two reads at any playing speed, and a long system-exclusive message in few reads.
  unsigned char m_readBuffer[4096];
  // The clock's reading as of the last clock played, published by the cable thread for the host,
  // which reads it from any thread. A torn read of tempo against spread lasts one refresh.
  std::atomic<double> m_clockBpm{0};
  std::atomic<double> m_clockSpreadMs{0};
  std::atomic<bool> m_clockRunning{false};
  std::atomic<uint64_t> m_lastClockUsecs{0};
};
