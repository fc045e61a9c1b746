// BenchCable.h
// One cable of the engine as a page runs it, for the benchmarks: a forwarding end in server mode
// and a receiving end in client mode, joined over loopback TCP.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "engine/Cable.h"
#include "engine/CableLineQueue.h"
#include "engine/MidiThread.h"
#include "tests/support/FakePage.h"

namespace bench {

// The host of one cable end: keeps the first lines the end writes (its set-up, or why it failed)
// and counts its end. Every line also goes through the program's page queue (CableLineQueue, with
// its back-pressure) to a stand-in window that takes the pending lines every kWindowLag; so a
// receiving end pays for the system-exclusive lines it writes what it pays in the program.
class BenchPage : public FakePage {
public:
  BenchPage();
  ~BenchPage();
  BenchPage(const BenchPage&) = delete;
  BenchPage& operator=(const BenchPage&) = delete;

  // Any thread.
  void WriteLine(wxString line) override;

  // How many times a writer waited for the window to take the pending lines.
  uint64_t HeldBack() const;
  // The stand-in window's side: takes the pending lines into the message box.
  void Flush();

private:
  CableLineQueue m_queue;
  std::string m_box;                    // the message box's text, its most recent 1 MB
};

// Two Cables, started and ended as the page runs one; the user's Disconnect on the forwarding end.
// One thread (the benchmark's main thread) starts and stops it.
class CablePair {
public:
  CablePair() = default;
  CablePair(const CablePair&) = delete;
  CablePair& operator=(const CablePair&) = delete;
  ~CablePair() { Stop(); }

  // Connects a cable from MIDI input `midiIn` to MIDI output `midiOut` on a port the kernel had
  // free; false, with the ends' own lines in `why`, when it did not connect in time. With `rtp`,
  // the two ends speak RTP-MIDI (a session on a free even UDP port and the one after it).
  bool Start(int midiIn, int midiOut, bool sysex, std::string* why, bool rtp = false);
  void Stop();

  const BenchPage& ReceivePage() const { return m_receivePage; }

  MidiThreadForward* forward = nullptr;
  MidiThreadReceive* receive = nullptr;

private:
  BenchPage m_forwardPage;
  BenchPage m_receivePage;
  Cable m_forward;
  Cable m_receive;
};

// A loopback port nobody listens on now, from the kernel.
int FreePort();

}  // namespace bench
