// MidiJackClient.cpp
// The program's one JACK client: opened at the first JACK port, closed as the program ends (with a
// bound); its process callback only moves events between the ports' buffers and lock-free rings.
#include "platform/MidiJackClient.h"

#include <jack/midiport.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <thread>

#include "platform/JackBufferHandOver.h"
#include "platform/MidiJackRevival.h"
#include "platform/MidiPortList.h"

// ---------------------------------------------------------------------------------------------
// declarations
// ---------------------------------------------------------------------------------------------
namespace {

using midi_layer::JackSession;
using midi_layer::ProcessList;
using midi_layer::JackInPort;
using midi_layer::JackOutPort;
using midi_layer::Fail;
using midi_layer::kJackStalled;
using Clock = midi_layer::JackClock;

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
namespace midi_layer {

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
  // The delivery threads to wake once every port has offered its events: the ports of one layer
  // share one. Ports of a second layer (a test that keeps two) wake theirs in a second pass.
  const MidiInFeed* toWake = nullptr;
  bool othersOffered = false;
  // When this cycle began, on the program's steady clock: each input event is handed on at that
  // time plus its frame offset, each output message played one cycle after it came, at the
  // matching frame. JACK's estimate of the cycle's start is smoothed over the cycles, so it is
  // taken while it lies within half a cycle of this call's own time. Beyond that the estimate has
  // lost the cycles (after a stall it lags them for hundreds of cycles, and the times JACK keeps may
  // already be the next cycle's when a call runs late): the call's own time is the start then. Both
  // ends of a cable on one server choose alike, so a message keeps its place either way.
  const uint64_t now = midi_layer::SteadyUsecs();
  const jack_nframes_t rate = jack_get_sample_rate(self->m_client);
  const uint64_t length = rate == 0 ? 0 : (uint64_t(frames) * 1000000 + rate / 2) / rate;
  uint64_t cycleUsecs = now;
  jack_nframes_t cycleFrame = 0;
  jack_time_t jackStart = 0, jackNext = 0;
  float periodUsecs = 0;
  if (jack_get_cycle_times(self->m_client, &cycleFrame, &jackStart, &jackNext, &periodUsecs) == 0) {
    // JACK's clock read beside the steady clock: the estimate moved onto the steady clock.
    const jack_time_t jackNow = jack_get_time();
    const int64_t behind = static_cast<int64_t>(jackNow) - static_cast<int64_t>(jackStart);
    if (behind <= static_cast<int64_t>(length / 2) && -behind <= static_cast<int64_t>(length / 2))
      cycleUsecs = now - behind;
  }
  const uint64_t startUsecs = rate == 0 ? 0 : cycleUsecs;
  const uint64_t nextUsecs = rate == 0 ? 0 : cycleUsecs + length;
  for (JackInPort* in : list->ins) {
    void* buffer = jack_port_get_buffer(in->port, frames);
    TakeJackBuffer(buffer);
    const uint32_t count = jack_midi_get_event_count(buffer);
    bool offered = false;
    for (uint32_t i = 0; i < count; ++i) {
      jack_midi_event_t event;
      if (jack_midi_event_get(&event, buffer, i) != 0) continue;
      const MidiInStamp stamp = startUsecs == 0 ? MidiInStamp() : StampInput(startUsecs, nextUsecs, frames, event.time);
      offered |= in->feed->Offer(event.buffer, event.size, stamp);
    }
    HandOnJackBuffer(buffer);
    if (!offered) continue;
    if (toWake == nullptr) toWake = in->feed;
    else if (in->feed->Delivery() != toWake->Delivery()) othersOffered = true;
  }
  if (toWake != nullptr) toWake->WakeDelivery();
  if (othersOffered)
    for (JackInPort* in : list->ins)
      if (in->feed->Delivery() != toWake->Delivery()) in->feed->WakeDelivery();
  // The frame this cycle plays first: each message plays one cycle after it reached its port's
  // ring, at the matching frame (MidiPlaySchedule).
  const jack_nframes_t cycleStart = list->outs.empty() ? 0 : jack_last_frame_time(self->m_client);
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
    out->schedule.BeginCycle(cycleStart, frames);
    // What is not due yet, or does not fit this cycle's buffer, stays in the ring for the next
    // cycles, and everything after it.
    while (queued) {
      uint64_t arrival = 0;
      out->ring.PeekHead(reinterpret_cast<uint8_t*>(&arrival), sizeof arrival);
      const uint32_t offset = out->schedule.Place(StampFrame(arrival, cycleUsecs, cycleStart, frames, rate));
      if (offset == MidiPlaySchedule::kNotThisCycle) break;
      const size_t bytes = size - sizeof arrival;
      if (bytes > self->m_scratch.size() || bytes > jack_midi_max_event_size(buffer)) {
        out->schedule.Blocked();
        break;
      }
      out->ring.PopInto(self->m_scratch.data(), sizeof arrival);
      jack_midi_event_write(buffer, offset, self->m_scratch.data(), bytes);
      out->schedule.Played(offset);
      took = true;
      queued = out->ring.Peek(&size);
    }
    HandOnJackBuffer(buffer);
    out->written = took;
    if (took && out->waiting.load()) sem_post(&out->room);
  }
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
  WakeJackRevival();
}

// libjack's notification thread: a port that goes may be one a cable was connected to, one that
// comes may be one a cable waits for.
void JackSession::OnRegistration(jack_port_id_t, int registered, void* data) {
  if (!registered) static_cast<JackSession*>(data)->m_unregistrations.fetch_add(1);
  WakeJackRevival();
}

jack_port_t* JackSession::TakePort(const std::string& base, bool input, bool own) {
  std::lock_guard<std::mutex> guard(m_lock);
  const char* direction = input ? " in" : " out";
  if (base.empty()) {
    std::string name;
    do name = (input ? "in " : "out ") + std::to_string(++m_unnamed);
    while (m_ports.count(name));
    return Claim(name, input, own);
  }
  // The first name of the series that is not in use: its own port again, when it is kept.
  for (unsigned n = 1;; ++n) {
    const std::string name = n == 1 ? base + direction : base + " " + std::to_string(n) + direction;
    const auto it = m_ports.find(name);
    if (it != m_ports.end() && (it->second.inUse || it->second.input != input)) continue;
    return Claim(name, input, own);
  }
}

jack_port_t* JackSession::TakePortNamed(const std::string& name, bool input) {
  std::lock_guard<std::mutex> guard(m_lock);
  return Claim(name, input, false);
}

jack_port_t* JackSession::Claim(const std::string& name, bool input, bool own) {
  const auto held = m_ports.find(name);
  if (held != m_ports.end()) {
    Held& h = held->second;
    if (h.inUse || h.input != input) {
      Fail(MMSYSERR_NOMEM, "JACK refused the port " + name);
      return nullptr;
    }
    // What other programs joined to a kept port is for the cable's own port only.
    if (h.kept && !own) jack_port_disconnect(m_client, h.port);
    h.inUse = true;
    h.kept = false;
    return h.port;
  }
  // A free name: a spare port of the direction takes it, else a new port.
  for (auto it = m_ports.begin(); it != m_ports.end(); ++it) {
    const Held spare = it->second;
    if (spare.inUse || spare.kept || spare.input != input) continue;
    if (jack_port_rename(m_client, spare.port, name.c_str()) != 0) continue;
    m_ports.erase(it);
    m_ports[name] = Held{spare.port, input, true, false};
    return spare.port;
  }
  jack_port_t* port = jack_port_register(m_client, name.c_str(), JACK_DEFAULT_MIDI_TYPE,
                                         input ? JackPortIsInput : JackPortIsOutput, 0);
  if (port == nullptr) {
    Fail(MMSYSERR_NOMEM, "JACK refused the port " + name);
    return nullptr;
  }
  m_ports[name] = Held{port, input, true, false};
  return port;
}

void JackSession::GivePortBack(jack_port_t* port, bool keepConnections) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (!keepConnections) jack_port_disconnect(m_client, port);
  for (auto& entry : m_ports) {
    if (entry.second.port != port) continue;
    entry.second.inUse = false;
    entry.second.kept = keepConnections;
  }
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
    const Clock::time_point end = Clock::now() + kJackStalled;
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
    } else if (Clock::now() - progressAt > kJackStalled) {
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

void JackSession::WaitOutLastCycle() {
  const Clock::time_point end = Clock::now() + kJackStalled;
  while (m_inCycle.load() && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

bool CurrentSessionDead() {
  std::lock_guard<std::mutex> guard(g_sessionLock);
  return !g_session || g_session->Dead();
}

std::shared_ptr<JackSession> CurrentSession() {
  std::lock_guard<std::mutex> guard(g_sessionLock);
  // A session whose server stopped is left to the ports still on it; the next port opens anew.
  if (g_session && g_session->Dead()) g_session.reset();
  if (!g_session) g_session = JackSession::Open();
  return g_session;
}

}  // namespace midi_layer

namespace {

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

}  // namespace
