// Cable.h
// One running cable as its owner sees it: started with its settings, stopped, its figures read,
// its end handled. The page, headless mode, the tests and the benchmark all run cables this way.
#pragma once
#include <memory>

#include "engine/CableFigures.h"
#include "engine/CableSettings.h"

class MidiThread;

// Owned by one thread, the owner (the GUI thread in the window), which makes every call. Another
// thread that must stop an end (a test playing the peer) calls Disconnect on Thread() itself.
//
// A cable runs one cable thread (a MidiThreadForward or MidiThreadReceive, by the settings'
// direction), which owns the connection and the MIDI port. The thread writes its lines to the
// host and, as its last act, calls CableHost::CableEnded; the owner then calls Ended(), which
// joins the thread (at once: it has ended) and deletes it. Until then the thread object stays
// valid, so a Stop that comes meanwhile is harmless.
class Cable {
public:
  Cable() = default;
  Cable(const Cable&) = delete;
  Cable& operator=(const Cable&) = delete;
  // A cable still running (its owner goes without waiting for its end) is stopped and awaited
  // here, so that no thread is left writing to a host that is gone.
  ~Cable();

  // Owner, while not running. Creates and runs the cable thread for `settings`; the host must
  // outlive the thread (until CableEnded, or this object's destruction). False after writing
  // "Could not create connection thread" to the host when no thread could be made or run.
  bool Start(const CableSettings& settings, CableHost& host);
  // The same with an end the caller made (not yet created as a system thread): a test's probe.
  bool Start(std::unique_ptr<MidiThread> thread, const CableSettings& settings, CableHost& host);
  // Owner, any number of times: asks the thread to end (graceful: drain the connection
  // first) and returns at once. Nothing when not running.
  void Stop(bool graceful);
  // Owner, after the host's CableEnded: joins and deletes the thread. Its final figures stay
  // readable. Nothing when not running.
  void Ended();
  // Owner. A thread was started and its end not yet handled.
  bool Running() const { return m_thread != nullptr; }

  // Owner. The figures as they are now; once ended, as they were at the end.
  CableFigures Figures() const;
  // Owner. Clears the activity flag, so that the next change tells the host again.
  void ClearActivity();
  // Owner. How far set-up has come; Settled once not running.
  CableProgress Progress() const;

  // Owner. The running thread, for the tests' own reach into an end; null when not running.
  MidiThread* Thread() const { return m_thread; }

private:
  MidiThread* m_thread = nullptr;
  CableFigures m_final;
};
