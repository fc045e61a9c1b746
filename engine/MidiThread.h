// MidiThread.h
// The cable thread: connection set-up as client or server, the poll loop, teardown and the exit event.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <wx/string.h>
#include <wx/thread.h>

#include "engine/MidiPageLink.h"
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

  // GUI thread, before Run(). Copies the page's cable title, remote host, port number and MIDI
  // port indices while holding the page's parameter lock.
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

  // Set by the page before Run().
  MidiPageLink* m_page = nullptr;
  bool m_sysexEnabled = true;
  // Tests only, set before Run(): called on the cable thread as each stage of set-up is reached,
  // so that a test can disconnect at that very stage.
  std::function<void(SetUpStage)> m_stageHook;

protected:
  // Cable thread. Opens the connection as a client or, in server mode, through SetUpListener.
  // 0 on success; -1 after posting why not, with no socket left open.
  int SetUpConnection();
  // Cable thread. Listens on the port and accepts one peer; ends early, without a message, when
  // Disconnect is called meanwhile. 0 on success, -1 on failure as above.
  int SetUpListener();

  // Cable thread, after set-up: the poll loop. Returns when the end is not ready, when a stop is
  // requested (after posting the shutdown line and, unless a Disconnect is under way, asking for
  // a graceful one), when the thread is asked to terminate, or when OnReadable says so.
  void RunPollLoop(bool ready);
  // Cable thread: the connection is readable. Return false to end the loop at once.
  virtual bool OnReadable() = 0;
  // Cable thread: whether the loop should also wait for room in the connection, and the room.
  virtual bool WantsToSend() { return false; }
  virtual void OnWritable() {}
  // Cable thread: the poll failed and its error was posted (only the first time).
  virtual void OnPollError() {}
  // Any thread. Units of MIDI dropped for want of room; only the forwarding end drops any.
  virtual uint64_t DroppedUnits() const { return 0; }
  // Cable thread, first step of teardown: release the MIDI port if it is open. After it returns,
  // no MIDI callback of this end runs. A receiving end that tracks held notes releases them here,
  // before its port closes.
  virtual void ReleaseMidiPort() = 0;
  // Bytes read at most per read of the graceful drain.
  virtual int DrainChunkSize() const = 0;

  // Cable thread, last step of Entry: records a stop without the drain if nothing else did,
  // releases the port, drains when a graceful stop was asked for, closes every socket.
  void TearDown();
  // Cable thread, from OnExit: posts "Server "/"Client " + kind and "Goodbye....\n", queues the
  // exit event to the page, and forgets the page and the host.
  void EndThread(const wxString& kind);

  // Cable thread: marks the waits of set-up as settled and calls the test hook, if any.
  void ReachStage(SetUpStage stage) {
    if (stage == SetUpStage::Accepting) m_settled = true;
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
  // How long one poll waits, in milliseconds: bounds how late a stop request is seen should the
  // wake signal be missing (no descriptor for it), and how late TestDestroy is looked at.
  int m_pollTimeout = 500;
  const bool m_serverMode;
  std::atomic<bool> m_stopRequested{false};
  std::atomic<bool> m_settled{false};

  // Raised by Disconnect, and by the forwarding end when it queues bytes: every wait of the
  // cable thread returns at once.
  WakeSignal m_wake;

private:
  enum : int { kNoRequest, kGraceful, kAbrupt };

  int FailClientSetUp(OwnedSocket& s, const wxString& dotted);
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
  // above); a unit that does not fit the queue is dropped whole. Re-queues a filled buffer unless
  // a stop is under way; a buffer failure posts the service's text and raises the stop request.
  // Never resets, stops or closes the port, and never waits on the peer.
  void ThreadMidiInProc(HMIDIIN handle, UINT message, DWORD_PTR instance, DWORD_PTR param1,
                        DWORD_PTR param2);

  // Any thread. Units dropped because the queue was full, and bytes queued now.
  uint64_t DroppedUnits() const override;
  size_t QueuedBytes() const;

protected:
  ExitCode Entry() override;
  void OnExit() override;
  bool OnReadable() override;
  bool WantsToSend() override;
  void OnWritable() override;
  void ReleaseMidiPort() override;
  // The drain only throws bytes away, and the receiving end never sends, so any size works; 255
  // (and the receiving end's 256) are the sizes the two ends have always read with.
  int DrainChunkSize() const override { return 255; }

private:
  // True when the unit went out or was queued, false when it was dropped or there is no connection.
  bool SendUnit(const unsigned char* data, size_t length);
  // Under m_sendLock: sends from the queue while the connection takes it.
  void SendQueued(SOCKET s);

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
  // See the forwarding end's: any size works, this is the one this end has always read with.
  int DrainChunkSize() const override { return 256; }

private:
  void Play(MidiStreamItem& item);
  void PlaySysex(std::vector<unsigned char>& bytes);
  void PostSysexLine(const std::vector<unsigned char>& bytes);

  HMIDIOUT m_midiOutHandle = nullptr;   // the cable thread's
  MIDIHDR m_header = {};
  std::unique_ptr<MidiStreamReader> m_reader;   // made in Entry, once m_sysexEnabled is set
  std::vector<MidiStreamItem> m_decoded;   // kept between reads so that its room is reused
  // One read takes what has arrived, up to this much: over a thousand notes, far more than arrive
  // between two reads at any playing speed, and a long system-exclusive message in few reads.
  unsigned char m_readBuffer[4096];
};
