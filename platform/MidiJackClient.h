// MidiJackClient.h
// Inside the MIDI services layer: the program's one JACK client, on which every JACK port of the
// layer hangs, and its process callback. The ports' sides are in MidiJackPorts.cpp.
#pragma once
#include <jack/jack.h>
#include <semaphore.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <map>
#include <string>
#include <vector>

#include "platform/MidiBackend.h"
#include "platform/MidiSchedule.h"

namespace midi_layer {

using JackClock = std::chrono::steady_clock;

// How long a wait for JACK's cycles lasts before the layer takes JACK for stopped: a cycle lasts
// from about a millisecond to a few tens, so a second without one is no slow cycle.
constexpr auto kJackStalled = std::chrono::seconds(1);

// One of the program's JACK ports that the process callback serves.
struct JackInPort {
  jack_port_t* port = nullptr;
  MidiInFeed* feed = nullptr;
};

struct JackOutPort {
  explicit JackOutPort(size_t ringBytes) : ring(ringBytes) { sem_init(&room, 0, 0); }
  ~JackOutPort() { sem_destroy(&room); }
  jack_port_t* port = nullptr;
  // The sending thread in, the process thread out. Each message is stored behind the time at which
  // it came (8 bytes, SteadyUsecs) and played one cycle later, at the matching frame, or at the
  // first frame of the first cycle with room for it when it came late.
  MidiRing ring;
  MidiPlaySchedule schedule;            // the process thread's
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
// memory. Adding one only links a finished node in. A cable's own port with a title is kept with
// its connections instead, and handed back to the next open of its name: what other programs
// joined to it in their patchbays survives a cable that stops and starts again.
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
  // in the client: "<base> 2 in" when that is taken), or null with the failure recorded. A port
  // kept for an own port (`own`) of that name comes back with its connections; for any other use
  // it is disconnected first.
  jack_port_t* TakePort(const std::string& base, bool input, bool own);
  // The same under exactly the short name `name`: null when a port in use has it.
  jack_port_t* TakePortNamed(const std::string& name, bool input);
  // Disconnects the port and keeps it for the next cable, or, with `keepConnections`, keeps it as
  // it is for the next open of its name.
  void GivePortBack(jack_port_t* port, bool keepConnections);
  // Any thread but JACK's: jack_connect and jack_port_disconnect on the program's client.
  int Connect(const std::string& from, const std::string& to);
  void Disconnect(jack_port_t* port);
  // Adds a port to or takes it out of what the process callback serves; on return from a take-out
  // the callback no longer touches it.
  void Serve(JackInPort* in, JackOutPort* out);
  void StopServing(JackInPort* in, JackOutPort* out);
  // Returns once JACK has run `count` more whole cycles of this client; false when it ran none for
  // kJackStalled or the server has stopped.
  bool WaitCycles(int count);
  // Any thread but JACK's, once the session is dead: returns when no process callback of it runs
  // any more (at most kJackStalled), so that the ports it served can be served by another.
  void WaitOutLastCycle();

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
  // With m_lock held. The port that may go under `name`: a free name gets a spare port renamed or
  // a new one; a name held by a port not in use gets that port. Null when the name is in use.
  jack_port_t* Claim(const std::string& name, bool input, bool own);

  // Every port of the client by its short name: in use, kept with its connections, or spare.
  struct Held {
    jack_port_t* port;
    bool input;
    bool inUse;
    bool kept;
  };
  std::unique_ptr<ProcessList> m_current;
  std::map<std::string, Held> m_ports;
  unsigned m_unnamed = 0;
};

// Any thread but JACK's. The session ports are opened on, kept until the process ends or JACK
// stops; null (the reason recorded by Fail) when no server runs.
std::shared_ptr<JackSession> CurrentSession();
// Any thread. Whether the session ports were opened on last has lost its server (no new one is
// opened by asking).
bool CurrentSessionDead();

}  // namespace midi_layer
