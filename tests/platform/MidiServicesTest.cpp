// MidiServicesTest.cpp
// The MIDI services against real JACK ports that the test makes with the probe.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <jack/jack.h>
#include <jack/midiport.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <numeric>
#include <thread>

#include "JackProbe.h"
#include "JackRestart.h"
#include "tests/support/MidiTestHelpers.h"
#include "platform/MidiLayer.h"
#include "platform/MidiPortList.h"
#include "platform/MidiRing.h"
#include "platform/MidiServices.h"

// Checks the port-name helpers and the message ring on their own, then drives the midiIn and
// midiOut calls against live JACK ports, and at the end against private servers that are killed
// under open ports. A probe source or sink plays the part of another program; Recorder collects
// what an input callback sees, and OpenInput and OpenOutput tie an open, connected port to a
// scope. Delivery checks hand probe::RunUntilDelivered a run and a judgement of it, and since the
// run can be repeated, its body clears what an earlier one left. The chosen layer is shared by the
// whole process, so the fixture replaces it before each test. Tests that kill a server come in
// pairs: a parent that starts the test program again, and a child, told by an environment
// variable, that does the work.
extern char** environ;

namespace {

using probe::Bytes;
using probe::Hex;
// A deadline, not a delay: Recorder's waits end as soon as their condition holds, so its length
// costs time there only when something fails to come.
const probe::Millis kWait(5000);
// How often a delivery may be tried when JACK misses cycles; the arrival test also uses it as the
// number of message pairs it may send within one run.
const int kTries = 5;

// ---------------------------------------------------------------------------------------------
// Pure helpers
// ---------------------------------------------------------------------------------------------
TEST(MidiPortList, OwnPortsAreTheProgramsClientsOnly) {
  // The client part before the colon must be the bare name or the name followed by groups of a
  // dash and digits, shown here with up to three groups. Wirrow-4242-17-01 passes; Wirrow-4242-
  // fails on its empty last group, Wirrow-x1 on a letter, Wirrowing on the missing dash. What
  // stands after the colon does not count, and a name with no colon is no port name.
  const struct {
    const char* name;
    bool own;
  } kCases[] = {
      {"Wirrow:in", true},
      {"Wirrow-01:out", true},
      {"Wirrow-123:in", true},
      {"Wirrow-4242-17:out", true},
      {"Wirrow-4242-17-01:out", true},
      {"Wirrow-4242-:out", false},
      {"Wirrow:Wirrow in 128:0", true},
      {"Wirrow-:in", false},
      {"Wirrow-x1:in", false},
      {"Wirrowing:in", false},
      {"probe:Wirrow", false},
      {"Wirrow", false},
  };
  for (const auto& c : kCases) EXPECT_EQ(IsOwnMidiPort(c.name), c.own) << c.name;
}

TEST(MidiPortList, APortIsFoundAgainByNameAndOccurrence) {
  // A port is remembered as its name and how many equal names stand before it. Here the twin at
  // index 1 has occurrence 0 and the one at index 3 has occurrence 1, so the loop must get each
  // index back, the twins' included.
  const std::vector<std::string> before = {"a:x", "b:twin", "c:y", "b:twin"};
  for (size_t i = 0; i < before.size(); ++i)
    EXPECT_EQ(FindMidiPort(before, before[i], MidiPortOccurrence(before, i)), int(i)) << i;
  // Ports came and went: the second twin is now first in the list, the first is gone.
  const std::vector<std::string> after = {"b:twin", "d:z", "a:x"};
  EXPECT_EQ(FindMidiPort(after, "a:x", 0), 2);
  EXPECT_EQ(FindMidiPort(after, "b:twin", 0), 0);
  // One twin is left, so occurrence 1 gives -1 and does not fall back on the other port of that
  // name, which would join a cable to the wrong device.
  EXPECT_EQ(FindMidiPort(after, "b:twin", 1), -1);
  EXPECT_EQ(FindMidiPort(after, "c:y", 0), -1);
}

TEST(MidiRing, PushesAndPopsInAnyMixKeepEveryMessageWholeInOrderAndTheFullCapacity) {
  // Against a plain queue: a push fits exactly when the messages held, each padded to 4 bytes with
  // its 4-byte length, leave room; that holds across the wrap and after a return to the start.
  MidiRing ring(64);
  // The model holds what the ring should hold, in order, and `held` the bytes those messages take
  // in it. Together they predict the outcome of each push and pop.
  std::deque<std::vector<uint8_t>> model;
  size_t held = 0;
  // The 4-byte length and the message, rounded up to a multiple of 4: an empty message takes 4
  // bytes, one of 1 to 4 bytes takes 8, one of 39 takes (4 + 39 + 3) / 4 * 4 = 44.
  auto footprint = [](size_t size) { return (4 + size + 3) / 4 * 4; };
  uint32_t seed = 12345;
  // A linear congruential generator with a fixed seed, so a failing step number fails again in the
  // next run. The upper 16 bits are used because the low bits of such a generator repeat after
  // short periods; the unsigned multiplication wraps by definition.
  auto next = [&seed] { return (seed = seed * 1103515245u + 12345u) >> 16; };
  std::vector<uint8_t> out;
  for (int step = 0; step < 20000; ++step) {
    // About two steps in three push up to 39 bytes, which keeps the ring near full, so that
    // refusals are met as well as fits. The other steps pop, from an empty ring too.
    if (next() % 3 != 0) {
      std::vector<uint8_t> in(next() % 40);
      for (auto& b : in) b = uint8_t(next());
      // The whole 64 bytes must be usable, with none kept back to tell full from empty. With 44
      // held, a message of 16 bytes takes 20 and just fits; one of 17 takes 24 and must be
      // refused.
      const bool fits = held + footprint(in.size()) <= 64;
      ASSERT_EQ(ring.Push(in.data(), in.size()), fits) << step;
      // The comma keeps both updates under the one condition: the byte count and the model have to
      // move together, or later predictions are wrong.
      if (fits) held += footprint(in.size()), model.push_back(in);
    } else {
      // A pop from an empty ring must answer false; there is then no front in the model to compare
      // with, so the step ends.
      ASSERT_EQ(ring.Pop(out), !model.empty()) << step;
      if (model.empty()) continue;
      ASSERT_EQ(out, model.front()) << step;
      held -= footprint(out.size());
      model.pop_front();
    }
  }
}

TEST(MidiRing, AMessageIntoAnEmptyRingGoesToTheStartWithoutLosingRoom) {
  MidiRing ring(64);
  // 60 bytes and their 4-byte length are exactly the 64 of the ring; 61 would be padded to 68.
  ASSERT_TRUE(ring.Holds(60));
  ASSERT_FALSE(ring.Holds(61));
  const std::vector<uint8_t> a(12, 0xAA), b(4, 0xBB), c(20, 0xCC), d(28, 0xDD);
  std::vector<uint8_t> out;
  ASSERT_TRUE(ring.Push(a.data(), a.size()));   // 16 bytes at 0
  ASSERT_TRUE(ring.Pop(out));
  ASSERT_TRUE(ring.Push(b.data(), b.size()));   // into an empty ring: at 0 again, the lap's rest skipped
  ASSERT_TRUE(ring.Push(c.data(), c.size()));
  // The skipped bytes are free although the consumer has not passed them yet: d fills the ring.
  ASSERT_TRUE(ring.Push(d.data(), d.size()));
  // b takes 8 bytes, c 24 and d 32, together 64. Even an empty message needs 4 bytes for its
  // length, so it is refused.
  EXPECT_FALSE(ring.Push(b.data(), 0));
  for (const auto* in : {&b, &c, &d}) {
    ASSERT_TRUE(ring.Pop(out));
    EXPECT_EQ(out, *in);
  }
  EXPECT_TRUE(ring.Empty());
}

TEST(MidiRing, AFullRingRefusesAMessageWholeAndTakesItOnceThereIsRoom) {
  MidiRing ring(64);
  const std::vector<uint8_t> a(28, 0xAA), b(28, 0xBB), c(1, 0xCC);
  ASSERT_TRUE(ring.Push(a.data(), a.size()));
  ASSERT_TRUE(ring.Push(b.data(), b.size()));   // 64 bytes used
  // One byte would take 8 and none are free. The refusal must leave nothing of the message behind:
  // the pops below give a, b and then the c that was pushed later, once each.
  EXPECT_FALSE(ring.Push(c.data(), c.size()));
  // The refusal has to come from the size alone, before a byte is read, as the pointer is null.
  EXPECT_FALSE(ring.Push(nullptr, 61));          // can never fit
  std::vector<uint8_t> out;
  ASSERT_TRUE(ring.Pop(out));
  EXPECT_EQ(out, a);
  ASSERT_TRUE(ring.Push(c.data(), c.size()));
  ASSERT_TRUE(ring.Pop(out));
  EXPECT_EQ(out, b);
  ASSERT_TRUE(ring.Pop(out));
  EXPECT_EQ(out, c);
}

TEST(MidiRing, AStampPushedBesideAMessageIsReadWithoutTakingItAndLeftOutOfTheBytes) {
  // Stamps of 4 bytes beside messages of every length, so that head and bytes straddle the end
  // of the buffer at every place in turn.
  MidiRing ring(64);
  std::vector<uint8_t> out;
  for (uint32_t i = 0; i < 200; ++i) {
    // Messages run through 1 to 23 bytes and fillers through 0 to 6, so the same pair of lengths
    // comes again only after 161 rounds. The largest pair takes 12 + 32 = 44 bytes, so both fit
    // the ring in each round.
    const std::vector<uint8_t> message(1 + i % 23, uint8_t(i));
    const std::vector<uint8_t> filler(i % 7, 0xEE);
    ASSERT_TRUE(ring.Push(filler.data(), filler.size()));   // moves the next message along
    // Stamp and bytes go in by one push, under one length, so the consumer cannot find a stamp
    // whose message is still to come.
    ASSERT_TRUE(ring.Push(reinterpret_cast<const uint8_t*>(&i), sizeof i, message.data(), message.size())) << i;
    ASSERT_TRUE(ring.Pop(out));
    uint32_t stamp = 0;
    ASSERT_TRUE(ring.PeekHead(reinterpret_cast<uint8_t*>(&stamp), sizeof stamp));
    EXPECT_EQ(stamp, i);
    size_t size = 0;
    ASSERT_TRUE(ring.Peek(&size));
    EXPECT_EQ(size, sizeof i + message.size()) << "the stamp counts in the message's size";
    // The two ways to take a message without its stamp, in turn: Pop leaves out the first 4 bytes
    // and sizes `out` itself, while PopInto writes to memory the caller has sized from Peek, here
    // the full size less the stamp.
    if (i % 2 == 0) {
      ASSERT_TRUE(ring.Pop(out, sizeof stamp));
    } else {
      out.assign(size - sizeof stamp, 0);
      ring.PopInto(out.data(), sizeof stamp);
    }
    EXPECT_EQ(out, message) << i;
    EXPECT_TRUE(ring.Empty());
  }
  // With nothing queued there is no head to read: PeekHead must say so and not give the stamp of
  // the message just taken.
  uint32_t none = 0;
  EXPECT_FALSE(ring.PeekHead(reinterpret_cast<uint8_t*>(&none), sizeof none));
}

TEST(MidiRing, AProducerAndAConsumerThreadPassEveryMessageInOrder) {
  MidiRing ring(256);
  const uint32_t kCount = 20000;
  std::thread producer([&] {
    // `i` moves on only after a push that was taken, so a refused message is offered again
    // unchanged; the yield lets the consumer make room.
    for (uint32_t i = 0; i < kCount;) {
      uint8_t message[8];
      const size_t size = 1 + i % sizeof message;
      // Size and first byte both follow from i, so the consumer can work out what message i must
      // be. A lost, doubled or swapped message then differs from what it expects.
      for (size_t k = 0; k < size; ++k) message[k] = uint8_t(i + k);
      if (ring.Push(message, size)) ++i;
      else std::this_thread::yield();
    }
  });
  std::vector<uint8_t> out;
  // Mismatches are counted and checked after the join. An ASSERT in the loop would return while
  // the producer is still joinable, and destroying a joinable std::thread ends the program.
  uint32_t wrong = 0;
  for (uint32_t i = 0; i < kCount;) {
    if (!ring.Pop(out)) {
      std::this_thread::yield();
      continue;
    }
    bool same = out.size() == 1 + i % 8;
    for (size_t k = 0; same && k < out.size(); ++k) same = out[k] == uint8_t(i + k);
    wrong += !same;
    ++i;
  }
  producer.join();
  EXPECT_EQ(wrong, 0u);
}

// ---------------------------------------------------------------------------------------------
// Against JACK
// ---------------------------------------------------------------------------------------------
// The names a layer lists, by device id: the chosen one's through the services, or another's.
std::vector<std::string> InNames() {
  std::vector<std::string> names;
  for (UINT id = 0; id < midiInGetNumDevs(); ++id) {
    MIDIINCAPSA caps{};
    EXPECT_EQ(midiInGetDevCapsA(id, &caps, sizeof caps), MMSYSERR_NOERROR);
    // The position in the list is the device id, so an entry is added even when the query failed;
    // leaving it out would shift the ids of the names after it.
    names.push_back(caps.szPname);
  }
  return names;
}

std::vector<std::string> OutNames() {
  std::vector<std::string> names;
  for (UINT id = 0; id < midiOutGetNumDevs(); ++id) {
    MIDIOUTCAPSA caps{};
    EXPECT_EQ(midiOutGetDevCapsA(id, &caps, sizeof caps), MMSYSERR_NOERROR);
    names.push_back(caps.szPname);
  }
  return names;
}

// Asks the given layer directly and not the chosen one, so a test can look through a second layer
// while ports are open on the first.
std::vector<std::string> InNames(MidiLayer& layer) {
  std::vector<std::string> names;
  for (UINT id = 0; id < layer.InGetNumDevs(); ++id) {
    MIDIINCAPSA caps{};
    EXPECT_EQ(layer.InGetDevCaps(id, &caps, sizeof caps), MMSYSERR_NOERROR);
    names.push_back(caps.szPname);
  }
  return names;
}

std::vector<std::string> OutNames(MidiLayer& layer) {
  std::vector<std::string> names;
  for (UINT id = 0; id < layer.OutGetNumDevs(); ++id) {
    MIDIOUTCAPSA caps{};
    EXPECT_EQ(layer.OutGetDevCaps(id, &caps, sizeof caps), MMSYSERR_NOERROR);
    names.push_back(caps.szPname);
  }
  return names;
}

// With equal names the first position is given. A missing name is recorded as a failure without
// ending the test, and the UINT(-1) then returned is also the value of MIDI_OWN_PORT.
UINT IdOf(const std::vector<std::string>& names, const std::string& name) {
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return static_cast<UINT>(i);
  ADD_FAILURE() << name << " is not listed";
  return UINT(-1);
}

// The text for MMSYSERR_NODRIVER is not fixed: the tests below look in it for the name of the port
// that failed last. Read it right after the failing call, before another call fails.
std::string ErrorText(MMRESULT code) {
  char text[MAXERRORLENGTH];
  EXPECT_EQ(midiInGetErrorTextA(code, text, sizeof text), MMSYSERR_NOERROR);
  return text;
}

// For a failed check: the code and the layer's text for it.
std::string Why(MMRESULT code) { return std::to_string(code) + ": " + ErrorText(code); }

// What an input port's callback saw, with the forwarding end's habit of re-queueing every buffer
// that comes back with data.
class Recorder {
public:
  // One callback as it was at that moment. `param1` is the packed message for MIM_DATA and the
  // address of the MIDIHDR for MIM_LONGDATA; bytes and flags are copied because the header goes on
  // being used after the callback.
  struct Call {
    UINT message;
    DWORD_PTR param1;
    Bytes data;        // MIM_LONGDATA: the recorded bytes
    DWORD flags;       // MIM_LONGDATA: the header's flags when it came back
  };

  // The instance value given to the open brings the Recorder back to this static function. The
  // counters are updated and the buffer is queued again before the lock is taken, and the call is
  // published last, so a test woken by it finds the counters up to date and no layer call runs
  // under the lock.
  static void Proc(HMIDIIN handle, UINT message, DWORD_PTR instance, DWORD_PTR param1, DWORD_PTR) {
    auto* self = reinterpret_cast<Recorder*>(instance);
    Call call{message, param1, {}, 0};
    // Counted and not asserted: the callback runs on another thread, and the test reads the count
    // once everything has ended.
    if (self->closed.load()) self->callsAfterClose.fetch_add(1);
    if (message == MIM_LONGDATA) {
      auto* header = reinterpret_cast<MIDIHDR*>(param1);
      // The copy must come before the buffer is queued again below, since from then on the layer
      // may write the next message into it.
      call.data.assign(header->lpData, header->lpData + header->dwBytesRecorded);
      call.flags = header->dwFlags;
      // A buffer that comes back without bytes was handed back by a reset. Queueing it again would
      // put it straight back into the layer that is being emptied.
      if (self->requeue && header->dwBytesRecorded != 0) {
        if (midiInUnprepareHeader(handle, header, sizeof *header) != MMSYSERR_NOERROR ||
            midiInPrepareHeader(handle, header, sizeof *header) != MMSYSERR_NOERROR ||
            midiInAddBuffer(handle, header, sizeof *header) != MMSYSERR_NOERROR)
          self->requeueFailures.fetch_add(1);
      }
    }
    if (std::this_thread::get_id() == self->testThread) self->callsOnCaller.fetch_add(1);
    if (self->slow) {
      // A callback that takes its time: a close must wait for it to end.
      std::this_thread::sleep_for(std::chrono::microseconds(300));
      // The second look, after the sleep, catches a close that returned while this callback was
      // still running; the look at the top catches callbacks that start after the close.
      if (self->closed.load()) self->callsAfterClose.fetch_add(1);
    }
    std::lock_guard<std::mutex> guard(self->lock);
    // Port states go to a list of their own and other messages are not kept, so the counts in
    // WaitFor are counts of short and long messages alone.
    if (message == MIM_DATA || message == MIM_LONGDATA) self->calls.push_back(call);
    if (message == MIM_PORTSTATE) self->states.push_back(static_cast<MMRESULT>(param1));
    self->arrived.notify_all();
  }

  // Waits until the last port state the callback was told is `state`; false after the deadline.
  bool WaitForState(MMRESULT state, probe::Millis deadline = kWait) {
    std::unique_lock<std::mutex> guard(lock);
    return arrived.wait_for(guard, deadline, [&] { return !states.empty() && states.back() == state; });
  }

  // Waits until `count` data callbacks have come, or the deadline passes; returns them all.
  std::vector<Call> WaitFor(size_t count, probe::Millis deadline = kWait) {
    // The result is a copy made under the lock, while callbacks may still be arriving. It can hold
    // more than `count`, or fewer after the deadline, so callers check its size. A count of 0
    // returns at once with what is there.
    std::unique_lock<std::mutex> guard(lock);
    arrived.wait_for(guard, deadline, [&] { return calls.size() >= count; });
    return calls;
  }
  // Empties the data calls only: port states and the counters of late, misplaced and failed calls
  // keep adding up over repeated runs.
  void Clear() {
    std::lock_guard<std::mutex> guard(lock);
    calls.clear();
  }

  // `requeue` and `slow` are plain bools that the callback thread reads without the lock, so they
  // are set before the port is opened and then left alone.
  bool requeue = true;
  bool slow = false;
  // Set once the close has returned and not before: a callback that runs during the close is
  // allowed and must not be counted.
  std::atomic<bool> closed{false};
  std::atomic<int> callsAfterClose{0};
  std::atomic<int> callsOnCaller{0};
  std::atomic<int> requeueFailures{0};
  // The thread that makes the Recorder. For callsOnCaller to mean anything, that has to be the
  // thread that also makes the midiIn calls.
  std::thread::id testThread = std::this_thread::get_id();

private:
  std::mutex lock;
  std::condition_variable arrived;
  std::vector<Call> calls;
  std::vector<MMRESULT> states;   // MIM_PORTSTATE, in order
};

// Two system-exclusive buffers of 1024 bytes, as the forwarding end queues them.
struct SysexBuffers {
  // The headers point into this same object, so while they are queued it must stay where it is. A
  // byte copy of it serves for comparing, not for queueing.
  char data[2][1024];
  MIDIHDR headers[2];
  SysexBuffers() {
    std::memset(data, 0, sizeof data);
    // Length 1024, nothing recorded and no flags set: a header starts unprepared, as the services
    // demand before the first prepare.
    for (int i = 0; i < 2; ++i) headers[i] = MIDIHDR{data[i], 1024, 0, 0, 0, nullptr, 0};
  }
  // Each header is prepared before it is added, because an unprepared one is refused with
  // MIDIERR_UNPREPARED. The queue order is the order in which the buffers are filled.
  void Queue(HMIDIIN handle) {
    for (MIDIHDR& header : headers) {
      ASSERT_EQ(midiInPrepareHeader(handle, &header, sizeof header), MMSYSERR_NOERROR);
      ASSERT_EQ(midiInAddBuffer(handle, &header, sizeof header), MMSYSERR_NOERROR);
    }
  }
};

using midi_test::Sysex;

// What a recorder saw, one entry per callback, for probe::CheckDelivery: a short message as the
// four bytes of its packed value, lowest first; a long one as the bytes recorded.
Bytes Packed(DWORD_PTR packed) {
  // 0x403C90 becomes 90 3C 40 00. The result has four bytes whatever the message's length, so
  // expected values have to go through Packed as well.
  return {uint8_t(packed), uint8_t(packed >> 8), uint8_t(packed >> 16), uint8_t(packed >> 24)};
}
std::vector<Bytes> Seen(const std::vector<Recorder::Call>& calls) {
  std::vector<Bytes> seen;
  // The recorder keeps two kinds of call, so what is not MIM_DATA here is MIM_LONGDATA. One that
  // came back empty gives an empty entry and is not passed over.
  for (const Recorder::Call& call : calls) seen.push_back(call.message == MIM_DATA ? Packed(call.param1) : call.data);
  return seen;
}

// An input port of the layer opened on a probe source, started, and connected.
struct OpenInput {
  HMIDIIN handle = nullptr;
  // The buffers are queued before the start, so that the first system-exclusive message already
  // finds one. The constructor returns after the connection is seen in JACK; what the source
  // played earlier would reach nobody.
  OpenInput(const probe::Source& source, Recorder& recorder, SysexBuffers* buffers = nullptr) {
    const UINT id = IdOf(InNames(), source.FullName());
    const MMRESULT opened = midiInOpen(&handle, id, reinterpret_cast<DWORD_PTR>(&Recorder::Proc),
                                       reinterpret_cast<DWORD_PTR>(&recorder), CALLBACK_FUNCTION);
    EXPECT_EQ(opened, MMSYSERR_NOERROR) << Why(opened);
    if (buffers) buffers->Queue(handle);
    EXPECT_EQ(midiInStart(handle), MMSYSERR_NOERROR);
    EXPECT_TRUE(source.WaitConnected(kWait));
  }
  ~OpenInput() {
    if (handle) {
      // The reset hands queued buffers back through the callback with no bytes, which the Recorder
      // does not queue again, so none is left in the layer when the port closes.
      midiInReset(handle);
      midiInStop(handle);
      EXPECT_EQ(midiInClose(handle), MMSYSERR_NOERROR);
    }
  }
};

struct OpenOutput {
  HMIDIOUT handle = nullptr;
  // Waits until JACK shows the connection before the test may send: a message played earlier would
  // be lost and look like a fault of the services.
  explicit OpenOutput(const probe::Sink& sink) {
    const UINT id = IdOf(OutNames(), sink.FullName());
    const MMRESULT opened = midiOutOpen(&handle, id, 0, 0, CALLBACK_NULL);
    EXPECT_EQ(opened, MMSYSERR_NOERROR) << Why(opened);
    EXPECT_TRUE(sink.WaitConnected(kWait));
  }
  ~OpenOutput() {
    if (handle) {
      EXPECT_EQ(midiOutClose(handle), MMSYSERR_NOERROR);
    }
  }
};

// Keeps changing JACK's graph (a connection made and undone over and over) on a client of its own,
// so that every client keeps receiving JACK's notifications while the test opens and closes ports.
class GraphChurn {
public:
  // If no client can be had, the constructor leaves the thread unstarted and the graph is simply
  // not disturbed; the destructor checks both for that case.
  GraphChurn() {
    m_client = jack_client_open("churn", JackNoStartServer, nullptr);
    if (m_client == nullptr) return;
    jack_port_t* out = jack_port_register(m_client, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    jack_port_t* in = jack_port_register(m_client, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    jack_activate(m_client);
    // The thread gets the port names as strings of its own and needs no port pointer. The loop has
    // no pause, so notifications keep coming for as long as the object lives.
    m_thread = std::thread([this, from = std::string(jack_port_name(out)), to = std::string(jack_port_name(in))] {
      while (!m_stop.load()) {
        jack_connect(m_client, from.c_str(), to.c_str());
        jack_disconnect(m_client, from.c_str(), to.c_str());
      }
    });
  }
  ~GraphChurn() {
    // Stop, join, then close: the thread uses the client in each turn of its loop, so the client
    // must not go before the thread has ended.
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    if (m_client != nullptr) jack_client_close(m_client);
  }

private:
  jack_client_t* m_client = nullptr;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

// Each test gets a layer that has not yet looked at JACK, because a layer goes on listing the
// ports of its first look, and a counter of missed cycles to pass to RunUntilDelivered. A failed
// ASSERT in SetUp keeps the test body from running.
class MidiServices : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(xruns.Ok()) << "needs a JACK server: source scripts/services.sh; wirrow_start_jack 1024";
    // Its catalogue is taken at the test's first look, once the test's own ports are there.
    midi_test::UseFreshMidiLayer();
  }
  probe::XrunCounter xruns;
};

TEST_F(MidiServices, ListsJackPortsInCreationOrderWithWholeNamesAndLeavesItsOwnPortsOut) {
  probe::Source keys("keys");
  // Far longer than the 31 characters a device name has in the classic MIDI structures, so a name
  // cut to that length would fail the comparison.
  probe::Source longName(std::string(120, 'k') + " and a name longer than thirty-one characters");
  probe::Sink synth("synth");
  probe::Sink drums("drums");
  ASSERT_TRUE(keys.Ok() && longName.Ok() && synth.Ok() && drums.Ok());
  const std::vector<std::string> ins = {keys.FullName(), longName.FullName()};
  const std::vector<std::string> outs = {synth.FullName(), drums.FullName()};
  EXPECT_EQ(InNames(), ins);
  EXPECT_EQ(OutNames(), outs);

  // The layer's own ports, made when it opens a port, are never listed: not by another layer
  // made while they are open either.
  Recorder recorder;
  OpenInput in(keys, recorder);
  OpenOutput out(synth);
  const std::unique_ptr<MidiLayer> later = MakeSystemMidiLayer();
  EXPECT_EQ(InNames(*later), ins);
  EXPECT_EQ(OutNames(*later), outs);
}

TEST_F(MidiServices, AnIdKeepsNamingItsPortWhilePortsComeAndGo) {
  probe::Source a("a");
  auto b = std::make_unique<probe::Source>("b");
  probe::Source c("c");
  // This first look fixes the catalogue. From here on the ids 0, 1 and 2 mean a, b and c, whatever
  // JACK lists later.
  const std::vector<std::string> names = InNames();
  ASSERT_EQ(names, (std::vector<std::string>{a.FullName(), b->FullName(), c.FullName()}));
  const std::string bName = b->FullName();

  b.reset();
  probe::Source d("d");   // may take the place b had in JACK's own list
  // b is gone and d has come, yet the list stays as it was: dropping b would turn c's id 2 into 1,
  // and an id a caller had kept would open another port.
  EXPECT_EQ(InNames(), names);

  HMIDIIN handle = nullptr;
  // Id 1 is b, which was listed but no longer exists. That is MMSYSERR_NODRIVER with the port's
  // name in the text, not the MMSYSERR_BADDEVICEID of an id that was never given out.
  EXPECT_EQ(midiInOpen(&handle, 1, reinterpret_cast<DWORD_PTR>(&Recorder::Proc), 0, CALLBACK_FUNCTION),
            MMSYSERR_NODRIVER);
  EXPECT_NE(ErrorText(MMSYSERR_NODRIVER).find(bName), std::string::npos) << ErrorText(MMSYSERR_NODRIVER);

  Recorder recorder;
  std::vector<Recorder::Call> calls;
  ASSERT_TRUE(probe::RunUntilDelivered(xruns, kTries, [&] {
    OpenInput in(c, recorder);
    recorder.Clear();
    d.Play({0x90, 0x0D, 0x7F});   // played first: it would arrive first on a wrong connection
    c.Play({0x90, 0x0C, 0x7F});
    calls = recorder.WaitFor(1);
  }, [&] { return probe::CheckDelivery(Seen(calls), {Packed(0x7F0C90)}); }));
  ASSERT_EQ(calls.size(), 1u);
  // Key 0x0C is c's; a handle joined to d by mistake would have given 0x7F0D90.
  EXPECT_EQ(calls[0].param1, 0x7F0C90u);
}

TEST_F(MidiServices, TwoPortsWithTheSamePortNameAreBothListedAndIdsFollowPositions) {
  probe::Source first("twin");
  probe::Source second("twin");
  ASSERT_EQ(InNames(), (std::vector<std::string>{first.FullName(), second.FullName()}));

  Recorder recorder;
  std::vector<Recorder::Call> calls;
  ASSERT_TRUE(probe::RunUntilDelivered(xruns, kTries, [&] {
    OpenInput in(second, recorder);
    recorder.Clear();
    first.Play({0xB0, 0x07, 0x01});
    // Both twins send the same controller with different values, so the last byte tells which one
    // the handle is joined to: 0x0207B0 comes from the second, 0x0107B0 would be from the first.
    second.Play({0xB0, 0x07, 0x02});
    calls = recorder.WaitFor(1);
  }, [&] { return probe::CheckDelivery(Seen(calls), {Packed(0x0207B0)}); }));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].param1, 0x0207B0u);
}

// `bytes` and `packed` are one message in two forms, byte k in bits 8k and up, with 0 above the
// message's end. The two tests that follow run the same table through an input and an output, so a
// case added here covers both directions.
const struct ShortCase {
  const char* what;
  Bytes bytes;
  DWORD packed;
} kShortCases[] = {
    {"note on: status, key, velocity from the lowest byte up", {0x90, 0x3C, 0x40}, 0x403C90},
    {"program change: two bytes", {0xC5, 0x07}, 0x07C5},
    {"channel pressure: two bytes", {0xD2, 0x33}, 0x33D2},
    {"pitch bend: three bytes", {0xE3, 0x00, 0x40}, 0x4000E3},
    {"song select: two bytes", {0xF3, 0x05}, 0x05F3},
    {"song position: three bytes", {0xF2, 0x10, 0x20}, 0x2010F2},
    {"tune request: one byte", {0xF6}, 0xF6},
    {"timing clock: one byte", {0xF8}, 0xF8},
    {"active sensing: one byte", {0xFE}, 0xFE},
};

TEST_F(MidiServices, ShortMessagesArrivePackedLowestByteFirstOnTheDeliveryThread) {
  probe::Source source("in");
  Recorder recorder;
  std::vector<Recorder::Call> calls;
  ASSERT_TRUE(probe::RunUntilDelivered(xruns, kTries, [&] {
    OpenInput in(source, recorder);
    recorder.Clear();
    // Everything is sent in one go, so the order of the calls is checked together with their
    // values.
    for (const ShortCase& c : kShortCases) source.Play(c.bytes);
    calls = recorder.WaitFor(std::size(kShortCases));
  }, [&] {
    std::vector<Bytes> sent;
    for (const ShortCase& c : kShortCases) sent.push_back(Packed(c.packed));
    return probe::CheckDelivery(Seen(calls), sent);
  }));
  ASSERT_EQ(calls.size(), std::size(kShortCases));
  for (size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(kShortCases[i].what);
    EXPECT_EQ(calls[i].message, UINT(MIM_DATA));
    EXPECT_EQ(calls[i].param1, kShortCases[i].packed);
  }
  // The test thread waited on the recorder throughout, so a count above 0 would mean that a
  // callback ran inside one of its own midiIn calls.
  EXPECT_EQ(recorder.callsOnCaller.load(), 0);
}

TEST_F(MidiServices, AShortMessageIsPlayedWithTheLengthItsStatusCalls) {
  probe::Sink sink("out");
  std::vector<Bytes> got;
  ASSERT_TRUE(probe::RunUntilDelivered(xruns, kTries, [&] {
    sink.Clear();
    OpenOutput out(sink);
    for (const ShortCase& c : kShortCases) {
      // Bytes above the message's length are not played.
      const DWORD junk = c.bytes.size() == 1 ? 0x7F7F00 : c.bytes.size() == 2 ? 0x7F0000 : 0;
      // The bytes past the message's length are filled with 0x7F: 0x07C5 is sent as 0x7F07C5 and
      // 0xF8 as 0x7F7FF8. A port that took its length from the non-zero bytes would play three
      // bytes for each.
      EXPECT_EQ(midiOutShortMsg(out.handle, c.packed | junk), MMSYSERR_NOERROR) << c.what;
    }
    // Waited for while `out` is still open; it closes at the end of this function.
    got = sink.WaitForMessages(std::size(kShortCases), kWait);
  }, [&] {
    std::vector<Bytes> sent;
    for (const ShortCase& c : kShortCases) sent.push_back(c.bytes);
    return probe::CheckDelivery(got, sent);
  }));
  ASSERT_EQ(got.size(), std::size(kShortCases));
  for (size_t i = 0; i < got.size(); ++i)
    EXPECT_EQ(Hex(got[i]), Hex(kShortCases[i].bytes)) << kShortCases[i].what;
}

TEST_F(MidiServices, SystemExclusiveInputFillsTheQueuedBuffersPieceByPiece) {
  probe::Source source("sysex");
  // 3000 bytes over buffers of 1024 make pieces of 1024, 1024 and 952. With two buffers queued,
  // the third piece finds room only because the callback has queued the first one again, so this
  // case also tests queueing from inside the callback.
  const struct {
    size_t size;
    std::vector<size_t> pieces;
  } kCases[] = {
      {6, {6}},
      {1024, {1024}},
      {3000, {1024, 1024, 952}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.size);
    const Bytes message = Sysex(c.size);
    Recorder recorder;
    SysexBuffers buffers;
    std::vector<Recorder::Call> calls;
    ASSERT_TRUE(probe::RunUntilDelivered(xruns, kTries, [&] {
      recorder.Clear();
      OpenInput in(source, recorder, &buffers);
      source.Play(message);
      source.Play({0x80, 0x3C, 0x00});   // a note after the message shows that it is complete
      calls = recorder.WaitFor(c.pieces.size() + 1);
    }, [&] {
      std::vector<Bytes> sent;
      size_t at = 0;
      for (size_t piece : c.pieces) {
        // The expected pieces are cut from the message one after another, `at` moving on by the
        // size of each, and the closing note is added behind them.
        sent.emplace_back(message.begin() + at, message.begin() + at + piece);
        at += piece;
      }
      sent.push_back(Packed(0x003C80));
      return probe::CheckDelivery(Seen(calls), sent);
    }));
    ASSERT_EQ(calls.size(), c.pieces.size() + 1);
    Bytes joined;
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      EXPECT_EQ(calls[i].message, UINT(MIM_LONGDATA));
      EXPECT_EQ(calls[i].data.size(), c.pieces[i]);
      // In the callback a header must be marked done and no longer queued; with MHDR_INQUEUE still
      // set, the unprepare there would be refused as still playing.
      EXPECT_EQ(calls[i].flags & (MHDR_DONE | MHDR_INQUEUE), DWORD(MHDR_DONE));
      joined.insert(joined.end(), calls[i].data.begin(), calls[i].data.end());
    }
    EXPECT_TRUE(joined == message) << "the pieces do not join to the message";
    EXPECT_EQ(calls.back().param1, 0x003C80u);
    // Unprepare, prepare and add are called from inside the callback, so they have to work there
    // without deadlock or refusal.
    EXPECT_EQ(recorder.requeueFailures.load(), 0);
  }
}

TEST_F(MidiServices, SystemExclusiveWithNoBufferQueuedIsDropped) {
  probe::Source source("sysex");
  Recorder recorder;
  std::vector<Recorder::Call> calls;
  ASSERT_TRUE(probe::RunUntilDelivered(xruns, kTries, [&] {
    recorder.Clear();
    OpenInput in(source, recorder);
    source.Play(Sysex(6));
    source.Play({0x90, 0x3C, 0x40});
    // The note was played after the six-byte message, so its arrival shows that the message has
    // already been through. A buffer queued before that point might still have caught it.
    calls = recorder.WaitFor(1);
    // A buffer queued afterwards receives only what comes afterwards.
    SysexBuffers buffers;
    buffers.Queue(in.handle);
    source.Play(Sysex(8));
    // The note is still in the list, so the second call is the one for the message of eight bytes.
    calls = recorder.WaitFor(2);
  }, [&] { return probe::CheckDelivery(Seen(calls), {Packed(0x403C90), Sysex(8)}); }));
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].message, UINT(MIM_DATA));
  EXPECT_EQ(calls[1].message, UINT(MIM_LONGDATA));
  EXPECT_EQ(calls[1].data.size(), 8u);
}

TEST_F(MidiServices, BufferHeadersFollowThePrepareAndQueueRulesAndResetHandsThemBackEmpty) {
  probe::Source source("buffers");
  Recorder recorder;
  // This test queues the headers itself. With the recorder adding them back, the refusals expected
  // below would depend on when a callback ran.
  recorder.requeue = false;
  OpenInput in(source, recorder);
  SysexBuffers buffers;
  MIDIHDR& first = buffers.headers[0];
  EXPECT_EQ(midiInAddBuffer(in.handle, &first, sizeof first), MIDIERR_UNPREPARED);
  buffers.Queue(in.handle);
  // The header is already in the queue. Taking it twice would let one buffer be filled by two
  // messages, and unprepare is refused for the same reason: the layer may still write to it.
  EXPECT_EQ(midiInAddBuffer(in.handle, &first, sizeof first), MIDIERR_STILLPLAYING);
  EXPECT_EQ(midiInUnprepareHeader(in.handle, &first, sizeof first), MIDIERR_STILLPLAYING);
  EXPECT_EQ(midiInAddBuffer(in.handle, nullptr, sizeof first), MMSYSERR_INVALPARAM);

  // The reset has to run the callbacks for both buffers before it returns, in the order they were
  // queued; the wait below has no time to give.
  ASSERT_EQ(midiInReset(in.handle), MMSYSERR_NOERROR);
  const std::vector<Recorder::Call> calls = recorder.WaitFor(0, probe::Millis(0));   // already there
  ASSERT_EQ(calls.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(calls[i].message, UINT(MIM_LONGDATA));
    EXPECT_EQ(calls[i].param1, reinterpret_cast<DWORD_PTR>(&buffers.headers[i]));
    EXPECT_EQ(calls[i].data.size(), 0u);
    EXPECT_EQ(calls[i].flags & (MHDR_DONE | MHDR_INQUEUE), DWORD(MHDR_DONE));
    // Once handed back, a header is free again, so unprepare now gives no error where it gave
    // MIDIERR_STILLPLAYING above.
    EXPECT_EQ(midiInUnprepareHeader(in.handle, &buffers.headers[i], sizeof(MIDIHDR)), MMSYSERR_NOERROR);
  }
}

TEST_F(MidiServices, LongMessagesArePlayedWholeFromAPreparedHeader) {
  probe::Sink sink("sysex out");
  const size_t kSizes[] = {6, 1024, 3000};
  std::vector<Bytes> got;
  ASSERT_TRUE(probe::RunUntilDelivered(xruns, kTries, [&] {
    sink.Clear();
    OpenOutput out(sink);
    for (size_t size : kSizes) {
      Bytes message = Sysex(size);
      MIDIHDR header{reinterpret_cast<char*>(message.data()), DWORD(size), 0, 0, 0, nullptr, 0};
      // A header with no flags set is refused although its data is complete; nothing of it may be
      // played, or the sink would see one message too many.
      EXPECT_EQ(midiOutLongMsg(out.handle, &header, sizeof header), MIDIERR_UNPREPARED);
      EXPECT_EQ(midiOutPrepareHeader(out.handle, &header, sizeof header), MMSYSERR_NOERROR);
      EXPECT_EQ(midiOutLongMsg(out.handle, &header, sizeof header), MMSYSERR_NOERROR);
      // Must succeed straight after the send and not report the header as still playing: the call
      // has finished with it, and `message` goes away at the end of this pass, perhaps before JACK
      // has played it.
      EXPECT_EQ(midiOutUnprepareHeader(out.handle, &header, sizeof header), MMSYSERR_NOERROR);
    }
    got = sink.WaitForMessages(std::size(kSizes), kWait);
  }, [&] {
    std::vector<Bytes> sent;
    for (size_t size : kSizes) sent.push_back(Sysex(size));
    return probe::CheckDelivery(got, sent);
  }));
  ASSERT_EQ(got.size(), std::size(kSizes));
  // Compared as a bool, so that a failure prints the size and not some thousands of bytes.
  for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i] == Sysex(kSizes[i])) << kSizes[i];
}

TEST_F(MidiServices, ABurstOfOutputFasterThanJackCyclesArrivesWhole) {
  // Many one-byte messages fill a JACK cycle's MIDI buffer before they fill RtMidi's ring.
  probe::Sink sink("burst");
  const size_t kCount = 6000;
  std::vector<Bytes> got;
  const auto run = [&] {
    sink.Clear();
    OpenOutput out(sink);
    // Each third message is a one-byte clock, the others are notes numbered by key. The shift
    // binds tighter than the or: i = 5 gives 0x400090 | 0x500 = 0x400590. A failed ASSERT leaves
    // this lambda and not the test.
    for (size_t i = 0; i < kCount; ++i)
      ASSERT_EQ(midiOutShortMsg(out.handle, i % 3 == 0 ? 0xF8 : 0x400090 | DWORD(i % 0x80) << 8),
                MMSYSERR_NOERROR);
    got = sink.WaitForMessages(kCount, kWait);
  };
#if defined(__SANITIZE_THREAD__)
  // Under ThreadSanitizer the probe's port cannot take in so many events per cycle: JACK misses
  // cycles in every run. There the burst runs for the threads' sake, and delivery is not checked:
  // the test says so as a skip.
  run();
  GTEST_SKIP() << "delivery is not checked under ThreadSanitizer (JACK misses cycles in every run)";
#endif
  // Twice the usual number of runs, as a burst of this size is more easily spoiled by a missed
  // cycle.
  ASSERT_TRUE(probe::RunUntilDelivered(xruns, 2 * kTries, run, [&] {
    std::vector<Bytes> sent;
    for (size_t i = 0; i < kCount; ++i) sent.push_back(i % 3 == 0 ? Bytes{0xF8} : Bytes{0x90, uint8_t(i % 0x80), 0x40});
    return probe::CheckDelivery(got, sent);
  }));
  ASSERT_EQ(got.size(), kCount);
  size_t outOfPlace = 0;
  for (size_t i = 0; i < kCount; ++i) {
    const Bytes expected = i % 3 == 0 ? Bytes{0xF8} : Bytes{0x90, uint8_t(i % 0x80), 0x40};
    // Counted and checked once after the loop, so that one lost message, which shifts all that
    // follow, gives one failure and not thousands.
    outOfPlace += got[i] != expected;
  }
  EXPECT_EQ(outOfPlace, 0u);
}

// A sender that knows when its message reached the program (a network read woken late) has it
// played one cycle after that moment, not one cycle after the send: a message that came a quarter
// of a cycle before the send, followed at once by one of now, comes out a quarter of a cycle
// before it. (Both are sent in the same cycle as the first came, well into it: one that came in
// a cycle before is due in the cycle whose frames JACK has already taken, so it plays at once.)
TEST_F(MidiServices, AMessageSentWithItsArrivalTimePlaysOneCycleAfterThatArrival) {
  probe::Sink sink("arrival");
  ASSERT_TRUE(sink.Ok());
  const uint32_t cycle = sink.CycleFrames();
  const uint32_t rate = sink.SampleRate();
  ASSERT_GT(cycle, 0u);
  ASSERT_GT(rate, 0u);
  // A quarter of a cycle in frames and then in microseconds: with 1024 frames at 48000 Hz that is
  // 256 frames and 5333 us. The product is taken in 64 bits, since above 4294 frames it no longer
  // fits in 32.
  const uint32_t ageFrames = cycle / 4;
  const uint64_t ageUsecs = uint64_t(ageFrames) * 1000000 / rate;
  const std::vector<Bytes> sent = {{0x90, 0x3C, 0x40}, {0x80, 0x3C, 0x40}};
  std::vector<Bytes> got;
  std::vector<uint32_t> frames;
  ASSERT_TRUE(probe::RunUntilDelivered(xruns, kTries, [&] {
    OpenOutput out(sink);
    // A thread held up between the look at the clock and the sends may cross into the next cycle:
    // that pair proves nothing, and another is sent.
    for (int pair = 0; pair < kTries; ++pair) {
      sink.Clear();
      const auto deadline = std::chrono::steady_clock::now() + kWait;
      uint32_t into = 0;
      // Waits for a moment between half and three quarters of the cycle, for 1024 frames between
      // 512 and 768. A quarter of a cycle earlier is then still inside the same cycle, and at
      // least a quarter is left for both sends.
      while ((into = sink.FramesIntoCycle()) < cycle / 2 || into > cycle * 3 / 4) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "JACK's frame clock does not move";
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      // The arrival is given in microseconds of steady_clock, so the present is read from that
      // same clock before the age is taken off.
      const uint64_t now = static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
              .count());
      midiOutSetArrival(now - ageUsecs);
      EXPECT_EQ(midiOutShortMsg(out.handle, 0x403C90), MMSYSERR_NOERROR);
      // The arrival stays in force until it is changed. 0 means none is known, so the second
      // message is stamped with the moment of its own send.
      midiOutSetArrival(0);
      EXPECT_EQ(midiOutShortMsg(out.handle, 0x403C80), MMSYSERR_NOERROR);
      // The place in the cycle starts again from 0 with each new cycle, so a value smaller than
      // the one before shows that a boundary fell between the look and the sends.
      const bool sameCycle = sink.FramesIntoCycle() >= into;
      got = sink.WaitForMessages(sent.size(), kWait);
      frames = sink.ArrivalFrames();
      if (sameCycle) break;
    }
  }, [&] { return probe::CheckDelivery(got, sent); }));
  ASSERT_EQ(frames.size(), 2u);
  // The two sends lie microseconds apart; without the arrival both come out at about one frame.
  const int32_t gap = static_cast<int32_t>(frames[1] - frames[0]);
  // The gap was taken in unsigned 32-bit arithmetic and then made signed, so a frame counter that
  // wraps between the two does no harm. For a cycle of 1024 frames, 256 are expected, give or take
  // 64.
  EXPECT_NEAR(gap, static_cast<int32_t>(ageFrames), static_cast<int32_t>(cycle / 16));
}

TEST_F(MidiServices, ClosingAnOutputWhileAnotherThreadSendsEndsTheSendsCleanly) {
  probe::Sink sink("closing");
  const UINT id = IdOf(OutNames(), sink.FullName());
  GraphChurn churn;
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    HMIDIOUT handle = nullptr;
    const MMRESULT opened = midiOutOpen(&handle, id, 0, 0, CALLBACK_NULL);
    ASSERT_EQ(opened, MMSYSERR_NOERROR) << Why(opened);
    std::atomic<int> failures{0};
    std::atomic<MMRESULT> failure{MMSYSERR_NOERROR};
    std::thread sender([&] {
      for (;;) {
        const MMRESULT result = midiOutShortMsg(handle, 0x403C90);
        // The closed handle is the one result that ends the loop. Another failure is counted and
        // the sending goes on, so the close must turn later sends into MMSYSERR_INVALHANDLE or the
        // join below would never return.
        if (result == MMSYSERR_INVALHANDLE) break;   // closed
        if (result != MMSYSERR_NOERROR) {
          failures.fetch_add(1);
          failure = result;
        }
      }
    });
    const size_t before = sink.Messages().size();
    // A hundred further messages show that the sender is in full flow, so the close falls among
    // its calls and not before them.
    EXPECT_GT(sink.WaitForMessages(before + 100, kWait).size(), before + 99);
    EXPECT_EQ(midiOutClose(handle), MMSYSERR_NOERROR);
    sender.join();
    EXPECT_EQ(failures.load(), 0) << Why(failure);
  }
}

TEST_F(MidiServices, NoCallbackRunsAndNoBufferIsTouchedAfterCloseWhileInputStreams) {
  probe::Source source("stream");
  const UINT id = IdOf(InNames(), source.FullName());
  std::atomic<bool> streaming{true};
  std::thread player([&] {
    for (unsigned i = 0; streaming.load(); ++i) {
      // Every eighth message is a system-exclusive one of 300 bytes, so buffers are being filled
      // as well as short messages handed on when a port closes.
      source.Play(i % 8 == 0 ? Sysex(300) : Bytes{0x90, uint8_t(i % 0x80), 0x40});
      std::this_thread::sleep_for(std::chrono::microseconds(300));   // a steady stream, not a flood
    }
  });
  // What the callbacks of one open port could touch, and a copy of the buffers as they were when
  // its close returned.
  struct Round {
    Recorder recorder;
    SysexBuffers buffers;
    SysexBuffers snapshot;
  };
  std::vector<std::unique_ptr<Round>> rounds;   // kept alive: a late callback is counted, not a crash
  GraphChurn churn;
  for (int i = 0; i < 30; ++i) {
    rounds.push_back(std::make_unique<Round>());
    Round& round = *rounds.back();
    // A callback that sleeps makes it likely that the close comes while one is running; the close
    // then has to wait for its end.
    round.recorder.slow = true;
    HMIDIIN handle = nullptr;
    const MMRESULT opened = midiInOpen(&handle, id, reinterpret_cast<DWORD_PTR>(&Recorder::Proc),
                                       reinterpret_cast<DWORD_PTR>(&round.recorder), CALLBACK_FUNCTION);
    ASSERT_EQ(opened, MMSYSERR_NOERROR) << Why(opened);
    round.buffers.Queue(handle);
    ASSERT_EQ(midiInStart(handle), MMSYSERR_NOERROR);
    if (i % 2 == 0) round.recorder.WaitFor(3);   // half the rounds close in mid-stream at once
    // No reset comes first, so the close itself has to deal with buffers that are still queued.
    ASSERT_EQ(midiInClose(handle), MMSYSERR_NOERROR);
    round.recorder.closed = true;
    // Taken after the close has returned. A later write to a header or its data shows as a
    // difference from this copy, which is compared and not used as buffers.
    std::memcpy(&round.snapshot, &round.buffers, sizeof round.buffers);
  }
  // Let more input arrive at the ports' former source before looking.
  Recorder last;
  {
    OpenInput in(source, last);
    last.WaitFor(20);
  }
  streaming = false;
  player.join();
  for (size_t i = 0; i < rounds.size(); ++i) {
    EXPECT_EQ(rounds[i]->recorder.callsAfterClose.load(), 0) << "round " << i;
    EXPECT_EQ(std::memcmp(&rounds[i]->snapshot, &rounds[i]->buffers, sizeof(SysexBuffers)), 0)
        << "round " << i;
  }
  // The calls are already in the recorder, so this returns at once. Without it, a source that had
  // fallen silent would let the checks above pass for want of input.
  EXPECT_GE(last.WaitFor(20).size(), 20u) << "the source stopped streaming";
}

TEST_F(MidiServices, AnIdOrHandleThatDoesNotExistGivesACodeAndAText) {
  probe::Source source("only");
  ASSERT_EQ(midiInGetNumDevs(), 1u);
  ASSERT_EQ(midiOutGetNumDevs(), 0u);
  // UINT(-1) is MIDI_OWN_PORT, which opens the cable's own port; the one below it is no port.
  const UINT kBadIds[] = {1, 2, 1000, UINT(-2)};
  for (UINT id : kBadIds) {
    SCOPED_TRACE(id);
    HMIDIIN in = nullptr;
    HMIDIOUT out = nullptr;
    MIDIINCAPSA inCaps;
    MIDIOUTCAPSA outCaps;
    EXPECT_EQ(midiInOpen(&in, id, 0, 0, CALLBACK_NULL), MMSYSERR_BADDEVICEID);
    EXPECT_EQ(midiOutOpen(&out, id, 0, 0, CALLBACK_NULL), MMSYSERR_BADDEVICEID);
    EXPECT_EQ(midiInGetDevCapsA(id, &inCaps, sizeof inCaps), MMSYSERR_BADDEVICEID);
    EXPECT_EQ(midiOutGetDevCapsA(id, &outCaps, sizeof outCaps), MMSYSERR_BADDEVICEID);
    // A refused open leaves the handle as it was, so a caller that tests the pointer does not take
    // it for an open port.
    EXPECT_EQ(in, nullptr);
    EXPECT_EQ(out, nullptr);
  }
  // The own port opens, but the catalogue never lists it.
  MIDIINCAPSA inCaps;
  MIDIOUTCAPSA outCaps;
  EXPECT_EQ(midiInGetDevCapsA(MIDI_OWN_PORT, &inCaps, sizeof inCaps), MMSYSERR_BADDEVICEID);
  EXPECT_EQ(midiOutGetDevCapsA(MIDI_OWN_PORT, &outCaps, sizeof outCaps), MMSYSERR_BADDEVICEID);
  // A made-up number. Handles must be looked up and not followed as pointers, or these calls would
  // crash instead of answering MMSYSERR_INVALHANDLE.
  const HMIDIIN kNoIn = reinterpret_cast<HMIDIIN>(uintptr_t(0xDEAD));
  const HMIDIOUT kNoOut = reinterpret_cast<HMIDIOUT>(uintptr_t(0xDEAD));
  EXPECT_EQ(midiInStart(kNoIn), MMSYSERR_INVALHANDLE);
  EXPECT_EQ(midiInClose(kNoIn), MMSYSERR_INVALHANDLE);
  EXPECT_EQ(midiOutShortMsg(kNoOut, 0x403C90), MMSYSERR_INVALHANDLE);
  EXPECT_EQ(midiOutClose(kNoOut), MMSYSERR_INVALHANDLE);

  // A closed handle stays refused.
  HMIDIIN closed = nullptr;
  ASSERT_EQ(midiInOpen(&closed, 0, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
  ASSERT_EQ(midiInClose(closed), MMSYSERR_NOERROR);
  EXPECT_EQ(midiInStart(closed), MMSYSERR_INVALHANDLE);

  const MMRESULT kCodes[] = {MMSYSERR_BADDEVICEID, MMSYSERR_INVALHANDLE, MMSYSERR_NODRIVER,
                             MIDIERR_UNPREPARED, MIDIERR_STILLPLAYING, MMSYSERR_ERROR};
  for (MMRESULT code : kCodes) {
    char text[MAXERRORLENGTH];
    ASSERT_EQ(midiOutGetErrorTextA(code, text, sizeof text), MMSYSERR_NOERROR) << code;
    EXPECT_GT(std::strlen(text), 5u) << code;
  }
  char small[8];
  EXPECT_EQ(midiInGetErrorTextA(MMSYSERR_BADDEVICEID, small, sizeof small), MMSYSERR_NOERROR);
  // The text is cut to the buffer, seven characters and the closing zero, and the call still
  // counts as a success.
  EXPECT_EQ(std::strlen(small), 7u);
  char text[MAXERRORLENGTH];
  EXPECT_EQ(midiInGetErrorTextA(12345, text, sizeof text), MMSYSERR_BADERRNUM);
}

TEST_F(MidiServices, AHandleOfOneDirectionIsRefusedByTheCallsOfTheOther) {
  // Input and output handles come from one registry: no number names ports of both directions.
  HMIDIIN in = nullptr;
  HMIDIOUT out = nullptr;
  ASSERT_EQ(midiInOpen(&in, MIDI_OWN_PORT, 0, 0, CALLBACK_NULL, "Cable 1"), MMSYSERR_NOERROR);
  ASSERT_EQ(midiOutOpen(&out, MIDI_OWN_PORT, 0, 0, CALLBACK_NULL, "Cable 1"), MMSYSERR_NOERROR);
  EXPECT_NE(reinterpret_cast<uintptr_t>(in), reinterpret_cast<uintptr_t>(out));
  // The casts give each call a number that is in use, but for a port of the other direction.
  // Finding the number is not enough: the direction has to be checked as well.
  EXPECT_EQ(midiOutShortMsg(reinterpret_cast<HMIDIOUT>(in), 0x403C90), MMSYSERR_INVALHANDLE);
  EXPECT_EQ(midiOutClose(reinterpret_cast<HMIDIOUT>(in)), MMSYSERR_INVALHANDLE);
  EXPECT_EQ(midiInStart(reinterpret_cast<HMIDIIN>(out)), MMSYSERR_INVALHANDLE);
  EXPECT_EQ(midiInClose(reinterpret_cast<HMIDIIN>(out)), MMSYSERR_INVALHANDLE);
  // Both still work as what they are.
  EXPECT_EQ(midiOutShortMsg(out, 0x403C90), MMSYSERR_NOERROR);
  // The refused closes above must have left both ports open, so each one's own close still
  // succeeds.
  EXPECT_EQ(midiInClose(in), MMSYSERR_NOERROR);
  EXPECT_EQ(midiOutClose(out), MMSYSERR_NOERROR);
}

TEST_F(MidiServices, ALayerListsThePortsOfTheSystemsItWasMadeFor) {
  probe::Source keys("keys");
  probe::Sink synth("synth");
  ASSERT_TRUE(keys.Ok() && synth.Ok());
  const bool alsa = access("/dev/snd/seq", F_OK) == 0;
  const struct {
    const char* what;
    unsigned systems;
    bool listsJack;
  } kCases[] = {
      {"JACK alone", kMidiJack, true},
      {"the ALSA sequencer alone", kMidiAlsaSequencer, false},
      {"every system", kMidiAllSystems, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // Made with the given systems and asked directly, so the layer chosen for the process plays no
    // part.
    const std::unique_ptr<MidiLayer> layer = MakeSystemMidiLayer(c.systems);
    const std::vector<std::string> ins = InNames(*layer), outs = OutNames(*layer);
    // Counting and not merely searching: a port reached through more than one system must still be
    // listed once.
    EXPECT_EQ(std::count(ins.begin(), ins.end(), keys.FullName()), c.listsJack ? 1 : 0);
    EXPECT_EQ(std::count(outs.begin(), outs.end(), synth.FullName()), c.listsJack ? 1 : 0);
    // Where the machine has an ALSA sequencer, its ports may stand in the list as well, so the
    // exact list is compared only without one.
    if (!alsa && c.listsJack) {
      EXPECT_EQ(ins, std::vector<std::string>{keys.FullName()});
    }
  }
}

TEST_F(MidiServices, ALayerThatEndsWithAPortOpenClosesItAndCallsNoCallbackAfterwards) {
  probe::Source source("ending");
  ASSERT_TRUE(source.Ok());
  std::unique_ptr<MidiLayer> layer = MakeSystemMidiLayer(kMidiJack);
  const std::vector<std::string> names = InNames(*layer);
  ASSERT_EQ(names, std::vector<std::string>{source.FullName()});
  Recorder recorder;
  HMIDIIN handle = nullptr;
  const MMRESULT opened = layer->InOpen(&handle, 0, reinterpret_cast<DWORD_PTR>(&Recorder::Proc),
                                        reinterpret_cast<DWORD_PTR>(&recorder), CALLBACK_FUNCTION, "Cable 1");
  ASSERT_EQ(opened, MMSYSERR_NOERROR) << Why(opened);
  ASSERT_EQ(layer->InStart(handle), MMSYSERR_NOERROR);
  ASSERT_TRUE(source.WaitConnected(kWait));
  std::vector<Recorder::Call> calls;
  // Shows that the callback really runs on this port before the layer goes; a port that never
  // delivered would pass the checks below for nothing.
  ASSERT_TRUE(probe::RunUntilDelivered(xruns, kTries, [&] {
    recorder.Clear();
    source.Play({0x90, 0x3C, 0x40});
    calls = recorder.WaitFor(1);
  }, [&] { return probe::CheckDelivery(Seen(calls), {Packed(0x403C90)}); }));
  // Destroys the layer with the port still open and no stop, reset or close before it, so its
  // destructor has to do their work.
  layer.reset();
  recorder.closed = true;
  EXPECT_TRUE(source.WaitUnconnected(kWait)) << "the layer's port is let go of";
  source.Play({0x80, 0x3C, 0x00});
  // Nothing can call back now; a moment for a wrong one to show.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(recorder.callsAfterClose.load(), 0);
}

// A layer of the test's own: each call answers a code of its own and records what it was handed.
class DoubleLayer : public MidiLayer {
public:
  // What the last call handed over. The test puts a fresh one in place before each case, so a
  // value left from the case before cannot pass for a new one.
  struct Seen {
    uintptr_t handle = 0;
    UINT id = 0;
    DWORD message = 0;
    const MIDIHDR* header = nullptr;
    std::string title;
  };
  Seen seen;

  // Each method answers a number of its own, 3 and 5 for the counts and 100 to 118 for the codes,
  // so the result alone shows which method a service call reached. The comma expressions record
  // the argument first and then give the code.
  UINT OutGetNumDevs() override { return 3; }
  UINT InGetNumDevs() override { return 5; }
  MMRESULT OutGetDevCaps(UINT_PTR id, MIDIOUTCAPSA*, UINT) override { return seen.id = UINT(id), 100; }
  MMRESULT InGetDevCaps(UINT_PTR id, MIDIINCAPSA*, UINT) override { return seen.id = UINT(id), 101; }
  MMRESULT InOpen(HMIDIIN* h, UINT id, DWORD_PTR, DWORD_PTR, DWORD, const char* title) override {
    *h = reinterpret_cast<HMIDIIN>(uintptr_t(0x51));
    // The handle is filled in although the code returned is not a success, so that the test can
    // follow both the handle and the code through the service.
    seen.id = id;
    seen.title = title ? title : "";
    return 102;
  }
  MMRESULT InPrepareHeader(HMIDIIN h, MIDIHDR* m, UINT) override { return Took(h, m), 103; }
  MMRESULT InUnprepareHeader(HMIDIIN h, MIDIHDR* m, UINT) override { return Took(h, m), 104; }
  MMRESULT InAddBuffer(HMIDIIN h, MIDIHDR* m, UINT) override { return Took(h, m), 105; }
  MMRESULT InStart(HMIDIIN h) override { return Took(h), 106; }
  MMRESULT InStop(HMIDIIN h) override { return Took(h), 107; }
  MMRESULT InReset(HMIDIIN h) override { return Took(h), 108; }
  MMRESULT InClose(HMIDIIN h) override { return Took(h), 109; }
  MMRESULT InGetState(HMIDIIN h) override { return Took(h), 110; }
  MMRESULT OutOpen(HMIDIOUT* h, UINT id, DWORD_PTR, DWORD_PTR, DWORD, const char* title) override {
    *h = reinterpret_cast<HMIDIOUT>(uintptr_t(0x52));
    seen.id = id;
    seen.title = title ? title : "";
    return 111;
  }
  MMRESULT OutShortMsg(HMIDIOUT h, DWORD message) override { return Took(h), seen.message = message, 112; }
  MMRESULT OutPrepareHeader(HMIDIOUT h, MIDIHDR* m, UINT) override { return Took(h, m), 113; }
  MMRESULT OutLongMsg(HMIDIOUT h, MIDIHDR* m, UINT) override { return Took(h, m), 114; }
  MMRESULT OutUnprepareHeader(HMIDIOUT h, MIDIHDR* m, UINT) override { return Took(h, m), 115; }
  MMRESULT OutClose(HMIDIOUT h) override { return Took(h), 116; }
  MMRESULT OutGetState(HMIDIOUT h) override { return Took(h), 117; }
  MMRESULT ErrorText(MMRESULT error, char*, UINT) override { return seen.message = error, 118; }

private:
  // Takes both kinds of handle as plain addresses. The header defaults to null, so a call without
  // one overwrites the header of an earlier call.
  void Took(const void* handle, const MIDIHDR* header = nullptr) {
    seen.handle = reinterpret_cast<uintptr_t>(handle);
    seen.header = header;
  }
};

TEST(MidiLayerChoice, EveryCallGoesToTheChosenLayerWithItsArguments) {
  auto owned = std::make_unique<DoubleLayer>();
  // Ownership moves to the services on the next line, so this reference is good until another
  // layer is chosen; after UseMidiLayer(nullptr) below it must not be used.
  DoubleLayer& layer = *owned;
  UseMidiLayer(std::move(owned));
  const HMIDIIN in = reinterpret_cast<HMIDIIN>(uintptr_t(0x41));
  const HMIDIOUT out = reinterpret_cast<HMIDIOUT>(uintptr_t(0x42));
  MIDIHDR header{};
  MIDIINCAPSA inCaps;
  MIDIOUTCAPSA outCaps;
  char text[MAXERRORLENGTH];
  // One row for each service that takes no title; the two opens have their own checks after the
  // loop, as they also give back a handle and pass on a title.
  const struct {
    const char* what;
    std::function<MMRESULT()> call;
    MMRESULT code;
    uintptr_t handle;       // the handle the layer was handed; 0: none
    const MIDIHDR* header;  // the header it was handed
  } kCases[] = {
      {"midiOutGetDevCapsA", [&] { return midiOutGetDevCapsA(7, &outCaps, sizeof outCaps); }, 100, 0, nullptr},
      {"midiInGetDevCapsA", [&] { return midiInGetDevCapsA(7, &inCaps, sizeof inCaps); }, 101, 0, nullptr},
      {"midiInPrepareHeader", [&] { return midiInPrepareHeader(in, &header, sizeof header); }, 103, 0x41, &header},
      {"midiInUnprepareHeader", [&] { return midiInUnprepareHeader(in, &header, sizeof header); }, 104, 0x41, &header},
      {"midiInAddBuffer", [&] { return midiInAddBuffer(in, &header, sizeof header); }, 105, 0x41, &header},
      {"midiInStart", [&] { return midiInStart(in); }, 106, 0x41, nullptr},
      {"midiInStop", [&] { return midiInStop(in); }, 107, 0x41, nullptr},
      {"midiInReset", [&] { return midiInReset(in); }, 108, 0x41, nullptr},
      {"midiInClose", [&] { return midiInClose(in); }, 109, 0x41, nullptr},
      {"midiInGetState", [&] { return midiInGetState(in); }, 110, 0x41, nullptr},
      {"midiOutShortMsg", [&] { return midiOutShortMsg(out, 0x403C90); }, 112, 0x42, nullptr},
      {"midiOutPrepareHeader", [&] { return midiOutPrepareHeader(out, &header, sizeof header); }, 113, 0x42, &header},
      {"midiOutLongMsg", [&] { return midiOutLongMsg(out, &header, sizeof header); }, 114, 0x42, &header},
      {"midiOutUnprepareHeader", [&] { return midiOutUnprepareHeader(out, &header, sizeof header); }, 115, 0x42, &header},
      {"midiOutClose", [&] { return midiOutClose(out); }, 116, 0x42, nullptr},
      {"midiOutGetState", [&] { return midiOutGetState(out); }, 117, 0x42, nullptr},
      {"midiInGetErrorTextA", [&] { return midiInGetErrorTextA(64, text, sizeof text); }, 118, 0, nullptr},
      {"midiOutGetErrorTextA", [&] { return midiOutGetErrorTextA(64, text, sizeof text); }, 118, 0, nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    layer.seen = DoubleLayer::Seen();
    EXPECT_EQ(c.call(), c.code);
    EXPECT_EQ(layer.seen.handle, c.handle);
    EXPECT_EQ(layer.seen.header, c.header);
  }
  EXPECT_EQ(midiOutGetNumDevs(), 3u);
  EXPECT_EQ(midiInGetNumDevs(), 5u);
  layer.seen = DoubleLayer::Seen();
  HMIDIIN opened = nullptr;
  EXPECT_EQ(midiInOpen(&opened, 4, 0, 0, CALLBACK_NULL, "Cable 9"), 102u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(opened), 0x51u);
  EXPECT_EQ(layer.seen.id, 4u);
  EXPECT_EQ(layer.seen.title, "Cable 9");
  HMIDIOUT openedOut = nullptr;
  EXPECT_EQ(midiOutOpen(&openedOut, 2, 0, 0, CALLBACK_NULL, "Cable 8"), 111u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(openedOut), 0x52u);
  EXPECT_EQ(layer.seen.id, 2u);
  EXPECT_EQ(layer.seen.title, "Cable 8");
  EXPECT_EQ(midiOutShortMsg(out, 0x403C90), 112u);
  EXPECT_EQ(layer.seen.message, 0x403C90u);

  // Before a layer is chosen (or with none): no port, and every open fails with a reason.
  UseMidiLayer(nullptr);
  EXPECT_EQ(midiOutGetNumDevs(), 0u);
  EXPECT_EQ(midiInGetNumDevs(), 0u);
  EXPECT_EQ(midiInOpen(&opened, 0, 0, 0, CALLBACK_NULL), MMSYSERR_NODRIVER);
  // `opened` still held 0x51 from the layer above, so null here shows that a failed open clears
  // the handle it was given.
  EXPECT_EQ(opened, nullptr);
  EXPECT_NE(ErrorText(MMSYSERR_NODRIVER).find("no MIDI layer was chosen"), std::string::npos)
      << ErrorText(MMSYSERR_NODRIVER);
  EXPECT_EQ(midiOutOpen(&openedOut, MIDI_OWN_PORT, 0, 0, CALLBACK_NULL), MMSYSERR_NODRIVER);
  // Without a layer no handle can be open, so a send is told that its handle is wrong and not that
  // there is no driver.
  EXPECT_EQ(midiOutShortMsg(out, 0x403C90), MMSYSERR_INVALHANDLE);
}


// The layer in a process of its own, with JACK_DEFAULT_SERVER naming a server that does not run.
TEST(MidiServicesWithoutJack, AnswersNoPortsQuicklyAndPrintsNothing) {
  // The process id in the server's name keeps it from matching a server that runs. The child is
  // the small program that prints its output and input port counts as two numbers.
  const jack_restart::ChildRun run = jack_restart::RunChild({WIRROW_LIST_PORTS}, "wirrow-no-server-" + std::to_string(getpid()),
                                {}, std::chrono::seconds(20));
  ASSERT_TRUE(run.finished) << "the port lists took more than 20 seconds";
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0);
  // With an ALSA sequencer on the machine the counts depend on what it offers, so they are
  // compared only where there is none.
  if (access("/dev/snd/seq", F_OK) != 0) {
    EXPECT_EQ(run.out, "0 0\n");   // no ALSA sequencer either
  }
  // libjack writes its own error messages to stderr when it finds no server, so an empty stream
  // shows that the layer keeps them quiet.
  EXPECT_EQ(run.err, "");
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The program's one JACK client
// ---------------------------------------------------------------------------------------------
namespace {

// The program's own JACK ports, by whole name.
std::vector<std::string> OwnPorts() {
  std::vector<std::string> own;
  // The pattern fits a beginning and would also let in a client whose name merely starts the same
  // way; IsOwnMidiPort makes the exact decision.
  for (const std::string& port : probe::PortNames(std::string("^") + kMidiClientName))
    if (IsOwnMidiPort(port)) own.push_back(port);
  return own;
}

std::vector<std::string> Connections(const std::string& port) {
  std::vector<std::string> names;
  jack_client_t* client = jack_client_open("look", JackNoStartServer, nullptr);
  if (client == nullptr) return names;
  // jack_port_get_all_connections may be asked by a client that does not own the port. It gives
  // null, not an empty list, for a port joined to nothing, and its names must be copied before
  // jack_free.
  if (const char** ports = jack_port_get_all_connections(client, jack_port_by_name(client, port.c_str()))) {
    for (const char** p = ports; *p != nullptr; ++p) names.push_back(*p);
    jack_free(ports);
  }
  jack_client_close(client);
  return names;
}

// Linux keeps one directory per thread in /proc/self/task, named by number, so skipping the names
// that begin with a dot leaves out just the two entries for the directory itself and its parent.
size_t ThreadCount() {
  size_t count = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
    closedir(dir);
  }
  return count;
}

// Bytes the program holds from malloc, not what malloc has taken from the system; memory that was
// freed but kept for later use does not count as a leak.
size_t HeapInUse() { return mallinfo2().uordblks; }

// Opens without starting and without waiting for the connection, unlike OpenInput; the caller does
// both where needed and closes the handle.
HMIDIIN OpenIn(UINT id, Recorder& recorder, const char* title) {
  HMIDIIN handle = nullptr;
  const MMRESULT opened = midiInOpen(&handle, id, reinterpret_cast<DWORD_PTR>(&Recorder::Proc),
                                     reinterpret_cast<DWORD_PTR>(&recorder), CALLBACK_FUNCTION, title);
  EXPECT_EQ(opened, MMSYSERR_NOERROR) << Why(opened);
  return handle;
}

HMIDIOUT OpenOut(UINT id, const char* title) {
  HMIDIOUT handle = nullptr;
  const MMRESULT opened = midiOutOpen(&handle, id, 0, 0, CALLBACK_NULL, title);
  EXPECT_EQ(opened, MMSYSERR_NOERROR) << Why(opened);
  return handle;
}

}  // namespace

TEST_F(MidiServices, EveryCableEndIsAPortNamedAfterItsCableOnTheProgramsOneClient) {
  probe::Source keys("keys");
  probe::Sink synth("synth");
  const UINT in = IdOf(InNames(), keys.FullName());
  const UINT out = IdOf(OutNames(), synth.FullName());
  Recorder recorder;
  HMIDIIN cable3in = OpenIn(in, recorder, "Cable 3");
  HMIDIOUT cable3out = OpenOut(out, "Cable 3");
  HMIDIOUT twin = OpenOut(out, "Cable 3");      // two pages with one title still get two ports
  HMIDIOUT untitled[2] = {OpenOut(out, nullptr), OpenOut(out, nullptr)};

  // Titled own ports of earlier tests stay registered, kept for their titles: at least these five.
  const std::vector<std::string> own = OwnPorts();
  // One input and four outputs were opened above: the two of Cable 3, its twin and the two without
  // a title.
  ASSERT_GE(own.size(), 5u);
  std::vector<std::string> clients;
  for (const std::string& port : own) clients.push_back(port.substr(0, port.find(':')));
  // The part before the colon is the client's name; if each port has the first one's, a single
  // client holds them all.
  EXPECT_EQ(std::count(clients.begin(), clients.end(), clients[0]), ptrdiff_t(own.size())) << "one client for every port";
  const std::string client = clients[0] + ":";
  EXPECT_NE(std::find(own.begin(), own.end(), client + "Cable 3 in"), own.end());
  EXPECT_NE(std::find(own.begin(), own.end(), client + "Cable 3 out"), own.end());
  std::vector<std::string> sorted = own;
  std::sort(sorted.begin(), sorted.end());
  // std::unique moves equal neighbours together and gives back the old end only if there were
  // none, which needs the sorted copy.
  EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end()) << "port names are unique";
  EXPECT_EQ(Connections(client + "Cable 3 in"), std::vector<std::string>{keys.FullName()});
  EXPECT_EQ(Connections(client + "Cable 3 out"), std::vector<std::string>{synth.FullName()});
  // Four outputs were opened on the synth's port, so four connections must arrive there.
  EXPECT_TRUE(synth.WaitConnected(kWait, 4));

  EXPECT_EQ(midiInClose(cable3in), MMSYSERR_NOERROR);
  EXPECT_EQ(midiOutClose(cable3out), MMSYSERR_NOERROR);
  EXPECT_EQ(midiOutClose(twin), MMSYSERR_NOERROR);
  for (HMIDIOUT handle : untitled) EXPECT_EQ(midiOutClose(handle), MMSYSERR_NOERROR);
  EXPECT_TRUE(keys.WaitUnconnected(kWait)) << "a closed cable leaves nothing connected";
}

TEST_F(MidiServices, OpenAndCloseCyclesLeaveNoPortThreadOrMemoryBehind) {
  probe::Source source("cycles in");
  probe::Sink sink("cycles out");
  const UINT in = IdOf(InNames(), source.FullName());
  const UINT out = IdOf(OutNames(), sink.FullName());
  Recorder recorder;
  const auto cycle = [&](int i) {
    // Seven titles in turn. Ports are kept for their titles after a close, so an endless supply of
    // new titles would make the port count grow by design and hide a leak.
    const std::string title = "Cable " + std::to_string(i % 7);
    HMIDIIN input = OpenIn(in, recorder, title.c_str());
    HMIDIOUT output = OpenOut(out, title.c_str());
    midiInStart(input);
    EXPECT_EQ(midiOutShortMsg(output, 0x403C90), MMSYSERR_NOERROR);
    EXPECT_EQ(midiInClose(input), MMSYSERR_NOERROR);
    EXPECT_EQ(midiOutClose(output), MMSYSERR_NOERROR);
  };
  // Twenty rounds go through all seven titles at least twice, so the kept ports exist before the
  // counts below are taken as the measure.
  for (int i = 0; i < 20; ++i) cycle(i);   // the spare ports and the delivery thread settle
  sink.WaitForMessages(20, kWait);
  const size_t ports = OwnPorts().size();
  const size_t threads = ThreadCount();
  const size_t heap = HeapInUse();
  // Every cycle plays its note: a run that lost some in a missed JACK cycle is run again.
  std::vector<Bytes> got;
  ASSERT_TRUE(probe::RunUntilDelivered(xruns, kTries, [&] {
    sink.Clear();
    for (int i = 0; i < 200; ++i) cycle(i);
    EXPECT_EQ(OwnPorts().size(), ports);
    EXPECT_EQ(ThreadCount(), threads);
    // Some growth is allowed for lists and buffers that settle late. Over 200 cycles the limit of
    // 65536 bytes would still show a loss of 328 bytes a cycle.
    EXPECT_LT(HeapInUse(), heap + 64 * 1024) << "from " << heap;
    got = sink.WaitForMessages(200, kWait);
  }, [&] { return probe::CheckDelivery(got, std::vector<Bytes>(200, Bytes{0x90, 0x3C, 0x40})); }));
}

TEST_F(MidiServices, APortThatVanishesWhileOpenTurnsIntoAnErrorNotACrash) {
  probe::Source source("unplugged in");
  probe::Sink sink("unplugged out");
  const std::string sourceName = source.FullName(), sinkName = sink.FullName();
  Recorder recorder;
  HMIDIIN input = OpenIn(IdOf(InNames(), sourceName), recorder, "Cable 1");
  HMIDIOUT output = OpenOut(IdOf(OutNames(), sinkName), "Cable 1");
  ASSERT_EQ(midiInStart(input), MMSYSERR_NOERROR);
  EXPECT_EQ(midiInGetState(input), MMSYSERR_NOERROR);
  EXPECT_EQ(midiOutGetState(output), MMSYSERR_NOERROR);
  source.Remove();
  sink.Remove();
  // JACK tells the program on a thread of its own: the next calls fail once it has heard.
  MMRESULT sent = MMSYSERR_NOERROR;
  const auto end = std::chrono::steady_clock::now() + kWait;
  // Sends go on succeeding until the news arrives, so success leads to another try and the first
  // failure ends the loop.
  while (sent == MMSYSERR_NOERROR && std::chrono::steady_clock::now() < end) {
    sent = midiOutShortMsg(output, 0x403C90);
    if (sent == MMSYSERR_NOERROR) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(sent, MMSYSERR_NODRIVER);
  EXPECT_NE(ErrorText(sent).find(sinkName), std::string::npos) << ErrorText(sent);
  // Asked only after the text for the output was read: this failure makes the text name the
  // source's port in place of the sink's.
  EXPECT_EQ(midiInGetState(input), MMSYSERR_NODRIVER);
  EXPECT_NE(ErrorText(MMSYSERR_NODRIVER).find(sourceName), std::string::npos) << ErrorText(MMSYSERR_NODRIVER);
  // A handle whose port has vanished still belongs to its caller, and closing it must succeed.
  EXPECT_EQ(midiInClose(input), MMSYSERR_NOERROR);
  EXPECT_EQ(midiOutClose(output), MMSYSERR_NOERROR);
}

TEST_F(MidiServices, AnOwnPortClosedAndOpenedAgainKeepsItsNameAndWhatOtherProgramsJoinedToIt) {
  probe::Source keys("patched keys");
  probe::Sink synth("patched synth");
  ASSERT_TRUE(keys.Ok() && synth.Ok());
  Recorder recorder;
  HMIDIIN input = OpenIn(MIDI_OWN_PORT, recorder, "Cable 12");
  HMIDIOUT output = OpenOut(MIDI_OWN_PORT, "Cable 12");
  // An own port of either kind will do here, as they share one client; the part through the colon
  // is put before the two titles.
  const std::string client = OwnPorts().front().substr(0, OwnPorts().front().find(':') + 1);
  const std::string in = client + "Cable 12 in", out = client + "Cable 12 out";
  // The id tells the same port from a new one of the same name, which a comparison of names could
  // not. 0 stands for no such port, as the checks below use it.
  const uint64_t inId = probe::PortId(in), outId = probe::PortId(out);
  ASSERT_NE(inId, 0u);
  ASSERT_NE(outId, 0u);
  // Another program's patchbay joins them.
  jack_client_t* bay = jack_client_open("bay", JackNoStartServer, nullptr);
  ASSERT_NE(bay, nullptr);
  EXPECT_EQ(jack_connect(bay, keys.FullName().c_str(), in.c_str()), 0);
  EXPECT_EQ(jack_connect(bay, out.c_str(), synth.FullName().c_str()), 0);
  // The connection belongs to the two ports and not to the client that made it, so it outlasts the
  // patchbay.
  jack_client_close(bay);
  ASSERT_TRUE(keys.WaitConnected(kWait) && synth.WaitConnected(kWait));
  EXPECT_EQ(midiInClose(input), MMSYSERR_NOERROR);
  EXPECT_EQ(midiOutClose(output), MMSYSERR_NOERROR);
  // A port of another title, or of a catalogued port, does not take the kept ones.
  HMIDIOUT other = OpenOut(MIDI_OWN_PORT, "Cable 13");
  // This port goes with a catalogued device and not with MIDI_OWN_PORT, so the kept port of Cable
  // 12 must not be used for it either, although it is free.
  HMIDIOUT picked = OpenOut(IdOf(OutNames(), synth.FullName()), "Cable 14");
  EXPECT_EQ(midiOutClose(other), MMSYSERR_NOERROR);
  EXPECT_EQ(midiOutClose(picked), MMSYSERR_NOERROR);

  // The same cable again: the same ports, joined as they were, and the notes go through.
  input = OpenIn(MIDI_OWN_PORT, recorder, "Cable 12");
  output = OpenOut(MIDI_OWN_PORT, "Cable 12");
  // Equal ids mean that the ports stayed registered while the handles were closed, which is how
  // their connections survived.
  EXPECT_EQ(probe::PortId(in), inId);
  EXPECT_EQ(probe::PortId(out), outId);
  EXPECT_EQ(Connections(in), std::vector<std::string>{keys.FullName()});
  EXPECT_EQ(Connections(out), std::vector<std::string>{synth.FullName()});
  ASSERT_EQ(midiInStart(input), MMSYSERR_NOERROR);
  EXPECT_TRUE(probe::MarkerCrosses([&] { EXPECT_EQ(midiOutShortMsg(output, 0x403C90), MMSYSERR_NOERROR); }, synth,
                                   {0x90, 0x3C, 0x40}, kWait));
  keys.Play({0x90, 0x40, 0x50});
  EXPECT_FALSE(recorder.WaitFor(1).empty());
  EXPECT_EQ(midiInClose(input), MMSYSERR_NOERROR);
  EXPECT_EQ(midiOutClose(output), MMSYSERR_NOERROR);
}

TEST_F(MidiServices, AThousandMessagesQueuedInOneGoLeaveOverSeveralCyclesAllInOrder) {
  probe::Sink sink("full cycle");
  // 1,000 numbered system-exclusive messages of 120 bytes: far more than one cycle's buffer.
  const size_t kCount = 1000;
  const auto numbered = [](size_t i) {
    Bytes message = Sysex(120);
    // Data bytes of a system-exclusive message must stay below 0x80, so the number is split into
    // two parts of 7 bits: 999 becomes 7 and 103.
    message[1] = uint8_t(i >> 7);
    message[2] = uint8_t(i & 0x7F);
    return message;
  };
  std::vector<Bytes> got;
  const auto run = [&] {
    sink.Clear();
    OpenOutput out(sink);
    for (size_t i = 0; i < kCount; ++i) {
      Bytes message = numbered(i);
      MIDIHDR header{reinterpret_cast<char*>(message.data()), DWORD(message.size()), 0, 0, 0, nullptr, 0};
      midiOutPrepareHeader(out.handle, &header, sizeof header);
      ASSERT_EQ(midiOutLongMsg(out.handle, &header, sizeof header), MMSYSERR_NOERROR) << i;
    }
    got = sink.WaitForMessages(kCount, kWait);
  };
#if defined(__SANITIZE_THREAD__)
  // As for the burst above: under ThreadSanitizer JACK misses cycles in every run.
  run();
  GTEST_SKIP() << "delivery is not checked under ThreadSanitizer (JACK misses cycles in every run)";
#endif
  ASSERT_TRUE(probe::RunUntilDelivered(xruns, kTries, run, [&] {
    std::vector<Bytes> sent;
    for (size_t i = 0; i < kCount; ++i) sent.push_back(numbered(i));
    return probe::CheckDelivery(got, sent);
  }));
  ASSERT_EQ(got.size(), kCount);
  size_t outOfPlace = 0;
  for (size_t i = 0; i < kCount; ++i) outOfPlace += got[i] != numbered(i);
  EXPECT_EQ(outOfPlace, 0u);
}

TEST_F(MidiServices, ASystemExclusiveMessageLargerThanOneCycleIsRefusedWithAText) {
  probe::Sink sink("too long");
  OpenOutput out(sink);
  Bytes message = Sysex(1 << 20);
  MIDIHDR header{reinterpret_cast<char*>(message.data()), DWORD(message.size()), 0, 0, 0, nullptr, 0};
  ASSERT_EQ(midiOutPrepareHeader(out.handle, &header, sizeof header), MMSYSERR_NOERROR);
  // Refused at once and not queued: a message that no cycle can hold would stay at the head and
  // block those behind it for good.
  const MMRESULT sent = midiOutLongMsg(out.handle, &header, sizeof header);
  EXPECT_EQ(sent, MMSYSERR_INVALPARAM);
  EXPECT_NE(ErrorText(sent).find("larger than one JACK cycle"), std::string::npos) << ErrorText(sent);
  // The port carries on.
  EXPECT_EQ(midiOutShortMsg(out.handle, 0x403C90), MMSYSERR_NOERROR);
  // The note is the one message that arrives, so no part of the refused one went out before it.
  EXPECT_EQ(sink.WaitForMessages(1, kWait).size(), 1u);
}

TEST_F(MidiServices, SeveralCablesOpenAndCloseAtOnceFromSeveralThreadsWhileTheGraphChanges) {
  probe::Source source("crowd in");
  probe::Sink sink("crowd out");
  const UINT in = IdOf(InNames(), source.FullName());
  const UINT out = IdOf(OutNames(), sink.FullName());
  const int kThreads = 6, kRounds = 10;
  const size_t portsBefore = OwnPorts().size();
  std::vector<Bytes> got;
  // A run that lost notes in a missed JACK cycle is run again.
  ASSERT_TRUE(probe::RunUntilDelivered(xruns, kTries, [&] {
    sink.Clear();
    GraphChurn churn;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    std::vector<std::unique_ptr<Recorder>> recorders;
    // The recorders are all made before the first thread starts, because the threads read this
    // vector and it must not grow under them.
    for (int t = 0; t < kThreads; ++t) recorders.push_back(std::make_unique<Recorder>());
    for (int t = 0; t < kThreads; ++t) {
      // `t` is copied, since the loop changes it while the thread runs; the rest is shared by
      // reference and outlives the joins below.
      threads.emplace_back([&, t] {
        const std::string title = "Cable " + std::to_string(t);
        for (int round = 0; round < kRounds; ++round) {
          HMIDIIN input = nullptr;
          HMIDIOUT output = nullptr;
          if (midiInOpen(&input, in, reinterpret_cast<DWORD_PTR>(&Recorder::Proc),
                         reinterpret_cast<DWORD_PTR>(recorders[t].get()), CALLBACK_FUNCTION,
                         title.c_str()) != MMSYSERR_NOERROR ||
              midiOutOpen(&output, out, 0, 0, CALLBACK_NULL, title.c_str()) != MMSYSERR_NOERROR) {
            // The or stops at the first failure, so the input may be open or not when this is
            // reached. If it was the output that failed, the input has to be closed here, or the
            // next round would leave it behind.
            failures.fetch_add(1);
            if (input) {
              midiInClose(input);
            }
            continue;
          }
          midiInStart(input);
          if (midiOutShortMsg(output, 0x400090 | DWORD(t) << 8) != MMSYSERR_NOERROR) failures.fetch_add(1);
          if (midiInClose(input) != MMSYSERR_NOERROR) failures.fetch_add(1);
          if (midiOutClose(output) != MMSYSERR_NOERROR) failures.fetch_add(1);
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    // Own ports that earlier tests kept for their titles are there before: only the growth counts.
    EXPECT_TRUE(OwnPorts().size() <= portsBefore + size_t(2 * kThreads)) << "closed ports are used again";
    // Every note was played before its port closed: all arrive.
    got = sink.WaitForMessages(size_t(kThreads) * kRounds, kWait);
  }, [&] {
    // The threads' notes interleave in any way (a thread's own are all alike): compared as
    // multisets, each note as often as it was played.
    std::vector<Bytes> sent, arrived = got;
    for (int t = 0; t < kThreads; ++t)
      for (int round = 0; round < kRounds; ++round) sent.push_back({0x90, uint8_t(t), 0x40});
    std::sort(sent.begin(), sent.end());
    std::sort(arrived.begin(), arrived.end());
    return probe::CheckDelivery(arrived, sent);
  }));
}

// ---------------------------------------------------------------------------------------------
// A JACK server that dies
// ---------------------------------------------------------------------------------------------
namespace {

// A private JACK server that the test kills while cables run on it. libjack keeps state per
// process, so the cables run in a child process of their own (the test program, running only
// CablesRunUntilTheServerDies), which kills the server itself at the moment it chooses.
const char kDyingServerPid[] = "WIRROW_DYING_SERVER_PID";

// The child's half. Without the variable that carries the server's process id it skips, so an
// ordinary run of the whole program does not kill a server.
TEST(MidiServicesOnADyingServer, CablesRunUntilTheServerDies) {
  const char* serverPid = std::getenv(kDyingServerPid);
  if (serverPid == nullptr) GTEST_SKIP() << "runs as the child of CablesFailAndTheProgramEndsWhenTheServerIsKilled";
  // The server is starting: wait for it to take a client.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (bool up = false; !up;) {
    ASSERT_LT(std::chrono::steady_clock::now(), end) << "the private JACK server did not start";
    // The parent spawned the server just before this process, so the first tries may find none; a
    // client that opens is closed at once, as it was only the sign.
    if (jack_client_t* client = jack_client_open("wait", JackNoStartServer, nullptr)) {
      jack_client_close(client);
      up = true;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));   // a start has no event to wait on
    }
  }
  probe::Source keys("keys");
  probe::Sink synth("synth");
  ASSERT_TRUE(keys.Ok() && synth.Ok());
  midi_test::UseFreshMidiLayer();
  // Kept for the open at the end, when the server is gone and no list could be made from it.
  const UINT outId = IdOf(OutNames(), synth.FullName());
  Recorder recorder;
  HMIDIIN input = OpenIn(IdOf(InNames(), keys.FullName()), recorder, "Cable 1");
  HMIDIOUT output = OpenOut(outId, "Cable 1");
  ASSERT_EQ(midiInStart(input), MMSYSERR_NOERROR);
  // One message each way must arrive first, so that the failures checked later come from the kill
  // and not from a cable that never worked.
  keys.Play({0x90, 0x3C, 0x40});
  ASSERT_EQ(midiOutShortMsg(output, 0x403C90), MMSYSERR_NOERROR);
  ASSERT_EQ(recorder.WaitFor(1).size(), 1u);
  ASSERT_EQ(synth.WaitForMessages(1, kWait).size(), 1u);

  // A cable keeps sending while the server dies under it.
  std::atomic<MMRESULT> last{MMSYSERR_NOERROR};
  std::thread sender([&] {
    const auto until = std::chrono::steady_clock::now() + kWait;
    MMRESULT result = MMSYSERR_NOERROR;
    // Ends at the first failure or at the deadline. If the sends never fail, `last` stays at
    // success and the check after the join reports it.
    while (result == MMSYSERR_NOERROR && std::chrono::steady_clock::now() < until)
      result = midiOutShortMsg(output, 0x403C90);
    last = result;
  });
  ASSERT_EQ(kill(static_cast<pid_t>(std::atoll(serverPid)), SIGKILL), 0);
  sender.join();
  EXPECT_EQ(last.load(), MMSYSERR_NODRIVER) << Why(last.load());
  EXPECT_EQ(midiInGetState(input), MMSYSERR_NODRIVER);
  // The text must name the server as the cause, not the port, as it does when a single port
  // vanishes.
  EXPECT_NE(ErrorText(MMSYSERR_NODRIVER).find("JACK server has stopped"), std::string::npos)
      << ErrorText(MMSYSERR_NODRIVER);
  EXPECT_EQ(midiInClose(input), MMSYSERR_NOERROR);
  EXPECT_EQ(midiOutClose(output), MMSYSERR_NOERROR);
  // A new cable finds no server: an error at once.
  HMIDIOUT again = nullptr;
  EXPECT_EQ(midiOutOpen(&again, outId, 0, 0, CALLBACK_NULL, "Cable 2"), MMSYSERR_NODRIVER);
}

TEST(MidiServicesOnADyingServer, CablesFailAndTheProgramEndsWhenTheServerIsKilled) {
  if (std::getenv(kDyingServerPid) != nullptr) GTEST_SKIP() << "the child runs the other half";
  const std::string server = "wirrow-dying-" + std::to_string(getpid());
  std::vector<std::string> env;
  // An inherited server name has to go, as getenv gives the first entry found and a second one
  // added behind it would be ignored. 20 is the length of the prefix with its equals sign.
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "JACK_DEFAULT_SERVER=", 20) != 0) env.push_back(*e);
  env.push_back("JACK_DEFAULT_SERVER=" + server);
  env.push_back("JACK_NO_AUDIO_RESERVATION=1");
  std::vector<char*> envp;
  // These pointers lead into the strings of `env`, so nothing may be added to it from here until
  // the spawn.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The dummy driver runs cycles without a sound card, and without real-time scheduling the server
  // needs no special rights.
  const char* jackdArgs[] = {"jackd", "--no-realtime", "-d", "dummy", "-r", "48000", "-p", "1024", nullptr};
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
  pid_t jackd;
  const int spawned = posix_spawnp(&jackd, "jackd", &quiet, nullptr, const_cast<char**>(jackdArgs), envp.data());
  posix_spawn_file_actions_destroy(&quiet);
  // posix_spawnp gives the error number itself and does not use errno, so 0 is the only success.
  ASSERT_EQ(spawned, 0) << "jackd did not start";

  // Runs this same program again with a filter for the child's half and tells it the process id of
  // the server it is to kill.
  const jack_restart::ChildRun run = jack_restart::RunChild({"/proc/self/exe", "--gtest_filter=MidiServicesOnADyingServer.CablesRunUntilTheServerDies"},
                                server, {std::string(kDyingServerPid) + "=" + std::to_string(jackd)},
                                std::chrono::seconds(60));
  // If the child got that far the server is already dead and this does nothing; otherwise it must
  // not outlive the test. The process has not been waited for yet, so its id cannot have passed to
  // another.
  kill(jackd, SIGKILL);
  waitpid(jackd, nullptr, 0);
  // A killed server keeps its place in JACK's table of servers: free it for the servers to come.
  std::system("python3 " WIRROW_JACK_SCRUB);
  // Checked after the server and its place in the table are cleaned up, so that a failure here
  // leaves nothing behind for later tests.
  ASSERT_TRUE(run.finished) << "the program did not end within a minute of the server's death\n" << run.out;
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.out << run.err;
  // An exit status of 0 is not enough: a skipped test or a filter that fits nothing gives it too.
  // This line shows that the child's test really ran.
  EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out;
}

// ---------------------------------------------------------------------------------------------
// A JACK server that stops and starts again
// ---------------------------------------------------------------------------------------------

// As for the dying server, in a child process of the test program: it starts a private server
// (its JACK_DEFAULT_SERVER, set by the parent), kills it under running ports and starts it again.
const char kRestartChild[] = "WIRROW_RESTART_CHILD";

// The program's own ports on the server, each asked of a client of its own (the probe's helper
// client dies with the server).
std::vector<std::string> OwnPortsNow() {
  std::vector<std::string> own;
  jack_client_t* client = jack_client_open("look", JackNoStartServer, nullptr);
  if (client == nullptr) return own;
  if (const char** ports = jack_get_ports(client, nullptr, JACK_DEFAULT_MIDI_TYPE, 0)) {
    for (const char** p = ports; *p != nullptr; ++p)
      if (IsOwnMidiPort(*p)) own.push_back(*p);
    jack_free(ports);
  }
  jack_client_close(client);
  // Sorted, so that the list from before the restart and the one from after it can be compared
  // whatever order JACK gives.
  std::sort(own.begin(), own.end());
  return own;
}

// Repeats `step` until `done`, or the deadline passes; true when done.
bool Until(const std::function<void()>& step, const std::function<bool()>& done, probe::Millis deadline = kWait) {
  // The step runs before each check, so it is done at least once unless the deadline is already
  // past; the final check counts a result that came during the last pause.
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    step();
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

TEST(MidiServicesOnARestartedServer, PortsComeBackUnderTheirNamesAndConnectionsInTheChild) {
  // The child's half, told by the variable the parent sets; the parent also names the server
  // through JACK_DEFAULT_SERVER.
  if (std::getenv(kRestartChild) == nullptr) GTEST_SKIP() << "runs as the child of PortsComeBackWhenTheServerStartsAgain";
  jack_restart::PrivateServer server(WIRROW_JACK_SCRUB);
  auto keys = std::make_unique<jack_restart::FixedPort>("restart-keys", true);
  auto synth = std::make_unique<jack_restart::FixedPort>("restart-synth", false);
  ASSERT_FALSE(keys->Name().empty() || synth->Name().empty());
  midi_test::UseFreshMidiLayer();
  Recorder recorder;
  HMIDIIN input = OpenIn(IdOf(InNames(), keys->Name()), recorder, "Cable 1");
  HMIDIOUT output = OpenOut(IdOf(OutNames(), synth->Name()), "Cable 1");
  HMIDIOUT own = OpenOut(MIDI_OWN_PORT, "Cable 2");
  ASSERT_EQ(midiInStart(input), MMSYSERR_NOERROR);
  const std::vector<std::string> names = OwnPortsNow();
  ASSERT_EQ(names.size(), 3u);
  // Sends again and again until something arrives, as a single message could be lost while
  // connections are being made. The synth's count is compared with the one from before, and the
  // recorder is cleared, so that messages of an earlier call do not count.
  const auto crossesBothWays = [&] {
    const int before = synth->Received();
    const bool out = Until([&] { midiOutShortMsg(output, 0x403C90); }, [&] { return synth->Received() > before; });
    recorder.Clear();
    // A deadline of 0 makes WaitFor a plain look at what is there; Until does the waiting and
    // plays another note between looks.
    const bool in = Until([&] { keys->Play(); }, [&] { return !recorder.WaitFor(1, probe::Millis(0)).empty(); });
    return out && in;
  };
  ASSERT_TRUE(crossesBothWays());

  server.Kill();
  keys->Abandon();
  synth->Abandon();
  // Every send fails from now on, never a silent success, and the input's end is told.
  EXPECT_TRUE(Until([] {}, [&] { return midiOutShortMsg(output, 0x403C90) == MMSYSERR_NODRIVER; }));
  EXPECT_NE(ErrorText(MMSYSERR_NODRIVER).find("JACK server has stopped"), std::string::npos)
      << ErrorText(MMSYSERR_NODRIVER);
  // This port is joined to nothing, yet its sends must fail as well: the server is gone for the
  // whole client, not for one connection.
  EXPECT_EQ(midiOutShortMsg(own, 0x403C90), MMSYSERR_NODRIVER);
  EXPECT_EQ(midiInGetState(input), MMSYSERR_NODRIVER);
  EXPECT_TRUE(recorder.WaitForState(MMSYSERR_NODRIVER));

  // A server of the same name again, and the test's ports under their old names.
  ASSERT_TRUE(server.Start());
  keys = std::make_unique<jack_restart::FixedPort>("restart-keys", true);
  synth = std::make_unique<jack_restart::FixedPort>("restart-synth", false);
  // The state comes through the input's callback, so the end that forwards messages learns of the
  // return without asking. The longer deadline leaves time for the layer to find the new server.
  EXPECT_TRUE(recorder.WaitForState(MMSYSERR_NOERROR, probe::Millis(10000)));
  EXPECT_TRUE(Until([] {}, [&] {
    return midiOutGetState(output) == MMSYSERR_NOERROR && midiOutGetState(own) == MMSYSERR_NOERROR;
  }));
  // The same three names and no others: a port registered again under a changed name, or left
  // twice, would show here.
  EXPECT_EQ(OwnPortsNow(), names);
  for (const std::string& name : names) {
    const std::string end = name.substr(name.find(':') + 1);
    if (end == "Cable 1 in") {
      EXPECT_EQ(Connections(name), std::vector<std::string>{keys->Name()});
    }
    if (end == "Cable 1 out") {
      EXPECT_EQ(Connections(name), std::vector<std::string>{synth->Name()});
    }
  }
  // The handles are the ones opened before the kill, so a caller need not open its cables again.
  EXPECT_TRUE(crossesBothWays());
  EXPECT_EQ(midiOutShortMsg(own, 0x403C90), MMSYSERR_NOERROR);
  EXPECT_EQ(midiInClose(input), MMSYSERR_NOERROR);
  EXPECT_EQ(midiOutClose(output), MMSYSERR_NOERROR);
  EXPECT_EQ(midiOutClose(own), MMSYSERR_NOERROR);
  // The test's ports are let go while the server still runs, and the server is dealt with last.
  keys.reset();
  synth.reset();
  server.LeaveToTheEnd();
}

TEST(MidiServicesOnARestartedServer, PortsComeBackWhenTheServerStartsAgain) {
  if (std::getenv(kRestartChild) != nullptr) GTEST_SKIP() << "the child runs the other half";
  // The parent sets the server's name and the variable that wakes the child's half, and gives it
  // two minutes for a start, a kill and a second start.
  const jack_restart::ChildRun run = jack_restart::RunChild(
      {"/proc/self/exe", "--gtest_filter=MidiServicesOnARestartedServer.PortsComeBackUnderTheirNamesAndConnectionsInTheChild"},
      "wirrow-restart-" + std::to_string(getpid()), {std::string(kRestartChild) + "=1", "JACK_NO_AUDIO_RESERVATION=1"},
      std::chrono::seconds(120));
  // Done before the checks, so the table of servers is cleaned up whatever became of the child.
  std::system("python3 " WIRROW_JACK_SCRUB);
  ASSERT_TRUE(run.finished) << run.out;
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.out << run.err;
  // As for the dying server, this line tells a test that ran from one that was skipped, which
  // would also end with status 0.
  EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out;
}

}  // namespace
