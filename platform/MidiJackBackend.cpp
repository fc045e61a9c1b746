// MidiJackBackend.cpp
// MIDI over JACK on libjack: one client per program, named after it, with a port per open cable
// end; JACK's process thread only moves events between the ports' buffers and lock-free rings.
#include <jack/jack.h>
#include <jack/midiport.h>
#include <semaphore.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/JackBufferHandOver.h"
#include "platform/MidiBackend.h"
#include "platform/MidiPortList.h"

using midi_layer::Fail;
using midi_layer::MidiInFeed;

// ---------------------------------------------------------------------------------------------
// declarations
// ---------------------------------------------------------------------------------------------
namespace {

using Clock = std::chrono::steady_clock;

// How long a wait for JACK's cycles lasts before the layer takes JACK for stopped: a cycle lasts
// from about a millisecond to a few tens, so a second without one is no slow cycle.
constexpr auto kStalled = std::chrono::seconds(1);

// One of the program's JACK ports that the process callback serves.
struct JackInPort {
  jack_port_t* port = nullptr;
  MidiInFeed* feed = nullptr;
};

struct JackOutPort {
  explicit JackOutPort(size_t ringBytes) : ring(ringBytes) { sem_init(&room, 0, 0); }
  ~JackOutPort() { sem_destroy(&room); }
  jack_port_t* port = nullptr;
  MidiRing ring;                        // the sending thread in, the process thread out
  std::atomic<bool> waiting{false};     // a sender or a close waits for the ring to empty
  sem_t room;                           // posted by the process thread when it took messages
  bool written = true;                  // the process thread's: the buffer may still hold events
};

// What the process callback serves: a list that is never changed once published. A change
// publishes a new list; the old one is freed once no process callback can still be reading it.
struct ProcessList {
  std::vector<JackInPort*> ins;
  std::vector<JackOutPort*> outs;
};

// The program's one JACK client and everything that hangs on it. Ports that cables have closed are
// kept, unconnected, and given to the next cables: libjack walks a client's list of ports on its
// notification thread without a lock (when it recomputes latencies after any change in the
// graph), so taking a port out of the list of an active client can make that walk read freed
// memory. Adding one only links a finished node in.
class JackSession {
public:
  // Any thread. A new session, or null (the reason recorded by Fail) when no server runs.
  static std::shared_ptr<JackSession> Open();
  ~JackSession();

  jack_client_t* Client() const { return m_client; }
  bool Dead() const { return m_dead.load(); }
  size_t MaxEventBytes() const { return m_maxEvent; }
  // Any thread: bumped whenever a port of the server went away.
  unsigned Unregistrations() const { return m_unregistrations.load(); }

  // Any thread but JACK's. A port of the program's own, named `base` + " in"/" out" (made unique
  // in the client), or null with the failure recorded.
  jack_port_t* TakePort(const std::string& base, bool input);
  void GivePortBack(jack_port_t* port, bool input);
  // Any thread but JACK's: jack_connect and jack_port_disconnect on the program's client.
  int Connect(const std::string& from, const std::string& to);
  void Disconnect(jack_port_t* port);
  // Adds a port to or takes it out of what the process callback serves; on return from a take-out
  // the callback no longer touches it.
  void Serve(JackInPort* in, JackOutPort* out);
  void StopServing(JackInPort* in, JackOutPort* out);
  // Returns once JACK has run `count` more whole cycles of this client; false when it ran none for
  // kStalled or the server has stopped.
  bool WaitCycles(int count);

private:
  JackSession() = default;
  void Publish(std::unique_ptr<ProcessList> list);
  static int OnProcess(jack_nframes_t frames, void* session);
  static void OnShutdown(jack_status_t, const char*, void* session);
  static void OnRegistration(jack_port_id_t, int registered, void* session);

  jack_client_t* m_client = nullptr;
  size_t m_maxEvent = 0;
  std::vector<uint8_t> m_scratch;       // the process thread's: one event on its way out

  std::atomic<bool> m_dead{false};
  std::atomic<unsigned> m_unregistrations{0};
  std::atomic<ProcessList*> m_list{nullptr};
  std::atomic<bool> m_inCycle{false};
  std::atomic<uint64_t> m_cycles{0};
  std::atomic<int> m_cycleWaiters{0};
  sem_t m_tick;                         // posted once per waiter at the end of each cycle

  // Guards everything below, and every call that asks the server something on the client: libjack
  // sends a client's requests and reads their answers on one socket without a lock of its own, so
  // two threads asking at once can each read the other's answer.
  std::mutex m_lock;
  std::unique_ptr<ProcessList> m_current;
  std::vector<jack_port_t*> m_spareIns, m_spareOuts;
  std::set<std::string> m_names;        // the short names of every port of the client
  unsigned m_unnamed = 0;
};

// The session ports are opened on, kept until the process ends or JACK stops.
std::shared_ptr<JackSession> CurrentSession();

// The sides of an open port that the layer's port objects hold.
class JackInput : public midi_layer::MidiInBackendPort {
public:
  JackInput(std::shared_ptr<JackSession> session, std::string target) : m_session(std::move(session)), m_target(std::move(target)) {}
  ~JackInput() override;
  MMRESULT State() override;
  JackInPort port;
  bool serving = false;

private:
  std::shared_ptr<JackSession> m_session;
  std::string m_target;
  unsigned m_seen = 0;
};

class JackOutput : public midi_layer::MidiOutBackendPort {
public:
  JackOutput(std::shared_ptr<JackSession> session, std::string target, size_t ringBytes)
      : port(ringBytes), m_session(std::move(session)), m_target(std::move(target)) {}
  ~JackOutput() override;
  MMRESULT Send(const uint8_t* data, size_t size, const std::atomic<bool>& abandon) override;
  void Drain() override;
  MMRESULT State() override;
  JackOutPort port;
  bool serving = false;

private:
  // Waits for the process thread to take messages; false once JACK has stopped or stalled.
  bool WaitForRoom(Clock::time_point& progressAt);
  std::shared_ptr<JackSession> m_session;
  std::string m_target;
  unsigned m_seen = 0;
};

// Whether the port `name` is still there; records why not.
MMRESULT TargetState(JackSession& session, const std::string& name, unsigned& seen);
std::string PortBase(const char* title);
void Quiet(const char*) {}

std::mutex g_sessionLock;
std::shared_ptr<JackSession> g_session;

// The longest the program's end waits for the server to take the client's close.
constexpr auto kCloseLimit = std::chrono::seconds(3);
// The status the program is ending with, recorded as its end begins (before the session goes).
std::atomic<int> g_exitStatus{0};
// Closes the client as the program ends, or ends the program without the server's answer.
void CloseAtExit(jack_client_t* client);

}  // namespace

// ---------------------------------------------------------------------------------------------
// implementation
// ---------------------------------------------------------------------------------------------
namespace {

std::shared_ptr<JackSession> JackSession::Open() {
  static std::once_flag quiet;
  std::call_once(quiet, [] {
    jack_set_error_function(Quiet);
    jack_set_info_function(Quiet);
    // Registered after the session's own end handler, so it runs before it.
    on_exit([](int status, void*) { g_exitStatus.store(status); }, nullptr);
  });
  std::shared_ptr<JackSession> session(new JackSession(), [](JackSession* dying) {
    // A client whose server died is never closed (libjack crashes on it), so its threads may
    // still hold the session: it is kept, where the leak checker sees it is still known.
    if (dying->Dead()) {
      static std::mutex lock;
      // Never destroyed: a vector with static storage would be freed among the exit handlers,
      // before the leak checker looks, and what it held would then count as lost.
      static auto* const kept = new std::vector<JackSession*>;
      std::lock_guard<std::mutex> guard(lock);
      kept->push_back(dying);
      return;
    }
    delete dying;
  });
  // A running JACK server now and then answers the opening of a client with a communication error
  // (JackServerError) that the next try does not meet; only "no server" (JackServerFailed) is final.
  for (int attempt = 0; session->m_client == nullptr; ++attempt) {
    jack_status_t status = jack_status_t(0);
    session->m_client = jack_client_open(kMidiClientName, JackNoStartServer, &status);
    if (session->m_client == nullptr && ((status & JackServerFailed) || attempt == 4)) {
      Fail(MMSYSERR_NODRIVER, "JACK is not running");
      return nullptr;
    }
    if (session->m_client == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  sem_init(&session->m_tick, 0, 0);
  const size_t buffer = jack_port_type_get_buffer_size(session->m_client, JACK_DEFAULT_MIDI_TYPE);
  // Room for the buffer's own header and the event's record, which JACK counts in the buffer.
  session->m_maxEvent = buffer > 128 ? buffer - 128 : 0;
  session->m_scratch.resize(session->m_maxEvent);
  session->m_current = std::make_unique<ProcessList>();
  session->m_list.store(new ProcessList());
  jack_set_process_callback(session->m_client, OnProcess, session.get());
  jack_on_info_shutdown(session->m_client, OnShutdown, session.get());
  jack_set_port_registration_callback(session->m_client, OnRegistration, session.get());
  if (jack_activate(session->m_client) != 0) {
    Fail(MMSYSERR_NODRIVER, "JACK did not take the program's client");
    return nullptr;   // the destructor closes the client
  }
  return session;
}

JackSession::~JackSession() {
  // Closing deactivates first: no callback runs after it, and the server drops every port. A
  // client whose server has gone is left as it is: libjack crashes when it is closed.
  if (m_client != nullptr && !m_dead.load()) CloseAtExit(m_client);
  if (m_client != nullptr) sem_destroy(&m_tick);
  delete m_list.load();
}

// JACK's realtime thread: no lock, no allocation, no wait. Semaphore posts only wake.
int JackSession::OnProcess(jack_nframes_t frames, void* data) {
  auto* self = static_cast<JackSession*>(data);
  // Announced before the list is read: whoever swaps the list in between sees that a cycle runs.
  self->m_inCycle.store(true);
  const ProcessList* list = self->m_list.load();
  bool offered = false;
  for (JackInPort* in : list->ins) {
    void* buffer = jack_port_get_buffer(in->port, frames);
    TakeJackBuffer(buffer);
    const uint32_t count = jack_midi_get_event_count(buffer);
    for (uint32_t i = 0; i < count; ++i) {
      jack_midi_event_t event;
      if (jack_midi_event_get(&event, buffer, i) == 0) offered |= in->feed->Offer(event.buffer, event.size);
    }
    HandOnJackBuffer(buffer);
  }
  for (JackOutPort* out : list->outs) {
    size_t size = 0;
    bool queued = out->ring.Peek(&size);
    // A buffer once cleared stays empty until written: an idle port is not touched (with 64 cables
    // that is most of an idle cycle's work). A new port's buffer may hold a former user's events.
    if (!queued && !out->written) continue;
    void* buffer = jack_port_get_buffer(out->port, frames);
    TakeJackBuffer(buffer);
    jack_midi_clear_buffer(buffer);
    bool took = false;
    // What does not fit this cycle's buffer stays in the ring for the next cycles.
    while (queued && size <= self->m_scratch.size() && size <= jack_midi_max_event_size(buffer)) {
      out->ring.PopInto(self->m_scratch.data());
      jack_midi_event_write(buffer, 0, self->m_scratch.data(), size);
      took = true;
      queued = out->ring.Peek(&size);
    }
    HandOnJackBuffer(buffer);
    out->written = took;
    if (took && out->waiting.load()) sem_post(&out->room);
  }
  if (offered) midi_layer::WakeMidiDelivery();
  self->m_cycles.fetch_add(1);
  for (int i = self->m_cycleWaiters.load(); i > 0; --i) sem_post(&self->m_tick);
  // The last touch of the session in this cycle: whoever sees it false may change what it read.
  self->m_inCycle.store(false);
  return 0;
}

// Called by libjack when the server goes away; as in a signal handler, it only sets flags.
void JackSession::OnShutdown(jack_status_t, const char*, void* data) {
  static_cast<JackSession*>(data)->m_dead.store(true);
  sem_post(&static_cast<JackSession*>(data)->m_tick);
}

void JackSession::OnRegistration(jack_port_id_t, int registered, void* data) {
  if (!registered) static_cast<JackSession*>(data)->m_unregistrations.fetch_add(1);
}

jack_port_t* JackSession::TakePort(const std::string& base, bool input) {
  std::lock_guard<std::mutex> guard(m_lock);
  const char* direction = input ? " in" : " out";
  std::string name;
  if (base.empty()) {
    do name = (input ? "in " : "out ") + std::to_string(++m_unnamed);
    while (m_names.count(name));
  } else {
    name = base + direction;
    for (unsigned n = 2; m_names.count(name); ++n) name = base + " " + std::to_string(n) + direction;
  }
  std::vector<jack_port_t*>& spares = input ? m_spareIns : m_spareOuts;
  jack_port_t* port = nullptr;
  if (!spares.empty()) {
    port = spares.back();
    const std::string old = jack_port_short_name(port);
    if (old == name || jack_port_rename(m_client, port, name.c_str()) == 0) {
      spares.pop_back();
      m_names.erase(old);
    } else {
      port = nullptr;
    }
  }
  if (port == nullptr) {
    port = jack_port_register(m_client, name.c_str(), JACK_DEFAULT_MIDI_TYPE,
                              input ? JackPortIsInput : JackPortIsOutput, 0);
    if (port == nullptr) {
      Fail(MMSYSERR_NOMEM, "JACK refused the port " + name);
      return nullptr;
    }
  }
  m_names.insert(name);
  return port;
}

void JackSession::GivePortBack(jack_port_t* port, bool input) {
  std::lock_guard<std::mutex> guard(m_lock);
  jack_port_disconnect(m_client, port);
  (input ? m_spareIns : m_spareOuts).push_back(port);
}

int JackSession::Connect(const std::string& from, const std::string& to) {
  std::lock_guard<std::mutex> guard(m_lock);
  return jack_connect(m_client, from.c_str(), to.c_str());
}

void JackSession::Disconnect(jack_port_t* port) {
  std::lock_guard<std::mutex> guard(m_lock);
  jack_port_disconnect(m_client, port);
}

void JackSession::Serve(JackInPort* in, JackOutPort* out) {
  std::lock_guard<std::mutex> guard(m_lock);
  auto list = std::make_unique<ProcessList>(*m_current);
  if (in) list->ins.push_back(in);
  if (out) list->outs.push_back(out);
  m_current = std::make_unique<ProcessList>(*list);
  Publish(std::move(list));
}

void JackSession::StopServing(JackInPort* in, JackOutPort* out) {
  std::lock_guard<std::mutex> guard(m_lock);
  auto list = std::make_unique<ProcessList>(*m_current);
  list->ins.erase(std::remove(list->ins.begin(), list->ins.end(), in), list->ins.end());
  list->outs.erase(std::remove(list->outs.begin(), list->outs.end(), out), list->outs.end());
  m_current = std::make_unique<ProcessList>(*list);
  Publish(std::move(list));
}

// With m_lock held. A callback that began before the swap may still read the old list; one that
// begins after it reads the new one. So the old list goes once no callback runs or one has ended.
void JackSession::Publish(std::unique_ptr<ProcessList> list) {
  ProcessList* old = m_list.exchange(list.release());
  const uint64_t cycles = m_cycles.load();
  if (m_inCycle.load()) {
    const Clock::time_point end = Clock::now() + kStalled;
    m_cycleWaiters.fetch_add(1);
    while (m_cycles.load() == cycles && !m_dead.load() && Clock::now() < end) {
      timespec until;
      clock_gettime(CLOCK_REALTIME, &until);
      until.tv_nsec += 50 * 1000 * 1000;
      if (until.tv_nsec >= 1000000000) until.tv_sec += 1, until.tv_nsec -= 1000000000;
      sem_timedwait(&m_tick, &until);
    }
    m_cycleWaiters.fetch_sub(1);
    // A callback stuck for a second in one cycle may still hold the list: better lose it.
    if (m_cycles.load() == cycles && !m_dead.load()) return;
  }
  delete old;
}

bool JackSession::WaitCycles(int count) {
  uint64_t seen = m_cycles.load();
  const uint64_t target = seen + static_cast<uint64_t>(count);
  Clock::time_point progressAt = Clock::now();
  m_cycleWaiters.fetch_add(1);
  while (!m_dead.load()) {
    const uint64_t now = m_cycles.load();
    if (now >= target) break;
    if (now != seen) {
      seen = now;
      progressAt = Clock::now();
    } else if (Clock::now() - progressAt > kStalled) {
      break;
    }
    // Posted at the end of every cycle while someone waits; the time-out only bounds a wait on a
    // JACK that has stopped its cycles.
    timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_nsec += 50 * 1000 * 1000;
    if (until.tv_nsec >= 1000000000) until.tv_sec += 1, until.tv_nsec -= 1000000000;
    sem_timedwait(&m_tick, &until);
  }
  m_cycleWaiters.fetch_sub(1);
  return m_cycles.load() >= target;
}

void CloseAtExit(jack_client_t* client) {
  // libjack's close stops reading the server's notifications, then waits for the server's answer
  // without a limit. When another program tears down many ports at that moment (a second copy
  // whose cables all stop), the server has more notifications for this client than its socket
  // holds, blocks writing them, and never answers: both would wait for good, and the server with
  // them. The session is closed only as the program ends, once every cable has stopped, so past
  // the limit the process ends at once; its socket closing frees the server.
  std::mutex lock;
  std::condition_variable closedSignal;
  bool closed = false;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> guard(lock);
    if (closedSignal.wait_for(guard, kCloseLimit, [&] { return closed; })) return;
    static const char kText[] = "The JACK server did not answer the closing of the program's client; ending without it\n";
    if (write(STDERR_FILENO, kText, sizeof kText - 1) < 0) {}
    std::_Exit(g_exitStatus.load());
  });
  jack_client_close(client);
  {
    std::lock_guard<std::mutex> guard(lock);
    closed = true;
  }
  closedSignal.notify_one();
  watchdog.join();
}

std::shared_ptr<JackSession> CurrentSession() {
  std::lock_guard<std::mutex> guard(g_sessionLock);
  // A session whose server stopped is left to the ports still on it; the next port opens anew.
  if (g_session && g_session->Dead()) g_session.reset();
  if (!g_session) g_session = JackSession::Open();
  return g_session;
}

MMRESULT TargetState(JackSession& session, const std::string& name, unsigned& seen) {
  if (session.Dead()) return Fail(MMSYSERR_NODRIVER, "the JACK server has stopped");
  const unsigned now = session.Unregistrations();
  // The cable's own port joins no other port, so no other port's going touches it.
  if (now != seen && !name.empty()) {
    // Looked up in the server's graph as this process sees it: no call to the server.
    if (jack_port_by_name(session.Client(), name.c_str()) == nullptr)
      return Fail(MMSYSERR_NODRIVER, "the port " + name + " is gone");
    seen = now;
  }
  return MMSYSERR_NOERROR;
}

std::string PortBase(const char* title) {
  if (title == nullptr) return std::string();
  std::string base(title);
  // JACK's limit for a whole name ("Wirrow-01:" and the port's own); " 99 out" must fit too.
  const size_t limit = jack_port_name_size() - 1 - std::strlen(kMidiClientName) - 4 - 8;
  if (base.size() > limit) base.resize(limit);
  return base;
}

JackInput::~JackInput() {
  if (serving) m_session->StopServing(&port, nullptr);
  if (port.port != nullptr && !m_session->Dead()) m_session->GivePortBack(port.port, true);
}

MMRESULT JackInput::State() { return TargetState(*m_session, m_target, m_seen); }

JackOutput::~JackOutput() {
  if (m_session->Dead()) {
    if (serving) m_session->StopServing(nullptr, &port);
    return;
  }
  // Disconnected before the callback lets go of it: its buffer still holds the last cycle's events,
  // which a connection would hand on again.
  if (port.port != nullptr) m_session->Disconnect(port.port);
  if (serving) m_session->StopServing(nullptr, &port);
  if (port.port != nullptr) m_session->GivePortBack(port.port, false);
}

MMRESULT JackOutput::State() { return TargetState(*m_session, m_target, m_seen); }

bool JackOutput::WaitForRoom(Clock::time_point& progressAt) {
  timespec until;
  clock_gettime(CLOCK_REALTIME, &until);
  // The process thread posts when it takes messages; the time-out only looks for a JACK that
  // stopped running cycles or a close.
  until.tv_nsec += 100 * 1000 * 1000;
  if (until.tv_nsec >= 1000000000) until.tv_sec += 1, until.tv_nsec -= 1000000000;
  if (sem_timedwait(&port.room, &until) == 0) {
    progressAt = Clock::now();
    return true;
  }
  return !m_session->Dead() && Clock::now() - progressAt <= kStalled;
}

MMRESULT JackOutput::Send(const uint8_t* data, size_t size, const std::atomic<bool>& abandon) {
  const MMRESULT state = State();
  if (state != MMSYSERR_NOERROR) return state;
  if (size > m_session->MaxEventBytes() || !port.ring.Holds(size))
    return Fail(MMSYSERR_INVALPARAM, "a message of " + std::to_string(size) +
                                         " bytes is larger than one JACK cycle can carry (" +
                                         std::to_string(m_session->MaxEventBytes()) + " bytes)");
  Clock::time_point progressAt = Clock::now();
  for (;;) {
    if (port.ring.Push(data, size)) return MMSYSERR_NOERROR;
    // Told before the last look, so that a cycle that empties the ring in between posts.
    port.waiting.store(true);
    const bool pushed = port.ring.Push(data, size);
    const bool room = pushed || WaitForRoom(progressAt);
    port.waiting.store(false);
    if (pushed) return MMSYSERR_NOERROR;
    if (abandon.load()) return Fail(MMSYSERR_INVALHANDLE, "the port was closed");
    if (!room) {
      if (m_session->Dead()) return Fail(MMSYSERR_NODRIVER, "the JACK server has stopped");
      return Fail(MIDIERR_NOTREADY, "JACK has stopped running its cycles");
    }
  }
}

void JackOutput::Drain() {
  if (!serving) return;
  Clock::time_point progressAt = Clock::now();
  while (!port.ring.Empty()) {
    port.waiting.store(true);
    const bool room = port.ring.Empty() || WaitForRoom(progressAt);
    port.waiting.store(false);
    if (!room) return;
  }
  // The cycle that wrote the last events ends for every client before the next one but one begins.
  m_session->WaitCycles(2);
}

}  // namespace

namespace midi_layer {

bool JackListPorts(std::vector<std::string>* outputs, std::vector<std::string>* inputs) {
  std::shared_ptr<JackSession> session = CurrentSession();
  if (!session) return false;
  const struct {
    std::vector<std::string>* into;
    unsigned long flags;
  } kLists[] = {{outputs, JackPortIsInput}, {inputs, JackPortIsOutput}};
  for (const auto& list : kLists) {
    const char** ports = jack_get_ports(session->Client(), nullptr, JACK_DEFAULT_MIDI_TYPE, list.flags);
    if (ports == nullptr) continue;
    for (const char** p = ports; *p != nullptr; ++p)
      if (!IsOwnMidiPort(*p)) list.into->push_back(*p);
    jack_free(ports);
  }
  return true;
}

bool JackServerRuns() { return CurrentSession() != nullptr; }

std::unique_ptr<MidiInBackendPort> JackOpenInput(const PortIdentity& target, const char* title,
                                                 MidiInFeed* feed, MMRESULT* failure) {
  std::shared_ptr<JackSession> session = CurrentSession();
  if (!session) return *failure = MMSYSERR_NODRIVER, nullptr;
  const bool own = IsOwnPortIdentity(target);
  if (!own && jack_port_by_name(session->Client(), target.name.c_str()) == nullptr)
    return *failure = Fail(MMSYSERR_NODRIVER, "the port " + target.name + " is gone"), nullptr;
  auto input = std::make_unique<JackInput>(session, target.name);
  input->port.feed = feed;
  input->port.port = session->TakePort(PortBase(title), true);
  if (input->port.port == nullptr) return *failure = MMSYSERR_NOMEM, nullptr;
  session->Serve(&input->port, nullptr);
  input->serving = true;
  // The cable's own port waits for other programs to connect to it.
  if (own) return input;
  const int connected = session->Connect(target.name, jack_port_name(input->port.port));
  if (connected != 0 && connected != EEXIST)
    return *failure = Fail(MMSYSERR_NODRIVER, "JACK did not connect " + target.name), nullptr;
  // A connection is in use from the cycle after the one in which it was made.
  session->WaitCycles(2);
  return input;
}

std::unique_ptr<MidiOutBackendPort> JackOpenOutput(const PortIdentity& target, const char* title,
                                                   MMRESULT* failure) {
  std::shared_ptr<JackSession> session = CurrentSession();
  if (!session) return *failure = MMSYSERR_NODRIVER, nullptr;
  const bool own = IsOwnPortIdentity(target);
  if (!own && jack_port_by_name(session->Client(), target.name.c_str()) == nullptr)
    return *failure = Fail(MMSYSERR_NODRIVER, "the port " + target.name + " is gone"), nullptr;
  // Room for the largest message one cycle can carry: a fuller ring only holds the sender back
  // later, while every byte of it is memory the cable keeps once a burst has passed through.
  size_t ringBytes = 16 * 1024;
  while (ringBytes < MidiRing::Footprint(session->MaxEventBytes())) ringBytes <<= 1;
  auto output = std::make_unique<JackOutput>(session, target.name, ringBytes);
  output->port.port = session->TakePort(PortBase(title), false);
  if (output->port.port == nullptr) return *failure = MMSYSERR_NOMEM, nullptr;
  session->Serve(nullptr, &output->port);
  output->serving = true;
  // A port used before still holds its last events until a cycle has cleared its buffer.
  session->WaitCycles(1);
  if (own) return output;
  const int connected = session->Connect(jack_port_name(output->port.port), target.name);
  if (connected != 0 && connected != EEXIST)
    return *failure = Fail(MMSYSERR_NODRIVER, "JACK did not connect " + target.name), nullptr;
  session->WaitCycles(2);
  return output;
}

}  // namespace midi_layer
