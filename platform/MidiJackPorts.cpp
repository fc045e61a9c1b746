// MidiJackPorts.cpp
// The program's JACK ports: one per open cable end on the program's one client, connected to the
// port picked; the port lists of JACK.
#include <jack/jack.h>
#include <time.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/MidiJackClient.h"
#include "platform/MidiJackRevival.h"
#include "platform/MidiPortList.h"

// ---------------------------------------------------------------------------------------------
// declarations
// ---------------------------------------------------------------------------------------------
namespace {

using midi_layer::CurrentSession;
using midi_layer::Fail;
using midi_layer::WakeJackRevival;
using midi_layer::WatchJackPort;
using midi_layer::ForgetJackPort;
using midi_layer::JackInPort;
using midi_layer::JackOutPort;
using midi_layer::JackSession;
using midi_layer::MidiInFeed;
using midi_layer::kJackStalled;
using midi_layer::SendersArrival;
using midi_layer::SteadyUsecs;
using Clock = midi_layer::JackClock;

// What both directions of an open port share: the JACK port and the session it is on now, which
// changes when the server stops and a server of the same name comes back (the revival thread
// registers the port again, under the same short name, and connects it again to the port it had
// picked, found by name). `m_bind` guards all of it; the process thread never takes it.
class JackEnd : public midi_layer::JackRevivable {
public:
  JackEnd(std::shared_ptr<JackSession> session, std::string target, bool input, bool keep)
      : m_session(std::move(session)), m_target(std::move(target)), m_input(input), m_keep(keep) {}
  virtual ~JackEnd() = default;
  // Any thread but JACK's. 0 while the port works; NODRIVER, with the reason recorded, while its
  // server is stopped or the port it was connected to is gone (and not yet back).
  MMRESULT BindState();
  bool Revive(const std::shared_ptr<JackSession>& current) override;

protected:
  // Registers the port on its session under `base` (JackOpenInput/Output) and connects it to the
  // port picked, unless it is the cable's own port; the failure, recorded, or 0.
  MMRESULT Open(const std::string& base);
  // The port, served by the session's process callback (or not: null).
  virtual jack_port_t*& JackPort() = 0;
  virtual void Serve(JackSession& session, bool serve) = 0;
  // Revival thread: the port moves to a new session; the direction forgets what the old one held.
  virtual void Moved() {}
  // The state changed, as the revival thread saw it.
  virtual void Report(MMRESULT) {}
  // The first step of the end's destructor: no revival touches the port afterwards, and it goes
  // back to its session.
  void Release();
  bool Own() const { return m_target.empty(); }

  std::mutex m_bind;
  std::shared_ptr<JackSession> m_session;
  bool m_serving = false;

private:
  bool ConnectTarget(JackSession& session);

  const std::string m_target;           // the port picked; empty for the cable's own port
  const bool m_input;
  bool m_keep;                          // an own port with a title: kept with its connections
  std::string m_name;                   // the short name it was registered under
  jack_port_t* m_targetPort = nullptr;  // the port picked, as it was when connected
  bool m_targetLost = false;
  unsigned m_seen = 0;
};

class JackInput : public JackEnd, public midi_layer::MidiInBackendPort {
public:
  JackInput(std::shared_ptr<JackSession> session, std::string target, MidiInFeed* feed, bool keep)
      : JackEnd(std::move(session), std::move(target), true, keep) {
    port.feed = feed;
  }
  ~JackInput() override { Release(); }
  MMRESULT State() override { return BindState(); }
  MMRESULT OpenOn(const std::string& base) { return Open(base); }

private:
  jack_port_t*& JackPort() override { return port.port; }
  void Serve(JackSession& session, bool serve) override {
    serve ? session.Serve(&port, nullptr) : session.StopServing(&port, nullptr);
  }
  void Report(MMRESULT state) override {
    if (state == m_reported) return;
    m_reported = state;
    port.feed->ReportState(state);
  }
  JackInPort port;
  MMRESULT m_reported = MMSYSERR_NOERROR;   // the revival thread's
};

class JackOutput : public JackEnd, public midi_layer::MidiOutBackendPort {
public:
  JackOutput(std::shared_ptr<JackSession> session, std::string target, size_t ringBytes, bool keep)
      : JackEnd(std::move(session), std::move(target), false, keep), port(ringBytes) {}
  ~JackOutput() override { Release(); }
  MMRESULT Send(const uint8_t* data, size_t size, const std::atomic<bool>& abandon) override;
  void Drain() override;
  MMRESULT State() override { return BindState(); }
  MMRESULT OpenOn(const std::string& base) { return Open(base); }

private:
  jack_port_t*& JackPort() override { return port.port; }
  void Serve(JackSession& session, bool serve) override {
    serve ? session.Serve(nullptr, &port) : session.StopServing(nullptr, &port);
  }
  void Moved() override;
  // Waits for the process thread to take messages; false once JACK has stopped or stalled.
  bool WaitForRoom(JackSession& session, Clock::time_point& progressAt);
  std::shared_ptr<JackSession> Session() {
    std::lock_guard<std::mutex> guard(m_bind);
    return m_session;
  }
  JackOutPort port;
};

std::string PortBase(const char* title);

}  // namespace

// ---------------------------------------------------------------------------------------------
// implementation
// ---------------------------------------------------------------------------------------------
namespace {

std::string PortBase(const char* title) {
  if (title == nullptr) return std::string();
  std::string base(title);
  // JACK's limit for a whole name ("Wirrow-01:" and the port's own); " 99 out" must fit too.
  const size_t limit = jack_port_name_size() - 1 - std::strlen(kMidiClientName) - 4 - 8;
  if (base.size() > limit) base.resize(limit);
  return base;
}

MMRESULT JackEnd::Open(const std::string& base) {
  {
    std::lock_guard<std::mutex> guard(m_bind);
    JackSession& session = *m_session;
    m_keep = m_keep && !base.empty();
    m_seen = session.Unregistrations();
    JackPort() = session.TakePort(base, m_input, Own());
    if (JackPort() == nullptr) return MMSYSERR_NOMEM;
    m_name = jack_port_short_name(JackPort());
    Serve(session, true);
    m_serving = true;
    if (!Own() && !ConnectTarget(session)) return MMSYSERR_NODRIVER;
  }
  // Outside the port's lock: the revival thread takes its own lock first.
  WatchJackPort(this);
  return MMSYSERR_NOERROR;
}

bool JackEnd::ConnectTarget(JackSession& session) {
  jack_port_t* target = jack_port_by_name(session.Client(), m_target.c_str());
  if (target == nullptr) return Fail(MMSYSERR_NODRIVER, "the port " + m_target + " is gone"), false;
  const std::string own = jack_port_name(JackPort());
  const int connected = m_input ? session.Connect(m_target, own) : session.Connect(own, m_target);
  if (connected != 0 && connected != EEXIST) return Fail(MMSYSERR_NODRIVER, "JACK did not connect " + m_target), false;
  m_targetPort = target;
  m_targetLost = false;
  return true;
}

void JackEnd::Release() {
  ForgetJackPort(this);
  std::lock_guard<std::mutex> guard(m_bind);
  jack_port_t* port = JackPort();
  if (m_session->Dead()) {
    if (m_serving) Serve(*m_session, false);
    return;
  }
  // An output is disconnected before the callback lets go of it: its buffer still holds the last
  // cycle's events, which a connection would hand on again. A kept own port keeps its connections:
  // the close drained it, and the cycles since have cleared its buffer.
  if (port != nullptr && !m_input && !m_keep) m_session->Disconnect(port);
  if (m_serving) Serve(*m_session, false);
  if (port != nullptr) m_session->GivePortBack(port, m_keep);
}

MMRESULT JackEnd::BindState() {
  std::lock_guard<std::mutex> guard(m_bind);
  if (m_session->Dead()) return Fail(MMSYSERR_NODRIVER, "the JACK server has stopped");
  // The cable's own port joins no other port, so no other port's going touches it.
  if (Own()) return MMSYSERR_NOERROR;
  if (!m_targetLost) {
    const unsigned now = m_session->Unregistrations();
    if (now != m_seen) {
      // Looked up in the server's graph as this process sees it: no call to the server. A port of
      // the same name made again is another port, to be connected again.
      if (jack_port_by_name(m_session->Client(), m_target.c_str()) != m_targetPort) {
        m_targetLost = true;
        WakeJackRevival();
      } else {
        m_seen = now;
      }
    }
  }
  if (m_targetLost) return Fail(MMSYSERR_NODRIVER, "the port " + m_target + " is gone");
  return MMSYSERR_NOERROR;
}

bool JackEnd::Revive(const std::shared_ptr<JackSession>& current) {
  std::unique_lock<std::mutex> guard(m_bind);
  if (m_session->Dead()) {
    if (!current || current->Dead()) {
      guard.unlock();
      Report(MMSYSERR_NODRIVER);
      return true;
    }
    // The old client's process thread has ended with its server: the port's rings are free to be
    // served by the new one.
    m_session->WaitOutLastCycle();
    if (m_serving) Serve(*m_session, false);
    m_serving = false;
    jack_port_t* port = current->TakePortNamed(m_name, m_input);
    if (port == nullptr) return true;
    JackPort() = port;
    Moved();
    m_session = current;
    m_seen = current->Unregistrations();
    Serve(*current, true);
    m_serving = true;
    m_targetLost = !Own();
  }
  JackSession& session = *m_session;
  if (!Own() && !m_targetLost && jack_port_by_name(session.Client(), m_target.c_str()) != m_targetPort)
    m_targetLost = true;
  if (!Own() && m_targetLost) {
    if (!ConnectTarget(session)) {
      guard.unlock();
      Report(MMSYSERR_NODRIVER);
      return true;
    }
    m_seen = session.Unregistrations();
    // A connection is in use from the cycle after the one in which it was made.
    guard.unlock();
    session.WaitCycles(2);
  } else {
    guard.unlock();
  }
  Report(MMSYSERR_NOERROR);
  return false;
}

void JackOutput::Moved() {
  // What was queued for the stopped server would reach the synth seconds late, a note-on without
  // its note-off among it: it is dropped. The old process thread has ended, so this thread reads
  // the ring in its place.
  std::vector<uint8_t> stale;
  while (port.ring.Pop(stale)) {
  }
  // The new port's buffer may hold a former user's events until the first cycle clears it.
  port.written = true;
}

bool JackOutput::WaitForRoom(JackSession& session, Clock::time_point& progressAt) {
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
  return !session.Dead() && Clock::now() - progressAt <= kJackStalled;
}

MMRESULT JackOutput::Send(const uint8_t* data, size_t size, const std::atomic<bool>& abandon) {
  const MMRESULT state = State();
  if (state != MMSYSERR_NOERROR) return state;
  const std::shared_ptr<JackSession> session = Session();
  if (size > session->MaxEventBytes() || !port.ring.Holds(sizeof(uint64_t) + size))
    return Fail(MMSYSERR_INVALPARAM, "a message of " + std::to_string(size) +
                                         " bytes is larger than one JACK cycle can carry (" +
                                         std::to_string(session->MaxEventBytes()) + " bytes)");
  Clock::time_point progressAt = Clock::now();
  // Each message is stamped with the time at which it reached the program (the sending
  // thread's arrival time, else now), beside its bytes (one stamp for a whole system-exclusive
  // message).
  const auto push = [&] {
    const uint64_t arrival = ArrivalStamp(SteadyUsecs(), SendersArrival());
    return port.ring.Push(reinterpret_cast<const uint8_t*>(&arrival), sizeof arrival, data, size);
  };
  for (;;) {
    if (push()) return MMSYSERR_NOERROR;
    // Told before the last look, so that a cycle that empties the ring in between posts.
    port.waiting.store(true);
    const bool pushed = push();
    const bool room = pushed || WaitForRoom(*session, progressAt);
    port.waiting.store(false);
    if (pushed) return MMSYSERR_NOERROR;
    if (abandon.load()) return Fail(MMSYSERR_INVALHANDLE, "the port was closed");
    if (!room) {
      if (session->Dead()) return Fail(MMSYSERR_NODRIVER, "the JACK server has stopped");
      return Fail(MIDIERR_NOTREADY, "JACK has stopped running its cycles");
    }
  }
}

void JackOutput::Drain() {
  const std::shared_ptr<JackSession> session = Session();
  {
    std::lock_guard<std::mutex> guard(m_bind);
    if (!m_serving) return;
  }
  Clock::time_point progressAt = Clock::now();
  while (!port.ring.Empty()) {
    port.waiting.store(true);
    const bool room = port.ring.Empty() || WaitForRoom(*session, progressAt);
    port.waiting.store(false);
    if (!room) return;
  }
  // The cycle that wrote the last events ends for every client before the next one but one begins.
  session->WaitCycles(2);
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
  auto input = std::make_unique<JackInput>(session, target.name, feed, own && title != nullptr);
  // The cable's own port waits for other programs to connect to it.
  if ((*failure = input->OpenOn(PortBase(title))) != MMSYSERR_NOERROR) return nullptr;
  // A connection is in use from the cycle after the one in which it was made.
  if (!own) session->WaitCycles(2);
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
  while (ringBytes < MidiRing::Footprint(sizeof(uint64_t) + session->MaxEventBytes())) ringBytes <<= 1;
  auto output = std::make_unique<JackOutput>(session, target.name, ringBytes, own && title != nullptr);
  if ((*failure = output->OpenOn(PortBase(title))) != MMSYSERR_NOERROR) return nullptr;
  // A port used before still holds its last events until a cycle has cleared its buffer; a
  // connection is in use from the cycle after the one in which it was made.
  session->WaitCycles(own ? 1 : 2);
  return output;
}

}  // namespace midi_layer
