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
#include "platform/MidiPortList.h"

// ---------------------------------------------------------------------------------------------
// declarations
// ---------------------------------------------------------------------------------------------
namespace {

using midi_layer::CurrentSession;
using midi_layer::Fail;
using midi_layer::JackInPort;
using midi_layer::JackOutPort;
using midi_layer::JackSession;
using midi_layer::MidiInFeed;
using midi_layer::kJackStalled;
using Clock = midi_layer::JackClock;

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

}  // namespace

// ---------------------------------------------------------------------------------------------
// implementation
// ---------------------------------------------------------------------------------------------
namespace {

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
  return !m_session->Dead() && Clock::now() - progressAt <= kJackStalled;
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
