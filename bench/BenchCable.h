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

#include "engine/MidiPageLink.h"
#include "engine/MidiThread.h"
#include "tests/support/FakePage.h"

namespace bench {

// The page of one cable end: hands over the settings, keeps the first lines the end writes (its
// set-up, or why it failed) and counts exit events. Every line is also queued as the program's
// page queues it: appended with its newline to a pending text that a stand-in window takes every
// kWindowLag, the writer held back while 256 KiB are pending; so a receiving end pays for the
// system-exclusive lines it writes what it pays in the program.
class BenchPage : public FakePage {
public:
  BenchPage();
  ~BenchPage();
  BenchPage(const BenchPage&) = delete;
  BenchPage& operator=(const BenchPage&) = delete;

  // Any thread.
  void WriteSystemMessage(wxString line) override;

  // How many times a writer waited for the window to take the pending lines.
  uint64_t HeldBack() const;
  // The stand-in window's side: takes the pending lines into the message box.
  void Flush();

private:
  mutable std::mutex m_queueLock;
  std::condition_variable m_taken;
  wxString m_pending;
  wxString m_box;                       // the message box's text, its most recent 1 MB
  uint64_t m_heldBack = 0;
};

// Started and ended in the page's order: construct, Create, page, SetConnectionParameters, sysex
// flag, Run; then the user's Disconnect on the forwarding end, and on each exit event Wait and
// delete. One thread (the benchmark's main thread) starts and stops it.
class CablePair {
public:
  CablePair() = default;
  CablePair(const CablePair&) = delete;
  CablePair& operator=(const CablePair&) = delete;
  ~CablePair() { Stop(); }

  // Connects a cable from MIDI input `midiIn` to MIDI output `midiOut` on a port the kernel had
  // free; false, with the ends' own lines in `why`, when it did not connect in time.
  bool Start(int midiIn, int midiOut, bool sysex, std::string* why);
  void Stop();

  const BenchPage& ReceivePage() const { return m_receivePage; }

  MidiThreadForward* forward = nullptr;
  MidiThreadReceive* receive = nullptr;

private:
  template <class Thread>
  Thread* StartEnd(BenchPage& page, bool server, bool sysex);
  BenchPage m_forwardPage;
  BenchPage m_receivePage;
};

// A loopback port nobody listens on now, from the kernel.
int FreePort();

}  // namespace bench
