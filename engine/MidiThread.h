// MidiThread.h
// The cable thread: its life (set-up, open port, poll, teardown, the end) and the hooks where its
// two ends differ. The one public header of the cable threads: it brings in both ends.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include <wx/string.h>
#include <wx/thread.h>

#include "engine/CableFigures.h"
#include "engine/CableRetry.h"
#include "engine/CableSettings.h"
#include "engine/CableTransport.h"
#include "engine/MidiRetryLines.h"
#include "platform/Socket.h"

// One connected cable runs one MidiThread; only its two ends (MidiThreadForward,
// MidiThreadReceive) are made, by Cable (engine/Cable.h), which is how every owner runs one. The
// thread is joinable: its owner calls Disconnect(true) to stop it, and after the thread has told
// its host that it ended, calls Wait() and deletes it, so the object stays valid for every
// Disconnect that arrives until then.
//
// The calling order, on the owner's thread: construct, Create(), SetConnectionParameters(),
// Run(); later Disconnect(true) any number of times; after CableHost::CableEnded, Wait() and
// delete.
//
// One owner: the cable thread alone opens and releases its MIDI port, reads, half-closes, drains
// and closes its sockets, writes its lines and tells its host that it ended. Its life has three
// steps that stay apart: set-up (the transport's SetUp, then the end opens its port), run
// (RunPollLoop) and teardown (TearDown, then EndThread from OnExit). Any other thread only records
// the stop request and wakes it: the page's Disconnect, and the MIDI layer's delivery thread when
// a system-exclusive buffer fails.
class MidiThread : public wxThread, private CableSetUpSteps {
public:
  // The names the ends have always used for the cable's parts.
  using SetUpStage = CableSetUpStage;
  using RetryTiming = CableRetryTiming;
  using CableState = ::CableState;
  using CableFigures = ::CableFigures;

  explicit MidiThread(bool serverMode);
  ~MidiThread() override;

  // Owner, before Run(). Copies the settings (the owner filled them under its parameter lock) and
  // remembers the host, which must outlive the thread until CableEnded.
  void SetConnectionParameters(const CableSettings& settings, CableHost& host);

  // Any thread, once Run() was called: the settings the cable runs with.
  const CableSettings& Settings() const { return m_settings; }
  // Any thread, as long as the object lives. The figures as they are now.
  CableFigures Figures() const;
  // Any thread. Clears the activity flag, so that the next message or state change tells the
  // host again (see CableHost::ActivityNoticed).
  void ClearActivity() { m_meter.ClearActivity(); }
  // Any thread. How far set-up has come.
  CableProgress Progress() const { return static_cast<CableProgress>(m_progress.load()); }

  // Any thread. Hands one line to the host at once (nothing when there is none).
  void PostSystemMessage(wxString text);

  // Any thread, any number of times until the owner has handled the end; only the first call
  // acts, later ones return at once. Records the stop request (graceful: half-close the
  // connection and read what the peer still sends, at most 1000 reads and about two seconds, once
  // the MIDI port is released), wakes the cable thread and returns at once. Never waits on the
  // peer nor on the cable thread.
  void Disconnect(bool graceful);

protected:
  ExitCode Entry() override;
  void OnExit() override;

  // The hooks where the two ends differ. All on the cable thread unless said otherwise.
  //
  // Opens the end's MIDI port once the connection is up (`connected`; false when set-up failed or
  // a stop came first) and writes the end's lines for it: the port started, the end connected, or
  // why not. Returns whether the end is ready to run.
  virtual bool OpenMidiPort(bool connected) = 0;
  // The connection is readable. Return false to end the loop at once.
  virtual bool OnReadable() = 0;
  // How many milliseconds the end wants its connection left unread, 0 when it reads now. While it
  // is unread only an error or a hang-up wakes the loop for OnReadable.
  virtual int ReadPauseMs() { return 0; }
  // Whether the loop should also wait for room in the connection, and the room.
  virtual bool WantsToSend() { return false; }
  virtual void OnWritable() {}
  // The poll failed and its error was written (only the first time). The connection is lost
  // (the loop ends, or a cable that reconnects tries again), so the loop never spins on it.
  virtual void OnPollError() { ConnectionLost(); }
  // A cable that reconnects is connected again, with its MIDI port still open. The end takes the
  // new connection up and writes its connected line.
  virtual void OnReconnected() = 0;
  // Once each pass of the poll loop. Returns whether it has something left to do once time has
  // passed (a report of drops held back by its once-a-second limit): the next pass then comes
  // within m_pollTimeout, as it does while there is something to send.
  virtual bool OnPollPass() { return false; }
  // A stop is under way and its shutdown line is next: the end writes first why it stopped itself,
  // if it did (a MIDI buffer that failed).
  virtual void OnStopping() {}
  // First step of teardown: release the MIDI port if it is open. After it returns, no MIDI
  // callback of this end runs. The receiving end lets go of its held notes first.
  virtual void ReleaseMidiPort() = 0;
  // A connection is gone (lost, or closed for good): the end lets go of what it kept for that
  // connection alone, so that nothing of it reaches the next peer; the receiving end releases
  // what the old peer left sounding while its port is still open.
  virtual void OnConnectionGone() = 0;
  // Any thread: the end's part of the figures.
  virtual void FillFigures(CableFigures& figures) const = 0;
  // "forwarding thread shutting down" or "receiving thread shutting down".
  virtual wxString EndKind() const = 0;

  // For the ends.
  // Any thread: a stop has been recorded.
  bool IsDisconnecting() const { return m_request.load() != kNoRequest; }
  // Cable thread: the connection has gone (the peer closed, or a read or the poll failed). A
  // cable that reconnects marks it lost, so that the loop returns and Reconnect takes over, and
  // returns true; any other records a stop without the drain and returns false.
  bool ConnectionLost();
  // The thread that moves the MIDI (the input's delivery thread or the cable thread). Counts one
  // whole message of `bytes` bytes (`bytes` alone for a piece of one that goes on) and tells the
  // host when the activity flag was clear: one call per refresh at most, none when idle.
  void CountTraffic(uint64_t messages, uint64_t bytes);

  CableSettings m_settings;   // copied before Run()
  OwnedSocket m_connection;   // the connection, once it is up
  // A transport over datagrams: what runs its session beside the ends; null for TCP.
  std::unique_ptr<CableLink> m_link;
  // Raised by Disconnect, and by the forwarding end when it queues bytes: every wait of the
  // cable thread returns at once.
  WakeSignal m_wake;

private:
  enum : int { kNoRequest, kGraceful, kAbrupt };

  // The set-up steps the transport reports through.
  // Written at once, or held while the try repeats a failure (see SetUpConnection).
  void Line(const wxString& line) override;
  void Reached(CableSetUpStage stage) override;
  void StateIs(CableState state) override { SetCableState(state); }
  bool StopRequested() const override { return IsDisconnecting(); }
  WakeSignal& Wake() override { return m_wake; }
  void PacketsLost(uint64_t lost, uint64_t recovered) override { m_meter.CountLoss(lost, recovered); }

  // Set-up through the transport, tried again after a wait for as long as a client cable that
  // reconnects fails, the failure may heal (RetryMayHeal) and nobody stops it. True once
  // connected. A run of tries that fail alike writes its lines once, then at most one line a
  // minute with a count (MidiRetryLines); a try that works writes its lines in full, a stop during
  // a try that repeats the run's failure writes none of them.
  bool SetUpConnection();
  // Writes the held lines of the try under way, if they were held.
  void WriteHeldTry();
  // Waits `wait`, or less when a stop is asked for. False when stopped.
  bool WaitToRetry(std::chrono::milliseconds wait);
  // After the poll loop: when it ended on a lost connection of a cable that reconnects, lets go
  // of the connection, waits if a client, sets up again and returns true once connected, for the
  // loop to run again. False when the cable ends.
  bool Reconnect();
  // The poll loop. Returns when the end is not ready, when a stop is requested (after writing
  // the shutdown line), when the thread is asked to terminate, when OnReadable says so, or, for a
  // cable that reconnects, when the connection is lost.
  void RunPollLoop(bool ready);
  // Records a stop without the drain if nothing else did, releases the port, drains when a
  // graceful stop was asked for, closes the connection.
  void TearDown();
  // Sends what the end still holds while the connection takes it, half-closes, and reads what the
  // peer still sends until it closes, all within the drain's bounds.
  void CloseGracefully();
  // The same for a session over datagrams: what the end still holds goes to the link, which sends
  // it and says goodbye; then the link goes.
  void FinishLink(bool graceful);
  // From OnExit: writes "Server "/"Client " + kind and "Goodbye....\n", tells the host that the
  // cable ended, and forgets the host.
  void EndThread(const wxString& kind);

  void SetCableState(CableState state);
  void SetProgress(CableProgress progress);

  const bool m_serverMode;
  CableHost* m_host = nullptr;
  std::unique_ptr<CableTransport> m_transport;
  // The stop request: none yet, graceful or not. Set once, by the Disconnect that acts.
  std::atomic<int> m_request{kNoRequest};
  std::atomic<int> m_progress{static_cast<int>(CableProgress::Starting)};
  CableMeter m_meter;
  // How long one poll waits, in milliseconds, while the cable has something due by the clock or
  // sends: bounds how late a stop request is seen should the wake signal be missing (no descriptor
  // for it), and how late TestDestroy is looked at. An idle cable with a wake signal waits longer.
  int m_pollTimeout = 500;
  bool m_pollErrorReported = false;
  // The connection has gone and the cable reconnects.
  bool m_connectionLost = false;
  CableRetry m_retry;
  MidiRetryLines m_retryLines;
  // The lines of the set-up try under way, and whether they are held rather than written.
  std::vector<wxString> m_tryLines;
  bool m_collectingTry = false;
  bool m_holdingTry = false;
  std::chrono::steady_clock::time_point m_connectedAt;
};

#include "engine/MidiThreadForward.h"
#include "engine/MidiThreadReceive.h"
