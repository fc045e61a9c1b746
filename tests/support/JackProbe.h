// JackProbe.h
// Test support: MIDI ports of the test's own on the running JACK server, to play bytes into the
// program's MIDI inputs and collect what it plays on its outputs, and a count of JACK's xruns.
//
// Every probe port sits on a JACK client of its own whose name is unique in the process and does
// not look like one of the program's clients, so the program lists it like any other port. Make
// the ports before the program's port catalogue is read. Nothing here throws; Ok() tells whether
// a port or client could be made (no JACK server: false).
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class MidiRing;
typedef struct _jack_client jack_client_t;
typedef struct _jack_port jack_port_t;

namespace probe {

using Bytes = std::vector<uint8_t>;
using Millis = std::chrono::milliseconds;

// A JACK MIDI output port of the test, which the program lists as a MIDI input port.
class Source {
public:
  // Makes the port "<client>:<portName>".
  explicit Source(const std::string& portName);
  ~Source();
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  bool Ok() const;
  // The whole JACK name, as the program lists it.
  const std::string& FullName() const { return m_fullName; }
  // Any thread, one at a time. Plays one MIDI message (one JACK event), in call order: what does
  // not fit one cycle's buffer goes in the next ones, and a full queue waits.
  void Play(const Bytes& message) { PlayAt(message, 0); }
  // The same at frame `offset` of the cycle that plays it (its last frame when the cycle is
  // shorter; never before a message played earlier in the same cycle).
  void PlayAt(const Bytes& message, uint32_t offset);
  // Any thread: the JACK frame time at which each message played so far was written, in order.
  std::vector<uint32_t> WrittenFrames() const;
  // Waits until at least `count` ports are connected to this one, or the deadline passes.
  bool WaitConnected(Millis deadline, int count = 1) const;
  // Waits until no port is connected to this one any more, or the deadline passes.
  bool WaitUnconnected(Millis deadline) const;

  // Any thread. Removes the port (and its client) from the server at once, as a device that is
  // unplugged; Play does nothing from then on.
  void Remove();

private:
  static int OnProcess(uint32_t frames, void* source);
  jack_client_t* m_client = nullptr;
  jack_port_t* m_port = nullptr;
  std::unique_ptr<MidiRing> m_ring;   // each message behind its frame offset (4 bytes)
  std::string m_fullName;
  mutable std::mutex m_lock;
  std::vector<uint32_t> m_written;
};

// A JACK MIDI input port of the test, which the program lists as a MIDI output port. It keeps
// every message that arrives, in arrival order.
class Sink {
public:
  explicit Sink(const std::string& portName);
  ~Sink();
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  bool Ok() const;
  const std::string& FullName() const { return m_fullName; }
  // Waits until at least `count` messages have arrived, or the deadline passes; returns every
  // message received so far either way.
  std::vector<Bytes> WaitForMessages(size_t count, Millis deadline) const;
  // Every message received so far.
  std::vector<Bytes> Messages() const { return WaitForMessages(0, Millis(0)); }
  // The JACK frame time at which each message received so far arrived (its cycle's first frame
  // plus its offset in the cycle), in the order of Messages().
  std::vector<uint32_t> ArrivalFrames() const;
  // The length of a JACK cycle in frames, and the frames in a second.
  uint32_t CycleFrames() const;
  uint32_t SampleRate() const;
  // How far JACK's frame clock is into the current cycle now, in frames.
  uint32_t FramesIntoCycle() const;
  void Clear();
  bool WaitConnected(Millis deadline, int count = 1) const;

  void Remove();

private:
  static int OnProcess(uint32_t frames, void* sink);
  jack_client_t* m_client = nullptr;
  jack_port_t* m_port = nullptr;
  std::string m_fullName;
  mutable std::mutex m_lock;
  mutable std::condition_variable m_arrived;
  std::vector<Bytes> m_messages;
  std::vector<uint32_t> m_arrivals;
  mutable size_t m_wanted = 0;   // the count a waiter waits for
};

// Counts the xruns (missed cycles) the JACK server reports. A missed cycle drops MIDI events, so a
// test that checks exact delivery repeats a run during which the count went up.
class XrunCounter {
public:
  XrunCounter();
  ~XrunCounter();
  XrunCounter(const XrunCounter&) = delete;
  XrunCounter& operator=(const XrunCounter&) = delete;

  bool Ok() const { return m_client != nullptr; }
  uint64_t Count() const { return m_xruns.load(); }
  // Returns once two more JACK cycles have run (or after a second), so that an xrun of a run just
  // finished has been reported.
  void Settle() const;

private:
  static int OnXrun(void* counter);
  static int OnProcess(uint32_t frames, void* counter);
  jack_client_t* m_client = nullptr;
  std::atomic<uint64_t> m_xruns{0};
  std::atomic<uint64_t> m_cycles{0};
};

// What a run delivered, as judged by CheckDelivery.
enum class Delivery {
  Complete,  // every message, in order
  Missing,   // some messages left out, and nothing else wrong
};

// Compares the messages that arrived with those sent. Complete when they are equal; Missing when
// what arrived is what was sent with some messages left out (order kept, none twice, no byte
// changed), which is all that a missed JACK cycle can do. Anything else is a fault of ours: it
// fails the test here, saying what is wrong, and counts as Complete so that no run repeats it.
Delivery CheckDelivery(const std::vector<Bytes>& got, const std::vector<Bytes>& sent);
// The same over a byte stream that carries the messages back to back.
Delivery CheckDelivery(const std::string& got, const std::vector<Bytes>& sent);

// Runs `run`, then asks `judge` what it delivered, at most `tries` times. A missed JACK cycle
// drops MIDI events and nothing else, so a run is repeated only when messages are missing and JACK
// reported an xrun during it. Whatever a missed cycle cannot explain (a hang, a Disconnect that
// does not return, a reordering, a duplicate, a wrong byte) is never repeated: `run` checks those
// inside itself with EXPECT and ASSERT, and `judge` with CheckDelivery. True when a run delivered
// everything; false (with a failure that says why) when messages went missing while JACK kept
// every cycle, when every run missed some, or when the test has failed.
bool RunUntilDelivered(XrunCounter& xruns, int tries, const std::function<void()>& run,
                       const std::function<Delivery()>& judge);

// Sends `marker` (through `send`: a probe port's Play, a peer's socket) every `every` until that very
// message has arrived at `sink`, or the deadline passes; true when it arrived. A marker that crosses
// shows that the whole way stands; any other message proves nothing (a stray one from earlier, a
// changed byte), so only the marker itself counts. What else arrives is left in the sink.
bool MarkerCrosses(const std::function<void()>& send, const Sink& sink, const Bytes& marker, Millis deadline,
                   Millis every = Millis(50));

// The whole names of the JACK ports that match the regular expression `pattern`, in JACK's order.
std::vector<std::string> PortNames(const std::string& pattern);

// The JACK id of the port of that whole name (0 when there is none): a port closed and made again
// under the same name gets another id.
uint64_t PortId(const std::string& name);
// The whole names of the ports connected to the port of that whole name, in JACK's order.
std::vector<std::string> Connections(const std::string& name);

// Plain bytes written as hex, for messages of failed checks: "F0 7E 7F F7".
std::string Hex(const Bytes& bytes);

}  // namespace probe
