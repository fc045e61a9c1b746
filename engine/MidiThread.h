// MidiThread.h
// The cable thread: connection set-up as client or server, the poll loop, teardown and the exit event.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <wx/string.h>
#include <wx/thread.h>

#include "engine/MidiHeldNotes.h"
#include "engine/MidiPageLink.h"
#include "engine/MidiPeerFilter.h"
#include "engine/MidiPlayerState.h"
#include "engine/MidiSendQueue.h"
#include "engine/MidiStream.h"
#include "platform/MidiServices.h"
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
// One owner: the cable thread alone opens and releases its MIDI port, reads, half-closes, drains
// and closes its sockets, writes its lines and posts the exit event. Its life has three steps
// that stay apart, so that each can be changed alone: set-up (SetUpConnection, then the end opens
// its port), run (RunPollLoop) and teardown (TearDown, then EndThread from OnExit). Any other
// thread only records a stop request and wakes it.
class MidiThread : public wxThread {
public:
  // The steps of set-up, in the order they are reached; each may meet a Disconnect.
  enum class SetUpStage {
    Resolving,     // client: before the host name is looked up
    Connecting,    // client: the connect is under way
    Listening,     // server: before the port is bound
    Accepting,     // server: listening, before the wait for a peer
    OpeningPort,   // the connection is up, before the MIDI port is opened
  };

  // The waits of a cable that reconnects, between one try and the next. The first wait follows
  // the first failure; each further failure doubles it, up to the longest; a connection that
  // stayed up at least `lasted` makes the wait after its loss the first one again.
  struct RetryTiming {
    std::chrono::milliseconds first{500};
    std::chrono::milliseconds longest{5000};
    // As long as the longest wait: a peer that takes the connection and drops it at once (a
    // server cable already busy with another peer, a program that starts and fails) is then
    // tried at most once per longest wait, while a connection that really carried the cable for
    // a while comes back at the first wait when it breaks.
    std::chrono::milliseconds lasted{5000};
  };

  // What the cable is doing, as its page shows it. The cable thread sets it at each step.
  enum class CableState : int {
    Idle,                 // not started yet, or ended
    Resolving,            // client: looking the host name up
    Connecting,           // client: the connect is under way
    Listening,            // server: waiting for a peer
    Connected,            // the connection is up (see CableFigures for the peer and since when)
    WaitingToReconnect,   // the connection was lost; a new attempt is due
  };

  // A snapshot of the cable's live figures, read by the page from any thread. An end moves MIDI
  // one way only: a forwarding end counts what it took from its MIDI input for the connection, a
  // receiving end what it played from the connection on its MIDI output.
  struct CableFigures {
    CableState state = CableState::Idle;
    bool forwarding = false;
    uint32_t peerAddress = 0;     // connected: the peer's IPv4 address, host order
    int peerPort = 0;             // and port
    int64_t connectedSinceMs = 0; // connected: since when, ms since the epoch; 0 never connected
    uint64_t messages = 0;        // forwarded or received, whole messages
    uint64_t bytes = 0;           // their bytes
    uint64_t dropped = 0;         // forwarding end: units its send queue had no room for
    int64_t lastMessageMs = 0;    // the last message, ms since the epoch; 0 none yet
  };

  explicit MidiThread(bool serverMode);
  ~MidiThread() override;

  // Any thread, as long as the object lives. The figures as they are now.
  CableFigures Figures() const;
  // Any thread. Clears the activity flag, so that the next message or state change posts one
  // activity event to the page again (see MidiPageLink::NotifyActivity).
  void ClearActivity() { m_activity.store(false); }

  // GUI thread, before Run(). Copies the page's cable title, remote host, port number, MIDI port
  // indices, listening address, allowed peers and whether the cable reconnects, while holding the
  // page's parameter lock.
  void SetConnectionParameters();

  // Any thread. Hands one line to the page at once (nothing when m_page is not set).
  void PostSystemMessage(wxString text);

  // Any thread, any number of times until the page has handled the exit event; only the first
  // call acts, later ones return at once. Records the stop request (graceful: half-close the
  // connection and read what the peer still sends, at most 1000 reads and about two seconds, once
  // the MIDI port is released), wakes the cable thread and returns at once. Never waits on the
  // peer nor on the cable thread.
  void Disconnect(bool graceful);

  // Any thread. True once set-up has written what it writes at once: the listener waits for its
  // peer, or set-up is over (the cable runs, or it failed and is ending).
  bool HasSettled() const { return m_settled.load(); }
  // Any thread. True once the connection is up and the MIDI port is being opened, or once settled:
  // what is left of set-up then no longer decides anything between this cable and others (the
  // addresses and ports are taken), so other cables may start meanwhile.
  bool IsPastSocketSetUp() const { return m_openingPort.load() || m_settled.load(); }

  // Set by the page before Run().
  MidiPageLink* m_page = nullptr;
  bool m_sysexEnabled = true;
  // Tests only, set before Run(): called on the cable thread as each stage of set-up is reached,
  // so that a test can disconnect at that very stage.
  std::function<void(SetUpStage)> m_stageHook;
  // Set before Run(); tests shorten the waits.
  RetryTiming m_retryTiming;

protected:
  // Cable thread. Opens the connection as a client or, in server mode, through SetUpListener.
  // 0 on success; -1 after posting why not, with no socket left open.
  int SetUpConnection();
  // Cable thread. Listens on the port (on the bind address only, when one is set) and accepts one
  // allowed peer; ends early, without a message, when Disconnect is called meanwhile. 0 on
  // success, -1 on failure as above.
  int SetUpListener();

  // Cable thread, after set-up: the poll loop. Returns when the end is not ready, when a stop is
  // requested (after posting the shutdown line and, unless a Disconnect is under way, asking for
  // a graceful one), when the thread is asked to terminate, when OnReadable says so, or, for a
  // cable that reconnects, when the connection is lost (ConnectionLost).
  void RunPollLoop(bool ready);
  // Cable thread: the connection is readable. Return false to end the loop at once.
  virtual bool OnReadable() = 0;
  // Cable thread: whether the loop should also wait for room in the connection, and the room.
  virtual bool WantsToSend() { return false; }
  virtual void OnWritable() {}
  // Cable thread: the poll failed and its error was posted (only the first time).
  virtual void OnPollError() {}
  // Cable thread: a cable that reconnects is connected again, with its MIDI port still open.
  // The end takes the new connection up and writes its connected line.
  virtual void OnReconnected() {}
  // Cable thread, once each pass of the poll loop. Returns whether it has something left to do
  // once time has passed (a report of drops held back by its once-a-second limit): the next pass
  // then comes within m_pollTimeout, as it does while there is something to send. An idle cable
  // without either waits far longer in its poll.
  virtual bool OnPollPass() { return false; }
  // Any thread. Units of MIDI dropped for want of room; only the forwarding end drops any.
  virtual uint64_t DroppedUnits() const { return 0; }
  // Cable thread, first step of teardown: release the MIDI port if it is open. After it returns,
  // no MIDI callback of this end runs. The receiving end lets go of its held notes here, before
  // its port closes.
  virtual void ReleaseMidiPort() = 0;
  // Cable thread, whenever the end stops playing what the connection brings while its port stays
  // usable (before the port closes, and at each loss of a connection): plays a release of every
  // note and pedal the port still holds from this cable and says how many on the page. Nothing
  // at all when nothing is held. The receiving end overrides it.
  virtual void ReleaseHeldNotes() {}
  // Cable thread, once a connection is gone for good (closed, or lost), and at each loss of the
  // connection of a cable that reconnects, right after ReleaseHeldNotes: forgets what the end kept
  // for that connection alone, so that nothing of it reaches the next peer. The forwarding end
  // overrides it.
  virtual void OnConnectionGone() {}
  // Bytes read at most per read of the graceful drain.
  virtual int DrainChunkSize() const = 0;

  // Cable thread. SetUpConnection, tried again after a wait for as long as a client cable that
  // reconnects fails and nobody stops it. 0 once connected; -1 as SetUpConnection.
  int SetUpConnectionRetrying();
  // Cable thread, after the poll loop: when it ended on a lost connection of a cable that
  // reconnects, lets go of the connection (held notes, what was held for the peer), waits if a
  // client, sets up again and returns true once connected, for the loop to run again. False when
  // the cable ends: the loop ended otherwise, or a stop came meanwhile (its shutdown line is
  // written then), or a server could not listen again.
  bool Reconnect();
  // Cable thread: the connection has gone (the peer closed, or a read or the poll failed). A
  // cable that reconnects marks it lost, so that the loop returns and Reconnect takes over, and
  // returns true; any other records a stop without the drain, as a lost connection always has,
  // and returns false.
  bool ConnectionLost();

  // Cable thread, last step of Entry: records a stop without the drain if nothing else did,
  // releases the port, drains when a graceful stop was asked for, closes every socket.
  void TearDown();
  // Cable thread, from OnExit: posts "Server "/"Client " + kind and "Goodbye....\n", queues the
  // exit event to the page, and forgets the page and the host.
  void EndThread(const wxString& kind);

  // Cable thread: marks the waits of set-up as settled and calls the test hook, if any.
  void ReachStage(SetUpStage stage) {
    if (stage == SetUpStage::Accepting) m_settled = true;
    if (stage == SetUpStage::OpeningPort) m_openingPort = true;
    if (m_stageHook) m_stageHook(stage);
  }
  // Any thread: a stop has been recorded.
  bool IsDisconnecting() const { return m_request.load() != kNoRequest; }

  // Cable thread. Records the state it has reached and tells the page. Connected takes the peer.
  void SetCableState(CableState state);
  void SetConnectedTo(const sockaddr_in& peer);
  // The thread that moves the MIDI (the input's delivery thread or the cable thread). Counts one
  // whole message of `bytes` bytes (`bytes` alone for a piece of one that goes on) and tells the
  // page when the activity flag was clear: one event per page refresh at most, none when idle.
  void CountTraffic(uint64_t messages, uint64_t bytes);
  // Any thread: raises the activity flag; only the call that raises it posts to the page.
  void RaiseActivity();

  OwnedSocket m_connection;   // the connection, once it is up
  OwnedSocket m_listener;     // server: only while waiting for the peer
  sockaddr_in m_address{};    // connected to (client) or bound (server)
  int m_midiOut = 0;
  int m_midiIn = 0;
  wxString m_host = "localhost";
  wxString m_title;           // the cable's title on its page, such as "Cable 3"
  int m_port = 13949;
  int m_noDelay = 1;
  // From the program-wide setting: a client keeps trying and a server listens again when the
  // connection goes, with the MIDI port kept open meanwhile.
  bool m_reconnect = false;
  // How long one poll waits, in milliseconds, while the cable has something due by the clock or
  // sends: bounds how late a stop request is seen should the wake signal be missing (no descriptor
  // for it), and how late TestDestroy is looked at. An idle cable with a wake signal waits longer.
  int m_pollTimeout = 500;
  const bool m_serverMode;
  std::atomic<bool> m_stopRequested{false};
  std::atomic<bool> m_settled{false};
  std::atomic<bool> m_openingPort{false};

  // Raised by Disconnect, and by the forwarding end when it queues bytes: every wait of the
  // cable thread returns at once.
  WakeSignal m_wake;

private:
  enum : int { kNoRequest, kGraceful, kAbrupt };
  enum class AcceptResult { Accepted, Waiting, Failed };

  // Cable thread, the listener readable: accepts one peer into `s` when the peer filter lets it
  // in; a peer it keeps out is closed at once and counted as refused, and the listener waits on.
  AcceptResult AcceptAllowedPeer(SOCKET listener, OwnedSocket& s, sockaddr_in& peer);
  // Cable thread: writes "Refused connection from ADDRESS" for a refused peer, at most one such
  // line a second; refusals within the second are counted and written, with their count, by the
  // next flush that finds the second over, or by a forced one.
  void NoteRefusal(const in_addr& address);
  void FlushRefusals(bool force);

  int FailClientSetUp(OwnedSocket& s, const wxString& dotted);
  // Cable thread. Posts `line` with the coming wait in seconds filled in for its "%s", then waits
  // that long, or less when a stop is asked for; doubles the next wait. False when stopped.
  bool WaitToRetry(const wxString& line);
  // Cable thread: sends what the end still holds while the connection takes it, half-closes, and
  // reads what the peer still sends until it closes, all within the drain's bounds.
  void CloseGracefully();

  // The stop request: none yet, graceful or not. Set once, by the Disconnect that acts.
  std::atomic<int> m_request{kNoRequest};

  // The live figures: written by the thread that moves the MIDI or by the cable thread, read by
  // the page at its own pace. Relaxed counts: the page only needs each value eventually.
  std::atomic<int> m_state{static_cast<int>(CableState::Idle)};
  std::atomic<uint64_t> m_peer{0};   // address << 16 | port
  std::atomic<int64_t> m_connectedSinceMs{0};
  std::atomic<uint64_t> m_messages{0};
  std::atomic<uint64_t> m_bytes{0};
  std::atomic<int64_t> m_lastMessageMs{0};
  // Raised by traffic and state changes, cleared by the page's refresh.
  std::atomic<bool> m_activity{false};
  int m_pollError = 0;
  bool m_pollErrorReported = false;

  // Server: the listening address as the page gave it, and the peers let in (a copy per cable).
  wxString m_bindAddress;
  MidiPeerFilter m_peerFilter;
  // Refusal lines: when the last one was written, and the refusals not written yet.
  std::chrono::steady_clock::time_point m_lastRefusalLine{};
  bool m_refusalLineWritten = false;
  int m_refusalsPending = 0;
  wxString m_firstPendingRefusal;
  // Cable thread only. The connection has gone and the cable reconnects.
  bool m_connectionLost = false;
  // Cable thread only. The wait before the next try (zero: the first), and when the connection
  // came up.
  std::chrono::milliseconds m_nextWait{0};
  std::chrono::steady_clock::time_point m_connectedAt;
};

// The forwarding end: reads a MIDI input port and writes each message to the connection as the
// bytes of the MIDI byte stream. The MIDI callback never waits on the connection: a message goes
// straight out when nothing is queued and the connection takes it whole at once; anything else
// goes into a bounded queue that the cable thread sends from as the connection has room.
class MidiThreadForward : public MidiThread {
public:
  explicit MidiThreadForward(bool serverMode);

  // The MIDI layer's delivery thread, one call at a time, only while the input port is open.
  // Hands a short message, or a returned system-exclusive buffer whole, to the connection (see
  // above); a unit that does not fit the queue is dropped whole, except the release of a note or
  // pedal that went out, which is owed and goes out first once there is room. Re-queues a filled
  // buffer unless a stop is under way; a buffer failure posts the service's text and raises the
  // stop request.
  // Never resets, stops or closes the port, and never waits on the peer.
  void ThreadMidiInProc(HMIDIIN handle, UINT message, DWORD_PTR instance, DWORD_PTR param1,
                        DWORD_PTR param2);

  // Any thread. Units dropped because the queue was full (releases kept back to go out later are
  // not dropped), and bytes queued now.
  uint64_t DroppedUnits() const override;
  size_t QueuedBytes() const;

protected:
  ExitCode Entry() override;
  void OnExit() override;
  bool OnReadable() override;
  bool WantsToSend() override;
  void OnWritable() override;
  bool OnPollPass() override;
  void ReleaseMidiPort() override;
  void OnConnectionGone() override;
  void OnReconnected() override;
  // The drain only throws bytes away, and the receiving end never sends, so any size works; 255
  // (and the receiving end's 256) are the sizes the two ends have always read with.
  int DrainChunkSize() const override { return 255; }

private:
  // The delivery thread: one short message, or one system-exclusive buffer, as described above.
  // SendShort returns the bytes that went out or were queued (0: dropped, owed or no
  // connection), SendSysex whether the buffer did.
  size_t SendShort(uint32_t packed);
  bool SendSysex(const unsigned char* data, size_t length);
  // Under m_sendLock: sends the unit at once or queues it, when the queue has room for it. True
  // when the unit was taken (or the connection has failed and takes nothing more); false, with
  // nothing changed, when it does not fit. `*queued` is set when the queue filled from empty.
  bool SendOrQueue(const unsigned char* data, size_t length, bool* queued);
  // Under m_sendLock: appends the owed releases to the queue as far as there is room, each whole;
  // those that do not fit stay owed. Returns how many went in.
  size_t PayOwed();
  // Under m_sendLock: sends from the queue while the connection takes it.
  void SendQueued(SOCKET s);
  // Cable thread. Says how many messages were dropped since it last did, when that was at least
  // a second ago (or at once when `now` is set). Returns whether drops are left unsaid.
  bool ReportDrops(bool now);
  // Cable thread. Forgets the connection's queue (with a unit begun on it), what went out on it
  // and the releases it is owed.
  void ResetForwardState();
  // Any thread. The error the last failed send on the connection met, or 0.
  int SendError() const;

  // Two buffers, so that one fills while the callback sends the other. 1 KiB is the size of the
  // pieces a long system-exclusive message has always travelled in; the receiving end gathers
  // them whole whatever their size.
  static constexpr DWORD kSysexBufferSize = 1024;
  HMIDIIN m_midiInHandle = nullptr;   // the cable thread's
  MIDIHDR m_sysexHeaders[2] = {};
  char m_sysexBuffers[2][kSysexBufferSize] = {};

  // Guards the queue and the socket the callback may send on: the callback and the cable thread
  // take it in turn, so units keep their order across the direct path and the queue, and a unit
  // begun is finished before the next one starts.
  mutable std::mutex m_sendLock;
  MidiSendQueue m_queue;
  SOCKET m_sendSocket = INVALID_SOCKET;   // the connection while the port is open, else invalid
  // Under m_sendLock: the error of the send that found the connection failed, or 0. The send takes
  // the error off the connection, so the cable thread's read would not see it.
  int m_sendError = 0;
  // The notes and pedals that went out on the connection (sent, or queued to be), and, once the
  // queue had no room, the releases of those that are still due. While any release is owed it
  // goes into the queue before anything newer, and only releases are taken meanwhile, so a note's
  // release never overtakes it and never goes missing.
  MidiHeldNotes m_sent;
  MidiHeldNotes m_owed;
  // Under m_sendLock: what the player has set up on each channel, kept across connections and
  // sent first on each new one of a cable that reconnects.
  MidiPlayerState m_playerState;
  uint64_t m_dropped = 0;              // units dropped since the cable started
  uint64_t m_droppedUnreported = 0;    // of those, not yet on the page
  // The cable thread's only: when it last reported drops.
  std::chrono::steady_clock::time_point m_lastDropReport{};
};

// The callback handed to midiInOpen; `instance` is the MidiThreadForward.
void ForwardMidiInProc(HMIDIIN handle, UINT message, DWORD_PTR instance, DWORD_PTR param1,
                       DWORD_PTR param2);

// The receiving end: reads the connection, decodes the MIDI byte stream and plays each message
// on a MIDI output port as soon as its last byte has arrived. Everything but a Disconnect from
// the page runs on the cable thread.
class MidiThreadReceive : public MidiThread {
public:
  explicit MidiThreadReceive(bool serverMode);

protected:
  ExitCode Entry() override;
  void OnExit() override;
  bool OnReadable() override;
  void OnPollError() override;
  void ReleaseMidiPort() override;
  void OnReconnected() override;
  void ReleaseHeldNotes() override;
  // See the forwarding end's: any size works, this is the one this end has always read with.
  int DrainChunkSize() const override { return 256; }

private:
  void Play(MidiStreamItem& item);
  void PlaySysex(std::vector<unsigned char>& bytes);
  void PostSysexLine(const std::vector<unsigned char>& bytes);

  HMIDIOUT m_midiOutHandle = nullptr;   // the cable thread's
  // What the short messages played on the port left held there: fed each one as it is played.
  MidiHeldNotes m_held;
  // And the bend and modulation they left off rest, put back with the release.
  MidiMovedControls m_moved;
  MIDIHDR m_header = {};
  std::unique_ptr<MidiStreamReader> m_reader;   // made in Entry, once m_sysexEnabled is set
  std::vector<MidiStreamItem> m_decoded;   // kept between reads so that its room is reused
  // One read takes what has arrived, up to this much: over a thousand notes, far more than arrive
  // between two reads at any playing speed, and a long system-exclusive message in few reads.
  unsigned char m_readBuffer[4096];
};
