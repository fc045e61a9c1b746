// MidiThread.h
// The cable thread: connection set-up as client or server, the poll loop, teardown and the exit event.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include <wx/string.h>
#include <wx/thread.h>

#include "engine/MidiPageLink.h"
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

// The forwarding end: reads a MIDI input port and writes each message to the connection, from the
// MIDI layer's callback, as the bytes of the MIDI byte stream.
class MidiThreadForward : public MidiThread {
public:
  explicit MidiThreadForward(bool serverMode);

  // The MIDI layer's delivery thread, one call at a time, only while the input port is open.
  // Sends a short message, or a returned system-exclusive buffer whole, on the connection; a send
  // waits a few milliseconds at most for room, and a message the connection cannot take by then
  // is lost. Re-queues a filled buffer unless a stop is under way; a buffer failure posts the
  // service's text and raises the stop request. Never resets, stops or closes the port.
  // A unit the connection takes only in part is finished before the next one is sent.
  void ThreadMidiInProc(HMIDIIN handle, UINT message, DWORD_PTR instance, DWORD_PTR param1,
                        DWORD_PTR param2);

protected:
  ExitCode Entry() override;
  void OnExit() override;
  bool OnReadable() override;
  void ReleaseMidiPort() override;
  int DrainChunkSize() const override { return 255; }

private:
  void SendUnit(const unsigned char* data, size_t length);
  size_t SendSome(SOCKET s, const unsigned char* data, size_t length,
                  std::chrono::steady_clock::time_point deadline);

  static constexpr DWORD kSysexBufferSize = 1024;
  HMIDIIN m_midiInHandle = nullptr;   // under m_portLock
  MIDIHDR m_sysexHeaders[2] = {};
  char m_sysexBuffers[2][kSysexBufferSize] = {};
  // The callback's own: the end of a unit that the connection took only in part. It goes out
  // before anything else, so that the peer never reads half a message.
  unsigned char m_unsent[kSysexBufferSize] = {};
  size_t m_unsentLength = 0;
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
  int DrainChunkSize() const override { return 256; }

private:
  // The connection as the decoder's byte source: bytes come out of a read-ahead buffer, and a
  // wait for more ends at once when a stop is requested.
  class SocketSource : public MidiByteSource {
  public:
    explicit SocketSource(MidiThreadReceive& thread) : m_thread(thread) {}
    int ReadByte(unsigned char& byte) override;
    bool HasBuffered() const { return m_next < m_end; }

  private:
    MidiThreadReceive& m_thread;
    unsigned char m_buffer[4096];
    size_t m_next = 0;
    size_t m_end = 0;
  };

  void PlayShort(uint32_t packed);
  void PlaySysex(std::vector<unsigned char>& bytes);
  void PostSysexLine(const std::vector<unsigned char>& bytes);

  HMIDIOUT m_midiOutHandle = nullptr;   // under m_portLock
  MIDIHDR m_header = {};
  SocketSource m_source{*this};
  std::unique_ptr<MidiStreamReader> m_reader;
};
