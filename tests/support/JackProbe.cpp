// JackProbe.cpp
// Test support: probe ports on the running JACK server and a count of its xruns.
#include "JackProbe.h"

#include <gtest/gtest.h>

#include "platform/JackBufferHandOver.h"
#include "platform/MidiRing.h"

#include <jack/jack.h>
#include <jack/midiport.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <thread>

// ---------------------------------------------------------------------------------------------
// declarations
// ---------------------------------------------------------------------------------------------
namespace probe {
namespace {

// A client name unique in the process and in the server: "probe-<pid>-<n>".
std::string NextClientName();
// A client of the probe's own for questions about ports; null without a server.
jack_client_t* Helper();
// Waits until at least `count` ports are connected to the port (exactly none when `count` is 0).
bool WaitPortConnected(const std::string& fullName, Millis deadline, int count);
// Returns once JACK has begun `count` more cycles, or after a second.
void WaitJackCycles(int count);

}  // namespace

// ---------------------------------------------------------------------------------------------
// implementation
// ---------------------------------------------------------------------------------------------
namespace {

// Set in Helper as libjack's error and info handler, so that refused opens and failed lookups,
// which the probes expect and retry, print nothing into the test's output.
void Quiet(const char*) {}

// libjack crashes in jack_client_close on a client whose server has gone away, so once any probe
// client has heard of its server's death (all of them use the one server), none is closed.
std::atomic<bool> g_serverGone{false};
void OnServerGone(void*) { g_serverGone = true; }

// Takes null, so a caller that sets its pointer to null after closing may close again. Once the
// server is gone the client is left as it is, and its memory stays until the process ends.
void CloseClient(jack_client_t* client) {
  if (client != nullptr && !g_serverGone.load()) jack_client_close(client);
}

std::string NextClientName() {
  static std::atomic<int> next{0};
  return "probe-" + std::to_string(getpid()) + "-" + std::to_string(++next);
}

// The first call opens the client and later calls return the same pointer, a null one included: a
// server that starts after a failed first call is not noticed in this process.
jack_client_t* Helper() {
  // Closed when the program ends, so that the server need not find out on its own that it is gone.
  struct Holder {
    jack_client_t* client;
    ~Holder() {
      CloseClient(client);
    }
  };
  static Holder holder{[] {
    // Both handlers are set before the open, as the open itself would already print when there is
    // no server.
    jack_set_error_function(Quiet);
    jack_set_info_function(Quiet);
    return jack_client_open(NextClientName().c_str(), JackNoStartServer, nullptr);
  }()};
  return holder.client;
}

// Polls every 2 ms and looks the port up by name each round, since it may appear or vanish while
// the wait runs. The state is tested before the clock, so a deadline of 0 still gets one look.
bool WaitPortConnected(const std::string& fullName, Millis deadline, int count) {
  jack_client_t* client = Helper();
  if (client == nullptr) return false;
  const auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    jack_port_t* port = jack_port_by_name(client, fullName.c_str());
    // A missing port gives -1, which meets neither test: it is not the 0 that a count of 0 asks
    // for, and it is below a count of 1 or more. Waiting for a removed port to be unconnected
    // therefore runs to the deadline and returns false.
    const int connected = port != nullptr ? jack_port_connected(port) : -1;
    if (count == 0 ? connected == 0 : connected >= count) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(Millis(2));
  }
}

// A new cycle shows as a changed start time of the current cycle. Cycles that pass between two
// looks count as one, so at least `count` have begun unless the second runs out; that bound keeps
// a stopped server from hanging the caller.
void WaitJackCycles(int count) {
  jack_client_t* client = Helper();
  if (client == nullptr) return;
  jack_nframes_t seen = jack_last_frame_time(client);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (count > 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(Millis(1));
    const jack_nframes_t now = jack_last_frame_time(client);
    if (now != seen) {
      seen = now;
      --count;
    }
  }
}

// A probe client of its own, refused now and then by a running server: try again.
jack_client_t* OpenProbeClient(const std::string& name) {
  jack_client_t* client = nullptr;
  // Without a server the loop ends before its first open. With one, five refusals cost four pauses
  // of 20 ms, and the caller gets null.
  for (int attempt = 0; attempt < 5 && client == nullptr && Helper() != nullptr; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(Millis(20));
    client = jack_client_open(name.c_str(), JackNoStartServer, nullptr);
  }
  // JACK takes callbacks only before the client is activated, so this comes here and the
  // activation is left to the caller.
  if (client != nullptr) jack_on_shutdown(client, OnServerGone, nullptr);
  return client;
}

}  // namespace

Source::Source(const std::string& portName) : m_ring(std::make_unique<MidiRing>(1 << 18)) {
  m_written.reserve(1 << 15);   // no reallocation on JACK's process thread in a usual test
  const std::string client = NextClientName();
  m_client = OpenProbeClient(client);
  if (m_client == nullptr) return;
  m_port = jack_port_register(m_client, portName.c_str(), JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
  // The ring and the port exist by now, and the callback is set before the activation because
  // OnProcess may run as soon as the client is active.
  jack_set_process_callback(m_client, OnProcess, this);
  // On failure Remove leaves m_client null, the one state that Ok, PlayAt and the destructor test.
  if (m_port == nullptr || jack_activate(m_client) != 0) {
    Remove();
    return;
  }
  m_fullName = jack_port_name(m_port);
}

// What was played leaves first; closing the client then stops its callbacks and drops the port.
Source::~Source() {
  if (m_client == nullptr) return;
  // OnProcess empties the ring whether or not a port is connected, so this normally takes a few
  // cycles; the bound is for a server that no longer runs them.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (!m_ring->Empty() && std::chrono::steady_clock::now() < end) WaitJackCycles(1);
  // An empty ring only means that the last message is in a cycle's buffer. Two more cycles let the
  // connected ports read it before the port goes.
  WaitJackCycles(2);
  Remove();
}

void Source::Remove() {
  CloseClient(m_client);
  m_client = nullptr;
}

// The server is asked as well, so a port it no longer knows is not Ok. Helper cannot be null here:
// OpenProbeClient opens a client only when Helper has one.
bool Source::Ok() const { return m_client != nullptr && jack_port_by_name(Helper(), m_fullName.c_str()); }

int Source::OnProcess(uint32_t frames, void* data) {
  auto* self = static_cast<Source*>(data);
  void* buffer = jack_port_get_buffer(self->m_port, frames);
  TakeJackBuffer(buffer);
  // JACK does not empty an output port's MIDI buffer between cycles; without this, old events
  // would be played again. It must come before the first reserve.
  jack_midi_clear_buffer(buffer);
  const jack_nframes_t start = jack_last_frame_time(self->m_client);
  uint32_t earliest = 0;
  size_t size = 0;
  // An entry is 4 offset bytes plus the message: a 3-byte note has size 7 and needs room for 3.
  // One that no longer fits stays at the head of the ring for the next cycle, which keeps the play
  // order.
  while (self->m_ring->Peek(&size) && size - 4 <= jack_midi_max_event_size(buffer)) {
    uint32_t offset = 0;
    self->m_ring->PeekHead(reinterpret_cast<uint8_t*>(&offset), sizeof offset);
    // JACK wants events in time order and inside the cycle. With 256 frames, an offset of 300
    // becomes 255, and a following message with offset 10 is raised to 255 too.
    offset = std::max(std::min(offset, frames - 1), earliest);
    jack_midi_data_t* at = jack_midi_event_reserve(buffer, offset, size - 4);
    // Room is reserved before the entry is popped, so a refusal loses nothing: the message is
    // still queued for the next cycle.
    if (at == nullptr) break;
    self->m_ring->PopInto(at, sizeof offset);
    earliest = offset;
    std::lock_guard<std::mutex> guard(self->m_lock);
    self->m_written.push_back(start + offset);
  }
  HandOnJackBuffer(buffer);
  return 0;
}

// Offset and message go into the ring as one entry, so OnProcess cannot see one without the other.
// A full ring is tried again after each cycle, as OnProcess makes room; after five seconds the
// call returns with the message unplayed.
void Source::PlayAt(const Bytes& message, uint32_t offset) {
  if (m_client == nullptr) return;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!m_ring->Push(reinterpret_cast<const uint8_t*>(&offset), sizeof offset, message.data(), message.size()) &&
         std::chrono::steady_clock::now() < end)
    WaitJackCycles(1);
}

std::vector<uint32_t> Source::WrittenFrames() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_written;
}

bool Source::WaitConnected(Millis deadline, int count) const {
  return WaitPortConnected(m_fullName, deadline, count);
}

bool Source::WaitUnconnected(Millis deadline) const { return WaitPortConnected(m_fullName, deadline, 0); }

Sink::Sink(const std::string& portName) {
  m_messages.reserve(1 << 15);   // no reallocation on JACK's process thread in a usual test
  m_arrivals.reserve(1 << 15);
  const std::string client = NextClientName();
  m_client = OpenProbeClient(client);
  if (m_client == nullptr) return;
  m_port = jack_port_register(m_client, portName.c_str(), JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
  jack_set_process_callback(m_client, OnProcess, this);
  if (m_port == nullptr || jack_activate(m_client) != 0) {
    Remove();
    return;
  }
  m_fullName = jack_port_name(m_port);
}

Sink::~Sink() { Remove(); }

void Sink::Remove() {
  CloseClient(m_client);   // no callback runs after it
  m_client = nullptr;
}

bool Sink::Ok() const { return m_client != nullptr && jack_port_by_name(Helper(), m_fullName.c_str()); }

// JACK's process thread. A test probe may lock: the program's own ports never do.
int Sink::OnProcess(uint32_t frames, void* data) {
  auto* sink = static_cast<Sink*>(data);
  void* buffer = jack_port_get_buffer(sink->m_port, frames);
  const uint32_t count = jack_midi_get_event_count(buffer);
  // A cycle without events ends here, before the lock, so an idle sink never holds up JACK's
  // thread.
  if (count == 0) return 0;
  TakeJackBuffer(buffer);
  std::lock_guard<std::mutex> guard(sink->m_lock);
  const jack_nframes_t start = jack_last_frame_time(sink->m_client);
  for (uint32_t i = 0; i < count; ++i) {
    jack_midi_event_t event;
    // An unreadable event is left out of both lists, so that m_messages[i] and m_arrivals[i] keep
    // describing the same message.
    if (jack_midi_event_get(&event, buffer, i) != 0) continue;
    // The bytes are copied because the event points into JACK's buffer, which is valid for this
    // cycle only.
    sink->m_messages.emplace_back(event.buffer, event.buffer + event.size);
    sink->m_arrivals.push_back(start + event.time);
  }
  HandOnJackBuffer(buffer);
  // Only the message a waiter waits for wakes it.
  if (sink->m_wanted != 0 && sink->m_messages.size() >= sink->m_wanted) sink->m_arrived.notify_all();
  return 0;
}

// m_wanted is set under the lock that OnProcess takes, so no arrival slips between the count and
// the wait. It holds one count, for one waiting thread at a time. A count of 0 is met at once,
// which is how Messages() reads without waiting.
std::vector<Bytes> Sink::WaitForMessages(size_t count, Millis deadline) const {
  std::unique_lock<std::mutex> guard(m_lock);
  m_wanted = count;
  m_arrived.wait_for(guard, deadline, [&] { return m_messages.size() >= count; });
  m_wanted = 0;
  return m_messages;
}

// Both lists are emptied under one lock to stay in step; they keep their reserved room.
void Sink::Clear() {
  std::lock_guard<std::mutex> guard(m_lock);
  m_messages.clear();
  m_arrivals.clear();
}

std::vector<uint32_t> Sink::ArrivalFrames() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_arrivals;
}

uint32_t Sink::CycleFrames() const { return m_client != nullptr ? jack_get_buffer_size(m_client) : 0; }

uint32_t Sink::SampleRate() const { return m_client != nullptr ? jack_get_sample_rate(m_client) : 0; }

// The difference is unsigned, so it stays right when the 32-bit frame clock wraps: a clock of
// 96300 in a cycle begun at 96256 gives 44.
uint32_t Sink::FramesIntoCycle() const {
  return m_client != nullptr ? jack_frame_time(m_client) - jack_last_frame_time(m_client) : 0;
}

bool Sink::WaitConnected(Millis deadline, int count) const {
  return WaitPortConnected(m_fullName, deadline, count);
}

XrunCounter::XrunCounter() {
  Helper();
  const std::string name = NextClientName();
  for (int attempt = 0; attempt < 5 && m_client == nullptr && Helper() != nullptr; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(Millis(20));   // refused now and then: try again
    m_client = jack_client_open(name.c_str(), JackNoStartServer, nullptr);
  }
  if (m_client == nullptr) return;
  jack_set_xrun_callback(m_client, OnXrun, this);
  // This callback does no audio work; it counts cycles so that Settle can tell that JACK has moved
  // on.
  jack_set_process_callback(m_client, OnProcess, this);
  if (jack_activate(m_client) != 0) {
    CloseClient(m_client);
    m_client = nullptr;
  }
}

XrunCounter::~XrunCounter() {
  CloseClient(m_client);
}

int XrunCounter::OnXrun(void* counter) {
  static_cast<XrunCounter*>(counter)->m_xruns.fetch_add(1);
  return 0;
}

int XrunCounter::OnProcess(uint32_t, void* counter) {
  static_cast<XrunCounter*>(counter)->m_cycles.fetch_add(1);
  return 0;
}

// The first cycle counted may have been under way when the wait began; the second one shows that a
// further cycle has run.
void XrunCounter::Settle() const {
  if (m_client == nullptr) return;
  const uint64_t start = m_cycles.load();
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (m_cycles.load() < start + 2 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(Millis(1));
}

namespace {

// What CheckDelivery last found missing, for the failure of RunUntilDelivered: what was sent and
// what arrived.
thread_local std::string g_lastMissing;

// Messages as a failure lists them: "[90 3C 64, 80 3C 00]", or "nothing".
std::string Listed(const std::vector<Bytes>& messages) {
  if (messages.empty()) return "nothing";
  std::string text = "[";
  for (size_t i = 0; i < messages.size(); ++i) text += (i ? ", " : "") + Hex(messages[i]);
  return text + "]";
}

}  // namespace

Delivery CheckDelivery(const std::vector<Bytes>& got, const std::vector<Bytes>& sent) {
  // Cleared first, so that a failure message never quotes what an earlier check found missing.
  g_lastMissing.clear();
  if (got == sent) return Delivery::Complete;
  // Each message that arrived must be the next one sent that matches, further on than the last.
  size_t next = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    // Taking the earliest match is enough to tell left-out messages from reordered ones. For A, B,
    // C sent, an arrived A, C matches at 0 and 2 and is Missing; an arrived C, A matches C at 2,
    // then finds no A from 3 on and fails.
    size_t j = next;
    while (j < sent.size() && sent[j] != got[i]) ++j;
    if (j == sent.size()) {
      ADD_FAILURE() << "message " << i << " that arrived (" << Hex(got[i])
                    << ") is not among those sent after message " << next
                    << ": a duplicate, a reordering or a wrong byte, which no missed cycle explains";
      // RunUntilDelivered looks for a test failure before it looks at this value, so Complete here
      // does not pass the run.
      return Delivery::Complete;
    }
    next = j + 1;
  }
  g_lastMissing = "sent " + Listed(sent) + "; arrived " + Listed(got);
  return Delivery::Missing;
}

Delivery CheckDelivery(const std::string& got, const std::vector<Bytes>& sent) {
  g_lastMissing.clear();
  std::string whole;
  for (const Bytes& m : sent) whole.append(m.begin(), m.end());
  if (got == whole) return Delivery::Complete;
  // `at` is a byte offset into the stream, `next` an index into `sent`. If 90 3C 40 and 80 3C 00
  // were sent and only 80 3C 00 arrived, index 0 differs, index 1 matches, `at` becomes 3 and the
  // result is Missing. A message cut short at the end matches nothing and fails.
  size_t at = 0, next = 0;
  while (at < got.size()) {
    size_t j = next;
    while (j < sent.size() && got.compare(at, sent[j].size(), std::string(sent[j].begin(), sent[j].end())) != 0) ++j;
    if (j == sent.size()) {
      ADD_FAILURE() << "the bytes that arrived at offset " << at
                    << " are not a message sent after message " << next
                    << ": a duplicate, a reordering or a wrong byte, which no missed cycle explains";
      return Delivery::Complete;
    }
    at += sent[j].size();
    next = j + 1;
  }
  g_lastMissing = "sent " + Listed(sent) + "; arrived " + std::to_string(got.size()) + " bytes: " +
                  Hex(Bytes(got.begin(), got.end()));
  return Delivery::Missing;
}

bool RunUntilDelivered(XrunCounter& xruns, int tries, const std::function<void()>& run,
                       const std::function<Delivery()>& judge) {
  for (int i = 0; i < tries; ++i) {
    // Read before the run, so that an xrun at any moment of it raises the count.
    const uint64_t before = xruns.Count();
    run();
    // HasFailure covers the whole test so far, so a failure from before this call also ends it
    // after one run.
    if (::testing::Test::HasFailure()) return false;
    const Delivery delivered = judge();
    if (::testing::Test::HasFailure()) return false;
    if (delivered == Delivery::Complete) return true;
    // JACK may report an xrun a little after the run; comparing the counts without this wait could
    // blame the program for a missed cycle.
    xruns.Settle();
    if (xruns.Count() == before) {
      ADD_FAILURE() << "messages went missing while JACK kept every cycle (" << g_lastMissing << ")";
      return false;
    }
  }
  ADD_FAILURE() << "every one of " << tries << " runs missed messages in cycles JACK missed (the last: "
                << g_lastMissing << ")";
  return false;
}

std::vector<std::string> PortNames(const std::string& pattern) {
  std::vector<std::string> names;
  jack_client_t* client = Helper();
  if (client == nullptr) return names;
  // JACK returns null when nothing matches, otherwise a null-terminated array that the caller
  // releases with jack_free; the names are copied out before that.
  if (const char** ports = jack_get_ports(client, pattern.c_str(), nullptr, 0)) {
    for (const char** p = ports; *p != nullptr; ++p) names.push_back(*p);
    jack_free(ports);
  }
  return names;
}

uint64_t PortId(const std::string& name) {
  jack_client_t* client = Helper();
  if (client == nullptr) return 0;
  const jack_port_t* port = jack_port_by_name(client, name.c_str());
  return port ? static_cast<uint64_t>(jack_port_uuid(port)) : 0;
}

std::vector<std::string> Connections(const std::string& name) {
  std::vector<std::string> names;
  jack_client_t* client = Helper();
  if (client == nullptr) return names;
  const jack_port_t* port = jack_port_by_name(client, name.c_str());
  if (port == nullptr) return names;
  // The variant with a client is needed because the port belongs to another client;
  // jack_port_get_connections answers only for a client's own ports.
  if (const char** ports = jack_port_get_all_connections(client, port)) {
    for (const char** p = ports; *p != nullptr; ++p) names.push_back(*p);
    jack_free(ports);
  }
  return names;
}

std::string Hex(const Bytes& bytes) {
  std::string text;
  char digits[4];
  for (uint8_t b : bytes) {
    // Two digits, a space and the closing zero fill the four chars exactly. The last space is
    // taken off after the loop.
    std::snprintf(digits, sizeof digits, "%02X ", b);
    text += digits;
  }
  if (!text.empty()) text.pop_back();
  return text;
}

// Sends at least once, even with a deadline of 0. Another message's arrival ends a round's wait
// early and leads to the next send. Each round searches everything the sink holds, so a marker
// that arrives after its own round is found in the next.
bool MarkerCrosses(const std::function<void()>& send, const Sink& sink, const Bytes& marker, Millis deadline,
                   Millis every) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  do {
    const size_t before = sink.Messages().size();
    send();
    for (const Bytes& message : sink.WaitForMessages(before + 1, every))
      if (message == marker) return true;
  } while (std::chrono::steady_clock::now() < end);
  return false;
}

}  // namespace probe
