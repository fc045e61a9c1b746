// MidiServices.cpp
// The MIDI services over RtMidi: the port catalogue, input through a delivery thread of our own,
// output of short and system-exclusive messages, error codes and their texts.
#include "platform/MidiServices.h"

#include <RtMidi.h>
#include <alsa/asoundlib.h>
#include <jack/jack.h>
#include <jack/midiport.h>
#include <pthread.h>
#include <semaphore.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <deque>
#include <iostream>
#include <memory>
#include <mutex>
#include <streambuf>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/MidiPortList.h"
#include "platform/MidiRing.h"
#include "platform/RtMidiJack.h"

// ---------------------------------------------------------------------------------------------
// declarations
// ---------------------------------------------------------------------------------------------
namespace {

using Clock = std::chrono::steady_clock;

// One port of the catalogue: the system it belongs to and the name it had at start-up. Ports of
// the same system with the same name are told apart by their order.
struct PortIdentity {
  RtMidi::Api api;
  std::string name;
  unsigned occurrence;
};

struct Catalogue {
  std::vector<PortIdentity> outputs;
  std::vector<PortIdentity> inputs;
};

// The catalogue, taken at the first call of any function of the layer.
std::shared_ptr<const Catalogue> GetCatalogue();

// The library's own words for the last failure on this thread, shown by the error-text calls.
struct FailureDetail {
  MMRESULT code = MMSYSERR_NOERROR;
  std::string text;
};
thread_local FailureDetail t_lastFailure;
MMRESULT Fail(MMRESULT code, const std::string& detail = std::string());

// Errors RtMidi reports on an object once it has an error callback (it then stops throwing).
struct RtMidiErrors {
  bool failed = false;
  std::string message;
  void Clear() {
    failed = false;
    message.clear();
  }
};
void RecordRtMidiError(RtMidiError::Type type, const std::string& text, void* errors);

// RtMidi prints to std::cerr from its constructors, before an error callback can be set.
class QuietStderr {
public:
  QuietStderr();
  ~QuietStderr();

private:
  class NullBuffer : public std::streambuf {
  protected:
    int overflow(int c) override { return traits_type::not_eof(c); }
  };
  std::unique_lock<std::mutex> m_lock;
  NullBuffer m_null;
  std::streambuf* m_saved;
};

// Silences ALSA's and JACK's messages on stderr, once per process.
void SilenceLibraries();
bool AlsaAnswers();
bool JackAnswers();

// Makes an RtMidi object of `api` for this program, or null; never throws.
template <class T>
std::unique_ptr<T> MakeRtMidi(RtMidi::Api api, RtMidiErrors* errors, std::string* why);

// The current names of a system's ports, as RtMidi lists them.
template <class T>
std::vector<std::string> ListPorts(T& midi);

// Keeps the output of one JACK port within what RtMidi's ring (16 KiB in RtMidi 5) and one JACK
// cycle's MIDI buffer can take: RtMidi's writer spins without end when the ring is full, and its
// JACK process callback drops every event that no longer fits the cycle's buffer. Data handed over
// is assumed pending for three cycles (written, taken by the next process call, which ends before
// the cycle after it begins, plus one for the read of the cycle start); when a message would not
// fit, the sender waits for JACK's cycles to move on, and gives up after a second without a cycle.
class JackPacer {
public:
  JackPacer() = default;
  ~JackPacer();
  JackPacer(const JackPacer&) = delete;
  JackPacer& operator=(const JackPacer&) = delete;

  bool Open();
  // Returns once JACK has begun `count` more cycles, or after a second without one. A connection
  // made before is in use from the cycle after it was made.
  void WaitForCycles(int count);
  // Returns once every message sent has been taken by JACK, or after a second without a cycle.
  void Drain();
  // The sending thread. 0 once a message of `size` bytes may be handed to RtMidi.
  MMRESULT WaitForRoom(size_t size, const std::atomic<bool>& abandon);
  void Sent(size_t size);

private:
  static size_t RingCost(size_t size) { return size + sizeof(int); }
  static size_t CycleCost(size_t size) { return size + 16; }
  void Forget(jack_nframes_t now);

  struct Batch {
    jack_nframes_t frame;
    size_t ringBytes;
    size_t cycleBytes;
  };
  static constexpr size_t kRingBytes = 16383;
  jack_client_t* m_client = nullptr;
  jack_nframes_t m_period = 0;
  size_t m_cycleBytes = 0;
  std::deque<Batch> m_batches;
  size_t m_ringPending = 0;
  size_t m_cyclePending = 0;
  bool m_stalled = false;
  jack_nframes_t m_stalledAt = 0;
};

}  // namespace

// An open input port. Three threads meet here: RtMidi's (JACK's process thread or RtMidi's ALSA
// reader), which only pushes into the ring and posts the semaphore; the delivery thread, which
// calls the program back; and the program's threads calling the functions of the layer.
struct MidiInPort {
  HMIDIIN handle = nullptr;
  MIDIINPROC callback = nullptr;
  DWORD_PTR instance = 0;
  std::unique_ptr<RtMidiIn> midi;
  RtMidiErrors errors;

  MidiRing ring{1 << 18};
  std::atomic<bool> accepting{false};   // read by RtMidi's thread: input started
  sem_t wake;
  std::thread delivery;
  std::atomic<std::thread::id> deliveryId{};
  std::atomic<bool> closing{false};

  std::mutex lock;                      // guards everything below
  std::condition_variable resetDone;
  std::deque<MIDIHDR*> queue;
  bool started = false;
  bool resetRequested = false;
  bool stopping = false;
  Clock::time_point startTime;

  void Deliver(const std::vector<uint8_t>& message);
  void Reset();
  void Run();
  DWORD Timestamp();
};

// An open output port. `lock` holds a send in progress, so that a close from another thread waits
// for it (a send waiting for room gives up once `closing` is set).
struct MidiOutPort {
  std::mutex lock;
  std::atomic<bool> closing{false};
  RtMidi::Api api = RtMidi::UNSPECIFIED;
  std::unique_ptr<RtMidiOut> midi;
  RtMidiErrors errors;
  JackPacer pacer;

  MMRESULT Send(const uint8_t* bytes, size_t size);
  void Release();
};

namespace {

// Open ports by handle. A handle is a number that is never given out twice, so a stale handle is
// refused instead of reaching a later port.
template <class Port, class Handle>
class Registry {
public:
  Handle Add(std::shared_ptr<Port> port) {
    std::lock_guard<std::mutex> guard(m_lock);
    const uintptr_t key = ++m_next;
    m_ports[key] = std::move(port);
    return reinterpret_cast<Handle>(key);
  }
  std::shared_ptr<Port> Find(Handle handle) {
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_ports.find(reinterpret_cast<uintptr_t>(handle));
    return it == m_ports.end() ? nullptr : it->second;
  }
  void Remove(Handle handle) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_ports.erase(reinterpret_cast<uintptr_t>(handle));
  }

private:
  std::mutex m_lock;
  uintptr_t m_next = 0;
  std::unordered_map<uintptr_t, std::shared_ptr<Port>> m_ports;
};

Registry<MidiInPort, HMIDIIN>& InPorts() {
  static Registry<MidiInPort, HMIDIIN> registry;
  return registry;
}
Registry<MidiOutPort, HMIDIOUT>& OutPorts() {
  static Registry<MidiOutPort, HMIDIOUT> registry;
  return registry;
}

std::mutex g_catalogueLock;
std::shared_ptr<const Catalogue> g_catalogue;

void OnRtMidiInput(double, std::vector<unsigned char>* message, void* port);
MMRESULT CheckHeader(const MIDIHDR* header, UINT size);
MMRESULT GetErrorText(MMRESULT error, char* text, UINT size);
size_t ShortMessageLength(uint8_t status);

}  // namespace

// ---------------------------------------------------------------------------------------------
// implementation
// ---------------------------------------------------------------------------------------------
const char kMidiClientName[] = "Wirrow";

std::string NewMidiClientName() {
  // JACK gives two clients that ask for the same name at the same moment the same unique name, and
  // both then listen on one socket path: one of the opens fails, or its client is told what was
  // meant for the other. Cables open their ports on their own threads, often at the same moment,
  // so no two clients ever ask for the same name: the process id and a count tell them apart.
  static std::atomic<unsigned> count{0};
  return std::string(kMidiClientName) + "-" + std::to_string(getpid()) + "-" + std::to_string(++count);
}

bool IsOwnMidiPort(const std::string& name) {
  const size_t length = std::strlen(kMidiClientName);
  if (name.compare(0, length, kMidiClientName) != 0) return false;
  size_t at = length;
  while (at < name.size() && name[at] == '-') {
    const size_t digits = ++at;
    while (at < name.size() && name[at] >= '0' && name[at] <= '9') ++at;
    if (at == digits) return false;
  }
  return at < name.size() && name[at] == ':';
}

unsigned MidiPortOccurrence(const std::vector<std::string>& names, size_t index) {
  return static_cast<unsigned>(std::count(names.begin(), names.begin() + index, names[index]));
}

int FindMidiPort(const std::vector<std::string>& names, const std::string& name, unsigned occurrence) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] != name) continue;
    if (occurrence == 0) return static_cast<int>(i);
    --occurrence;
  }
  return -1;
}

namespace {

MMRESULT Fail(MMRESULT code, const std::string& detail) {
  t_lastFailure.code = code;
  t_lastFailure.text = detail;
  return code;
}

void RecordRtMidiError(RtMidiError::Type type, const std::string& text, void* errors) {
  if (type == RtMidiError::WARNING || type == RtMidiError::DEBUG_WARNING) {
    // Warnings are worth keeping as the reason of a failure that follows, not as a failure.
    static_cast<RtMidiErrors*>(errors)->message = text;
    return;
  }
  static_cast<RtMidiErrors*>(errors)->failed = true;
  static_cast<RtMidiErrors*>(errors)->message = text;
}

std::mutex g_stderrLock;

QuietStderr::QuietStderr() : m_lock(g_stderrLock), m_saved(std::cerr.rdbuf(&m_null)) {}
QuietStderr::~QuietStderr() { std::cerr.rdbuf(m_saved); }

void QuietAlsa(const char*, int, const char*, int, const char*, ...) {}
void QuietJack(const char*) {}

void SilenceLibraries() {
  static std::once_flag once;
  std::call_once(once, [] {
    snd_lib_error_set_handler(QuietAlsa);
    jack_set_error_function(QuietJack);
    jack_set_info_function(QuietJack);
  });
}

bool AlsaAnswers() {
  snd_seq_t* seq = nullptr;
  if (snd_seq_open(&seq, "default", SND_SEQ_OPEN_DUPLEX, 0) < 0) return false;
  snd_seq_close(seq);
  return true;
}

// A running JACK server now and then answers the opening of a client with a communication error
// (JackServerError) that the next try does not meet; only "no server" (JackServerFailed) is final.
jack_client_t* OpenJackClient() {
  for (int attempt = 0;; ++attempt) {
    jack_status_t status = jack_status_t(0);
    jack_client_t* client = jack_client_open(NewMidiClientName().c_str(), JackNoStartServer, &status);
    if (client != nullptr || (status & JackServerFailed) || attempt == 4) return client;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool JackAnswers() {
  jack_client_t* client = OpenJackClient();
  if (client == nullptr) return false;
  jack_client_close(client);
  return true;
}

template <class T>
std::unique_ptr<T> MakeRtMidi(RtMidi::Api api, RtMidiErrors* errors, std::string* why) {
  SilenceLibraries();
  for (int attempt = 0;; ++attempt) {
    QuietStderr quiet;
    try {
      auto midi = std::make_unique<T>(api, NewMidiClientName());
      // RtMidi keeps an object whose JACK client was refused; try again while JACK answers.
      if (!RtMidiJackHasClient(*midi) && attempt < 4 && JackAnswers()) continue;
      midi->setErrorCallback(RecordRtMidiError, errors);
      return midi;
    } catch (const RtMidiError& e) {
      if (why) *why = e.getMessage();
    } catch (const std::exception& e) {
      if (why) *why = e.what();
    }
    return nullptr;
  }
}

template <class T>
std::vector<std::string> ListPorts(T& midi) {
  std::vector<std::string> names;
  try {
    const unsigned count = midi.getPortCount();
    for (unsigned i = 0; i < count; ++i) names.push_back(midi.getPortName(i));
  } catch (const std::exception&) {
  }
  return names;
}

template <class T>
void AddPorts(RtMidi::Api api, std::vector<PortIdentity>& into) {
  RtMidiErrors errors;
  std::unique_ptr<T> midi = MakeRtMidi<T>(api, &errors, nullptr);
  if (!midi) return;
  std::vector<std::string> names = ListPorts(*midi);
  names.erase(std::remove_if(names.begin(), names.end(), IsOwnMidiPort), names.end());
  for (size_t i = 0; i < names.size(); ++i)
    into.push_back(PortIdentity{api, names[i], MidiPortOccurrence(names, i)});
  QuietStderr quiet;
  midi.reset();
}

std::shared_ptr<const Catalogue> ReadCatalogue() {
  SilenceLibraries();
  auto catalogue = std::make_shared<Catalogue>();
  // A fixed order of systems, so that device ids stay where they were from one start to the next.
  if (AlsaAnswers()) {
    AddPorts<RtMidiOut>(RtMidi::LINUX_ALSA, catalogue->outputs);
    AddPorts<RtMidiIn>(RtMidi::LINUX_ALSA, catalogue->inputs);
  }
  if (JackAnswers()) {
    AddPorts<RtMidiOut>(RtMidi::UNIX_JACK, catalogue->outputs);
    AddPorts<RtMidiIn>(RtMidi::UNIX_JACK, catalogue->inputs);
  }
  return catalogue;
}

std::shared_ptr<const Catalogue> GetCatalogue() {
  std::lock_guard<std::mutex> guard(g_catalogueLock);
  if (!g_catalogue) g_catalogue = ReadCatalogue();
  return g_catalogue;
}

// Finds a catalogued port among the ports its system lists now; the index, or -1 with a failure.
template <class T>
int LocatePort(T& midi, const PortIdentity& identity, MMRESULT* failure) {
  const int index = FindMidiPort(ListPorts(midi), identity.name, identity.occurrence);
  if (index < 0) *failure = Fail(MMSYSERR_NODRIVER, "the port " + identity.name + " is gone");
  return index;
}

// JackPacer ------------------------------------------------------------------------------------

JackPacer::~JackPacer() {
  if (m_client != nullptr) jack_client_close(m_client);
}

bool JackPacer::Open() {
  m_client = OpenJackClient();
  if (m_client == nullptr) return false;
  m_period = jack_get_buffer_size(m_client);
  const size_t buffer = jack_port_type_get_buffer_size(m_client, JACK_DEFAULT_MIDI_TYPE);
  // Room for the buffer's own header, which JACK does not count apart.
  m_cycleBytes = buffer > 128 ? buffer - 128 : 0;
  return m_period > 0;
}

void JackPacer::WaitForCycles(int count) {
  jack_nframes_t seen = jack_last_frame_time(m_client);
  const Clock::time_point end = Clock::now() + std::chrono::seconds(1);
  while (count > 0 && Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const jack_nframes_t now = jack_last_frame_time(m_client);
    if (now != seen) {
      seen = now;
      --count;
    }
  }
}

void JackPacer::Drain() {
  Forget(jack_last_frame_time(m_client));
  while (!m_batches.empty()) {
    const jack_nframes_t before = jack_last_frame_time(m_client);
    WaitForCycles(1);
    const jack_nframes_t after = jack_last_frame_time(m_client);
    if (after == before) return;   // JACK runs no cycles: nothing more will leave
    Forget(after);
  }
}

void JackPacer::Forget(jack_nframes_t now) {
  while (!m_batches.empty() &&
         static_cast<jack_nframes_t>(now - m_batches.front().frame) >= 3 * m_period) {
    m_ringPending -= m_batches.front().ringBytes;
    m_cyclePending -= m_batches.front().cycleBytes;
    m_batches.pop_front();
  }
}

MMRESULT JackPacer::WaitForRoom(size_t size, const std::atomic<bool>& abandon) {
  if (RingCost(size) > kRingBytes || CycleCost(size) > m_cycleBytes)
    return Fail(MMSYSERR_INVALPARAM,
                "a message of " + std::to_string(size) + " bytes does not fit one JACK cycle");
  jack_nframes_t seen = jack_last_frame_time(m_client);
  Clock::time_point progress = Clock::now();
  for (;;) {
    const jack_nframes_t now = jack_last_frame_time(m_client);
    if (m_stalled && now == m_stalledAt) return Fail(MIDIERR_NOTREADY, "JACK has stopped running its cycles");
    m_stalled = false;
    Forget(now);
    if (m_ringPending + RingCost(size) <= kRingBytes &&
        m_cyclePending + CycleCost(size) <= m_cycleBytes)
      return MMSYSERR_NOERROR;
    if (abandon.load()) return Fail(MMSYSERR_INVALHANDLE, "the port was closed");
    if (now != seen) {
      seen = now;
      progress = Clock::now();
    } else if (Clock::now() - progress > std::chrono::seconds(1)) {
      // Later sends fail at once until JACK runs again, instead of waiting a second each.
      m_stalled = true;
      m_stalledAt = now;
      return Fail(MIDIERR_NOTREADY, "JACK has stopped running its cycles");
    }
    // JACK tells a client of no cycle but through a process callback; a cycle lasts from about a
    // millisecond up, so a look every millisecond loses little.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void JackPacer::Sent(size_t size) {
  const jack_nframes_t now = jack_last_frame_time(m_client);
  if (m_batches.empty() || m_batches.back().frame != now) m_batches.push_back(Batch{now, 0, 0});
  m_batches.back().ringBytes += RingCost(size);
  m_batches.back().cycleBytes += CycleCost(size);
  m_ringPending += RingCost(size);
  m_cyclePending += CycleCost(size);
}

// Input -----------------------------------------------------------------------------------------

// RtMidi's thread; over JACK the realtime process thread: no lock, no allocation, no wait.
void OnRtMidiInput(double, std::vector<unsigned char>* message, void* data) {
  auto* port = static_cast<MidiInPort*>(data);
  if (message == nullptr || message->empty() || !port->accepting.load(std::memory_order_acquire))
    return;
  // A message the ring has no room for is lost here: the delivery thread is far behind.
  if (port->ring.Push(message->data(), message->size())) sem_post(&port->wake);
}

}  // namespace

DWORD MidiInPort::Timestamp() {
  return static_cast<DWORD>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - startTime).count());
}

// Delivery thread.
void MidiInPort::Deliver(const std::vector<uint8_t>& message) {
  const uint8_t status = message[0];
  if (status != 0xF0) {
    if (status < 0x80) return;
    DWORD packed = 0;
    for (size_t i = 0; i < message.size() && i < 3; ++i) packed |= DWORD(message[i]) << (8 * i);
    DWORD time;
    {
      std::lock_guard<std::mutex> guard(lock);
      if (!started) return;
      time = Timestamp();
    }
    if (callback) callback(handle, MIM_DATA, instance, packed, time);
    return;
  }
  // System-exclusive: fill the queued buffers in order; each buffer goes back when it is full or
  // holds the end of the message. Without a buffer the rest of the message is dropped.
  size_t done = 0;
  while (done < message.size()) {
    MIDIHDR* header;
    DWORD time;
    bool full;
    {
      std::lock_guard<std::mutex> guard(lock);
      if (!started || queue.empty() || closing.load()) {
        // The rest of this message is lost: its start does not stay in a buffer for the next one.
        if (!queue.empty()) queue.front()->dwBytesRecorded = 0;
        return;
      }
      header = queue.front();
      const size_t room = header->dwBufferLength - header->dwBytesRecorded;
      const size_t take = std::min(room, message.size() - done);
      std::memcpy(header->lpData + header->dwBytesRecorded, message.data() + done, take);
      header->dwBytesRecorded += static_cast<DWORD>(take);
      done += take;
      full = header->dwBytesRecorded == header->dwBufferLength || done == message.size();
      if (full) {
        queue.pop_front();
        header->dwFlags = (header->dwFlags & ~DWORD(MHDR_INQUEUE)) | MHDR_DONE;
      }
      time = Timestamp();
    }
    if (full && callback) callback(handle, MIM_LONGDATA, instance, reinterpret_cast<DWORD_PTR>(header), time);
  }
}

// Delivery thread: hands every queued buffer back empty, then tells the waiting caller.
void MidiInPort::Reset() {
  std::deque<MIDIHDR*> returned;
  {
    std::lock_guard<std::mutex> guard(lock);
    started = false;
    returned.swap(queue);
    for (MIDIHDR* header : returned) {
      header->dwBytesRecorded = 0;
      header->dwFlags = (header->dwFlags & ~DWORD(MHDR_INQUEUE)) | MHDR_DONE;
    }
  }
  for (MIDIHDR* header : returned)
    if (callback) callback(handle, MIM_LONGDATA, instance, reinterpret_cast<DWORD_PTR>(header), 0);
  std::lock_guard<std::mutex> guard(lock);
  resetRequested = false;
  resetDone.notify_all();
}

void MidiInPort::Run() {
  deliveryId.store(std::this_thread::get_id());
  pthread_setname_np(pthread_self(), "midi in");
  if (callback) callback(handle, MIM_OPEN, instance, 0, 0);
  std::vector<uint8_t> message;
  message.reserve(4096);
  for (;;) {
    while (sem_wait(&wake) != 0 && errno == EINTR) {
    }
    for (;;) {
      bool reset;
      {
        std::lock_guard<std::mutex> guard(lock);
        if (stopping) break;
        reset = resetRequested;
      }
      if (reset) Reset();
      if (!ring.Pop(message)) break;
      Deliver(message);
    }
    std::lock_guard<std::mutex> guard(lock);
    if (stopping) break;
  }
  if (callback) callback(handle, MIM_CLOSE, instance, 0, 0);
}

MMRESULT MidiOutPort::Send(const uint8_t* bytes, size_t size) {
  if (api == RtMidi::UNIX_JACK) {
    const MMRESULT room = pacer.WaitForRoom(size, closing);
    if (room != MMSYSERR_NOERROR) return room;
  }
  errors.Clear();
  try {
    midi->sendMessage(bytes, size);
  } catch (const std::exception& e) {
    return Fail(MMSYSERR_ERROR, e.what());
  }
  if (errors.failed) return Fail(MMSYSERR_ERROR, errors.message);
  if (api == RtMidi::UNIX_JACK) pacer.Sent(size);
  return MMSYSERR_NOERROR;
}

// See RtMidiJack.h: over JACK the messages sent so far leave first, then RtMidi forgets its port,
// and a process callback under way has ended when JACK begins its next cycle but one.
void MidiOutPort::Release() {
  QuietStderr quiet;
  try {
    if (api == RtMidi::UNIX_JACK && midi) {
      pacer.Drain();
      if (ForgetRtMidiJackPort(*midi)) pacer.WaitForCycles(2);
    }
    midi.reset();
  } catch (const std::exception&) {
  }
}

namespace {

MMRESULT CheckHeader(const MIDIHDR* header, UINT size) {
  if (header == nullptr || size < sizeof(MIDIHDR) || header->lpData == nullptr ||
      header->dwBufferLength == 0)
    return MMSYSERR_INVALPARAM;
  return MMSYSERR_NOERROR;
}

size_t ShortMessageLength(uint8_t status) {
  if ((status >= 0xC0 && status <= 0xDF) || status == 0xF1 || status == 0xF3) return 2;
  if (status == 0xF6 || status >= 0xF8) return 1;
  return 3;
}

struct ErrorText {
  MMRESULT code;
  const char* text;
};
const ErrorText kErrorTexts[] = {
    {MMSYSERR_NOERROR, "No error."},
    {MMSYSERR_ERROR, "The MIDI service reported an error."},
    {MMSYSERR_BADDEVICEID, "There is no MIDI port with this device id."},
    {MMSYSERR_ALLOCATED, "The MIDI port is already in use."},
    {MMSYSERR_INVALHANDLE, "The MIDI port handle is not valid."},
    {MMSYSERR_NODRIVER, "The MIDI port is not available."},
    {MMSYSERR_NOMEM, "Not enough memory for the MIDI port."},
    {MMSYSERR_BADERRNUM, "Unknown MIDI error code."},
    {MMSYSERR_INVALFLAG, "The MIDI open flags are not valid."},
    {MMSYSERR_INVALPARAM, "A parameter of the MIDI call is not valid."},
    {MIDIERR_UNPREPARED, "The MIDI buffer header is not prepared."},
    {MIDIERR_STILLPLAYING, "The MIDI buffer is still in use."},
    {MIDIERR_NOTREADY, "The MIDI port is not ready."},
};

MMRESULT GetErrorText(MMRESULT error, char* text, UINT size) {
  if (text == nullptr || size == 0) return MMSYSERR_INVALPARAM;
  const char* base = nullptr;
  for (const ErrorText& entry : kErrorTexts)
    if (entry.code == error) base = entry.text;
  std::string full = base ? base : "Unknown MIDI error code " + std::to_string(error) + ".";
  if (base && error != MMSYSERR_NOERROR && t_lastFailure.code == error && !t_lastFailure.text.empty())
    full += " (" + t_lastFailure.text + ")";
  const size_t limit = std::min<size_t>(size, MAXERRORLENGTH) - 1;
  if (full.size() > limit) full.resize(limit);
  std::memcpy(text, full.c_str(), full.size() + 1);
  return base ? MMSYSERR_NOERROR : MMSYSERR_BADERRNUM;
}

void CopyName(const std::string& name, char* into, size_t room) {
  const size_t length = std::min(name.size(), room - 1);
  std::memcpy(into, name.data(), length);
  into[length] = '\0';
}

}  // namespace

// Catalogue --------------------------------------------------------------------------------------

void midiTestOnlyRereadCatalogue() {
  std::shared_ptr<const Catalogue> fresh = ReadCatalogue();
  std::lock_guard<std::mutex> guard(g_catalogueLock);
  g_catalogue = std::move(fresh);
}

UINT midiOutGetNumDevs() { return static_cast<UINT>(GetCatalogue()->outputs.size()); }
UINT midiInGetNumDevs() { return static_cast<UINT>(GetCatalogue()->inputs.size()); }

MMRESULT midiOutGetDevCapsA(UINT_PTR id, MIDIOUTCAPSA* caps, UINT size) {
  const auto catalogue = GetCatalogue();
  if (id >= catalogue->outputs.size()) return Fail(MMSYSERR_BADDEVICEID);
  if (caps == nullptr || size == 0) return Fail(MMSYSERR_INVALPARAM);
  CopyName(catalogue->outputs[id].name, caps->szPname, std::min<size_t>(size, sizeof caps->szPname));
  return MMSYSERR_NOERROR;
}

MMRESULT midiInGetDevCapsA(UINT_PTR id, MIDIINCAPSA* caps, UINT size) {
  const auto catalogue = GetCatalogue();
  if (id >= catalogue->inputs.size()) return Fail(MMSYSERR_BADDEVICEID);
  if (caps == nullptr || size == 0) return Fail(MMSYSERR_INVALPARAM);
  CopyName(catalogue->inputs[id].name, caps->szPname, std::min<size_t>(size, sizeof caps->szPname));
  return MMSYSERR_NOERROR;
}

// Input ------------------------------------------------------------------------------------------

MMRESULT midiInOpen(HMIDIIN* handle, UINT id, DWORD_PTR callback, DWORD_PTR instance, DWORD flags) {
  const auto catalogue = GetCatalogue();
  if (handle == nullptr) return Fail(MMSYSERR_INVALPARAM);
  *handle = nullptr;
  if (id >= catalogue->inputs.size()) return Fail(MMSYSERR_BADDEVICEID);
  if (flags != CALLBACK_NULL && !(flags == CALLBACK_FUNCTION && callback != 0))
    return Fail(MMSYSERR_INVALFLAG);
  const PortIdentity& identity = catalogue->inputs[id];

  auto port = std::make_shared<MidiInPort>();
  port->callback = flags == CALLBACK_FUNCTION ? reinterpret_cast<MIDIINPROC>(callback) : nullptr;
  port->instance = instance;
  std::string why;
  port->midi = MakeRtMidi<RtMidiIn>(identity.api, &port->errors, &why);
  if (!port->midi) return Fail(MMSYSERR_NODRIVER, why);
  MMRESULT failure = MMSYSERR_NOERROR;
  const int index = LocatePort(*port->midi, identity, &failure);
  if (index < 0) return failure;

  sem_init(&port->wake, 0, 0);
  MidiInPort* raw = port.get();
  try {
    port->midi->ignoreTypes(false, false, false);
    port->midi->setCallback(OnRtMidiInput, raw);
    port->midi->openPort(static_cast<unsigned>(index), "in");
  } catch (const std::exception& e) {
    port->errors.failed = true;
    port->errors.message = e.what();
  }
  if (port->errors.failed || !port->midi->isPortOpen()) {
    const std::string message = port->errors.message;
    {
      QuietStderr quiet;
      ForgetRtMidiJackPort(*port->midi);
      port->midi.reset();
    }
    sem_destroy(&port->wake);
    return Fail(MMSYSERR_ERROR, message);
  }
  if (identity.api == RtMidi::UNIX_JACK) {
    JackPacer clock;
    if (clock.Open()) clock.WaitForCycles(2);
  }
  // Input waits in the ring (it is not accepted before midiInStart) until the thread runs.
  port->handle = InPorts().Add(port);
  port->delivery = std::thread([raw] { raw->Run(); });
  *handle = port->handle;
  return MMSYSERR_NOERROR;
}

MMRESULT midiInPrepareHeader(HMIDIIN handle, MIDIHDR* header, UINT size) {
  auto port = InPorts().Find(handle);
  if (!port) return Fail(MMSYSERR_INVALHANDLE);
  if (CheckHeader(header, size) != MMSYSERR_NOERROR) return Fail(MMSYSERR_INVALPARAM);
  std::lock_guard<std::mutex> guard(port->lock);
  header->dwFlags |= MHDR_PREPARED;
  return MMSYSERR_NOERROR;
}

MMRESULT midiInUnprepareHeader(HMIDIIN handle, MIDIHDR* header, UINT size) {
  auto port = InPorts().Find(handle);
  if (!port) return Fail(MMSYSERR_INVALHANDLE);
  if (CheckHeader(header, size) != MMSYSERR_NOERROR) return Fail(MMSYSERR_INVALPARAM);
  std::lock_guard<std::mutex> guard(port->lock);
  if (header->dwFlags & MHDR_INQUEUE) return Fail(MIDIERR_STILLPLAYING);
  header->dwFlags &= ~DWORD(MHDR_PREPARED);
  return MMSYSERR_NOERROR;
}

MMRESULT midiInAddBuffer(HMIDIIN handle, MIDIHDR* header, UINT size) {
  auto port = InPorts().Find(handle);
  if (!port) return Fail(MMSYSERR_INVALHANDLE);
  if (CheckHeader(header, size) != MMSYSERR_NOERROR) return Fail(MMSYSERR_INVALPARAM);
  std::lock_guard<std::mutex> guard(port->lock);
  if (!(header->dwFlags & MHDR_PREPARED)) return Fail(MIDIERR_UNPREPARED);
  if (header->dwFlags & MHDR_INQUEUE) return Fail(MIDIERR_STILLPLAYING);
  header->dwBytesRecorded = 0;
  header->dwFlags = (header->dwFlags & ~DWORD(MHDR_DONE)) | MHDR_INQUEUE;
  port->queue.push_back(header);
  return MMSYSERR_NOERROR;
}

MMRESULT midiInStart(HMIDIIN handle) {
  auto port = InPorts().Find(handle);
  if (!port) return Fail(MMSYSERR_INVALHANDLE);
  std::lock_guard<std::mutex> guard(port->lock);
  if (!port->started) port->startTime = Clock::now();
  port->started = true;
  port->accepting.store(true, std::memory_order_release);
  return MMSYSERR_NOERROR;
}

MMRESULT midiInStop(HMIDIIN handle) {
  auto port = InPorts().Find(handle);
  if (!port) return Fail(MMSYSERR_INVALHANDLE);
  std::lock_guard<std::mutex> guard(port->lock);
  port->started = false;
  port->accepting.store(false, std::memory_order_release);
  return MMSYSERR_NOERROR;
}

MMRESULT midiInReset(HMIDIIN handle) {
  auto port = InPorts().Find(handle);
  if (!port) return Fail(MMSYSERR_INVALHANDLE);
  port->accepting.store(false, std::memory_order_release);
  if (std::this_thread::get_id() == port->deliveryId.load()) {
    port->Reset();   // called from the port's own callback: the buffers go back at once
    return MMSYSERR_NOERROR;
  }
  std::unique_lock<std::mutex> guard(port->lock);
  if (port->stopping) return Fail(MMSYSERR_INVALHANDLE);
  port->resetRequested = true;
  sem_post(&port->wake);
  port->resetDone.wait(guard, [&] { return !port->resetRequested || port->stopping; });
  return MMSYSERR_NOERROR;
}

MMRESULT midiInClose(HMIDIIN handle) {
  auto port = InPorts().Find(handle);
  if (!port) return Fail(MMSYSERR_INVALHANDLE);
  if (std::this_thread::get_id() == port->deliveryId.load())
    return Fail(MMSYSERR_ERROR, "a port cannot be closed from its own callback");
  if (port->closing.exchange(true)) return Fail(MMSYSERR_INVALHANDLE);
  port->accepting.store(false, std::memory_order_release);
  {
    // Once RtMidi's object is gone, its thread calls us no more. Over JACK its port is left to the
    // closing of its client (see RtMidiJack.h).
    QuietStderr quiet;
    try {
      ForgetRtMidiJackPort(*port->midi);
      port->midi.reset();
    } catch (const std::exception&) {
    }
  }
  {
    std::lock_guard<std::mutex> guard(port->lock);
    port->stopping = true;
    port->started = false;
    // Buffers still queued are not touched again: they are the caller's from here on.
    for (MIDIHDR* header : port->queue) header->dwFlags &= ~DWORD(MHDR_INQUEUE);
    port->queue.clear();
  }
  port->resetDone.notify_all();
  sem_post(&port->wake);
  port->delivery.join();
  InPorts().Remove(handle);
  sem_destroy(&port->wake);
  return MMSYSERR_NOERROR;
}

MMRESULT midiInGetErrorTextA(MMRESULT error, char* text, UINT size) {
  return GetErrorText(error, text, size);
}

// Output -----------------------------------------------------------------------------------------

MMRESULT midiOutOpen(HMIDIOUT* handle, UINT id, DWORD_PTR, DWORD_PTR, DWORD flags) {
  const auto catalogue = GetCatalogue();
  if (handle == nullptr) return Fail(MMSYSERR_INVALPARAM);
  *handle = nullptr;
  if (id >= catalogue->outputs.size()) return Fail(MMSYSERR_BADDEVICEID);
  if (flags != CALLBACK_NULL) return Fail(MMSYSERR_INVALFLAG);
  const PortIdentity& identity = catalogue->outputs[id];

  auto port = std::make_shared<MidiOutPort>();
  port->api = identity.api;
  std::string why;
  port->midi = MakeRtMidi<RtMidiOut>(identity.api, &port->errors, &why);
  if (!port->midi) return Fail(MMSYSERR_NODRIVER, why);
  MMRESULT failure = MMSYSERR_NOERROR;
  const int index = LocatePort(*port->midi, identity, &failure);
  if (index < 0) return failure;
  if (identity.api == RtMidi::UNIX_JACK && !port->pacer.Open())
    return Fail(MMSYSERR_NODRIVER, "JACK is not running");
  try {
    port->midi->openPort(static_cast<unsigned>(index), "out");
  } catch (const std::exception& e) {
    port->errors.failed = true;
    port->errors.message = e.what();
  }
  if (port->errors.failed || !port->midi->isPortOpen()) {
    const std::string message = port->errors.message;
    port->Release();
    return Fail(MMSYSERR_ERROR, message);
  }
  if (identity.api == RtMidi::UNIX_JACK) port->pacer.WaitForCycles(2);
  *handle = OutPorts().Add(port);
  return MMSYSERR_NOERROR;
}

MMRESULT midiOutShortMsg(HMIDIOUT handle, DWORD message) {
  auto port = OutPorts().Find(handle);
  if (!port) return Fail(MMSYSERR_INVALHANDLE);
  const uint8_t bytes[3] = {uint8_t(message), uint8_t(message >> 8), uint8_t(message >> 16)};
  if (bytes[0] < 0x80) return Fail(MMSYSERR_INVALPARAM, "no status byte");
  std::lock_guard<std::mutex> guard(port->lock);
  if (port->closing) return Fail(MMSYSERR_INVALHANDLE);
  return port->Send(bytes, ShortMessageLength(bytes[0]));
}

MMRESULT midiOutPrepareHeader(HMIDIOUT handle, MIDIHDR* header, UINT size) {
  auto port = OutPorts().Find(handle);
  if (!port) return Fail(MMSYSERR_INVALHANDLE);
  if (CheckHeader(header, size) != MMSYSERR_NOERROR) return Fail(MMSYSERR_INVALPARAM);
  header->dwFlags |= MHDR_PREPARED;
  return MMSYSERR_NOERROR;
}

MMRESULT midiOutLongMsg(HMIDIOUT handle, MIDIHDR* header, UINT size) {
  auto port = OutPorts().Find(handle);
  if (!port) return Fail(MMSYSERR_INVALHANDLE);
  if (CheckHeader(header, size) != MMSYSERR_NOERROR) return Fail(MMSYSERR_INVALPARAM);
  if (!(header->dwFlags & MHDR_PREPARED)) return Fail(MIDIERR_UNPREPARED);
  std::lock_guard<std::mutex> guard(port->lock);
  if (port->closing) return Fail(MMSYSERR_INVALHANDLE);
  header->dwFlags &= ~DWORD(MHDR_DONE);
  // RtMidi has copied the bytes when the send returns: the buffer is free again at once.
  const MMRESULT result =
      port->Send(reinterpret_cast<const uint8_t*>(header->lpData), header->dwBufferLength);
  header->dwFlags |= MHDR_DONE;
  return result;
}

MMRESULT midiOutUnprepareHeader(HMIDIOUT handle, MIDIHDR* header, UINT size) {
  auto port = OutPorts().Find(handle);
  if (!port) return Fail(MMSYSERR_INVALHANDLE);
  if (CheckHeader(header, size) != MMSYSERR_NOERROR) return Fail(MMSYSERR_INVALPARAM);
  if (header->dwFlags & MHDR_INQUEUE) return Fail(MIDIERR_STILLPLAYING);
  header->dwFlags &= ~DWORD(MHDR_PREPARED);
  return MMSYSERR_NOERROR;
}

MMRESULT midiOutClose(HMIDIOUT handle) {
  auto port = OutPorts().Find(handle);
  if (!port) return Fail(MMSYSERR_INVALHANDLE);
  if (port->closing.exchange(true)) return Fail(MMSYSERR_INVALHANDLE);
  std::lock_guard<std::mutex> guard(port->lock);   // waits for a send in progress
  OutPorts().Remove(handle);
  port->Release();
  return MMSYSERR_NOERROR;
}

MMRESULT midiOutGetErrorTextA(MMRESULT error, char* text, UINT size) {
  return GetErrorText(error, text, size);
}
