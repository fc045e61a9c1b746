// MidiThread.h
// The cable thread: connection set-up as client or server, the poll loop, teardown and the exit event.
#pragma once
#include <atomic>
#include <condition_variable>
#include <mutex>

#include <wx/string.h>
#include <wx/thread.h>

#include "engine/MidiPageLink.h"
#include "platform/Socket.h"

// One connected cable runs one MidiThread; only its two ends (MidiThreadForward,
// MidiThreadReceive) are made. The thread is joinable: the page that runs it calls Disconnect(true)
// to stop it, and on the thread's exit event calls Wait() and deletes it, so the object stays valid
// for every Disconnect that arrives until then.
//
// The page's calling order, on the GUI thread: construct, Create(), set m_page,
// SetConnectionParameters(), set m_sysexEnabled, Run(); later Disconnect(true) any number of
// times; on EVT_SIGNALTHREADEXIT, Wait() and delete.
//
// Descriptors: the cable thread owns every socket and closes each one exactly once, as it ends.
// Another thread's Disconnect only raises the stop flags, wakes the cable thread, releases the
// MIDI port and half-closes and drains the connection; the cable thread waits for that
// Disconnect to return before it closes the connection and posts its exit event.
class MidiThread : public wxThread {
public:
  explicit MidiThread(bool serverMode);
  ~MidiThread() override;

  // GUI thread, before Run(). Copies the page's remote host, port number and MIDI port indices
  // while holding the page's parameter lock.
  void SetConnectionParameters();

  // Any thread. Hands one line to the page at once (nothing when m_page is not set).
  void PostSystemMessage(wxString text);

  // Cable thread. Opens the connection as a client or, in server mode, through SetUpListener.
  // 0 on success; -1 after posting why not, with no socket left open.
  int SetUpConnection();
  // Cable thread. Listens on the port and accepts one peer; ends early, without a message, when
  // Disconnect is called meanwhile. 0 on success, -1 on failure as above.
  int SetUpListener();

  // Any thread, any number of times until the page has handled the exit event; only the first
  // call acts, later ones return at once. Stops the cable: raises the stop request, wakes the
  // cable thread, releases the MIDI port, and when graceful half-closes the connection and reads
  // what the peer still sends (at most 1000 reads and about two seconds).
  virtual void Disconnect(bool graceful);

  // Set by the page before Run().
  MidiPageLink* m_page = nullptr;
  bool m_sysexEnabled = true;

protected:
  // Cable thread, at the end of Entry: the poll loop. Returns when the end is not ready, when a
  // stop is requested (after posting the shutdown line and, unless a Disconnect is under way,
  // disconnecting gracefully), when the thread is asked to terminate, or when OnReadable says so.
  void RunPollLoop(bool ready);
  // Cable thread: the connection is readable. Return false to end the loop at once.
  virtual bool OnReadable() = 0;
  // Cable thread: the poll failed and its error was posted (only the first time).
  virtual void OnPollError() {}
  // Any thread, from the Disconnect that acts, before the connection is touched: release the
  // MIDI port if it is open. m_portLock guards the port handle.
  virtual void ReleaseMidiPort() = 0;
  // Bytes read at most per read of the graceful drain.
  virtual int DrainChunkSize() const = 0;

  // Cable thread, last step of Entry: disconnects without the drain if nothing else did, waits
  // until the Disconnect that acted has returned, and closes the connection.
  void FinishCable();
  // Cable thread, from OnExit: posts "Server "/"Client " + kind and "Goodbye....\n", queues the
  // exit event to the page, and forgets the page and the host.
  void EndThread(const wxString& kind);

  std::atomic<SOCKET> m_socket{INVALID_SOCKET};   // the connection, once it is up
  SOCKET m_listenSocket = INVALID_SOCKET;         // server: only while waiting for the peer
  sockaddr_in m_address{};                        // connected to (client) or bound (server)
  int m_midiOut = 0;
  int m_midiIn = 0;
  wxString m_host = "localhost";
  int m_port = 13949;
  int m_noDelay = 1;
  // How long one poll waits for data, in milliseconds: bounds how late a stop request is seen
  // should the wake signal be missing.
  int m_pollTimeout = 500;
  const bool m_serverMode;
  std::atomic<bool> m_listening{false};
  std::atomic<bool> m_disconnecting{false};
  std::atomic<bool> m_stopRequested{false};

  // Raised by Disconnect: every wait of the cable thread returns at once.
  WakeSignal m_wake;
  // Guards the end's MIDI port handle: the cable thread opens and uses the port under it, and
  // ReleaseMidiPort takes the handle out under it, so a port is never used after it was closed
  // and a port opened just as a Disconnect arrives is still released.
  std::mutex m_portLock;

private:
  int FailClientSetUp(SOCKET s, const wxString& dotted);
  void DrainConnection(SOCKET s);

  int m_pollError = 0;
  bool m_pollErrorReported = false;

  // Set when the Disconnect that acted has returned.
  std::mutex m_disconnectLock;
  std::condition_variable m_disconnectEnded;
  bool m_disconnectDone = false;
};
