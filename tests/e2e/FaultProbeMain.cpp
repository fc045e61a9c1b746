// FaultProbeMain.cpp
// The fault table's player and listener: plays numbered notes into one copy and counts what comes out of the other.
//
// scripts/run-faults starts it once per case. It makes a JACK output port "keys" (a MIDI input of
// the program) and an input port "synth" (a MIDI output of the program), each on a client named
// after this process, prints "ids IN OUT" with the program's ids of the two, then takes commands
// on standard input, one a line:
//   play          plays a note every 50 ms (let go 25 ms later), each note told apart by its key
//                 and velocity, until "stop"
//   hold          plays a chord (C, E, G on channel 1), the sustain pedal down and a pitch bend
//                 up, and lets none of them go: what a player holds when a link fails
//   heard         prints every message heard so far, one a line: "MS HEX..."
//   fault         remembers now as the moment the fault began
//   ids           reads the port list again and prints "ids IN OUT" as at the start: what a copy
//                 started now (beside another copy's ports) takes the probe's ports as
//   status        prints "cross MS" as "stop" would tell it now (-1: no note has crossed yet)
//   rejoin        the JACK server was started again: makes both ports again under the same whole
//                 names (so that the copies find them by name), keeping what was heard, and prints
//                 "rejoined" (or "rejoin failed" when no server answered within 20 s)
//   stop          stops playing, waits a second for what is on its way, and prints one line:
//                 "sent N received N lost N duplicates N hanging N cross MS"
//                 where sent counts the notes handed to JACK (a note played while the server is
//                 away is not played at all), lost the notes sent and never heard, hanging the notes (and the
//                 sustain pedal) still held at the synth, and cross the time from the fault to the
//                 first note played after it that arrived (-1: none did)
// Times are milliseconds of the wall clock, which the script's log lines use too.
#include <jack/jack.h>
#include <jack/midiport.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "MidiTestHelpers.h"
#include "platform/MidiServices.h"

// ---------------------------------------------------------------------------------------------
// declarations
// ---------------------------------------------------------------------------------------------

namespace {

using Clock = std::chrono::system_clock;
using Bytes = std::vector<uint8_t>;

// A note every 50 ms, held for half of it: a steady, dense enough stream that an outage of a few
// seconds loses dozens of notes and a hanging note shows.
constexpr auto kNoteEvery = std::chrono::milliseconds(50);
constexpr auto kNoteHeld = std::chrono::milliseconds(25);
// What is still on its way when playing stops: a JACK cycle or two, and a connection's delay.
constexpr auto kSettle = std::chrono::seconds(1);
// Notes told apart: keys 32..95 times velocities 1..127 (nearly seven minutes of playing).
constexpr int kNotes = 64 * 127;
// How long a rejoin asks for the server that was started again.
constexpr auto kRejoinLimit = std::chrono::seconds(20);

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

// Note i: a key of 32..95 and a velocity of 1..127, so that kNotes notes are told apart.
Bytes NoteOn(int i) {
  return {0x90, static_cast<uint8_t>(32 + i % 64), static_cast<uint8_t>(1 + (i / 64) % 127)};
}
int NoteIndex(const Bytes& on) {
  return (on[2] - 1) * 64 + (on[1] - 32);
}
bool IsNoteOn(const Bytes& b) { return b.size() == 3 && (b[0] & 0xF0) == 0x90 && b[2] != 0; }

// One MIDI port on a JACK client of the probe's own, named after this process, so that the port
// can be made again under the same whole name once a server of the same name is back: the
// program finds the port it had picked by that name. A client whose server has gone is left as it
// is (libjack crashes closing it).
class FixedPort {
public:
  struct Heard {
    Bytes bytes;
    int64_t at;   // wall clock, ms
  };
  // `written` runs on JACK's thread for each message handed to JACK (an output).
  // `xruns`, when given, counts the cycles the server reports missed.
  FixedPort(std::string client, std::string port, bool output, std::function<void(const Bytes&)> written = {},
            std::atomic<int>* xruns = nullptr)
      : m_clientName(std::move(client)),
        m_portName(std::move(port)),
        m_output(output),
        m_written(std::move(written)),
        m_xruns(xruns) {
    Open();
  }
  bool Ok() const { return m_client != nullptr; }
  std::string FullName() const { return m_clientName + ":" + m_portName; }
  // An output: queued for the next cycle; what the server never takes is never played.
  void Play(const Bytes& message) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_pending.push_back(message);
  }
  // An input: everything heard so far, in order, across rejoins.
  std::vector<Heard> Messages() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_heard;
  }
  // The server was started again: a new client under the same name; what waited to be played on
  // the old one is forgotten.
  bool Rejoin() {
    {
      std::lock_guard<std::mutex> guard(m_lock);
      m_pending.clear();
    }
    m_client = nullptr;
    const auto end = std::chrono::steady_clock::now() + kRejoinLimit;
    while (!Open() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return Ok();
  }

private:
  bool Open() {
    jack_client_t* client = jack_client_open(m_clientName.c_str(), JackOptions(JackNoStartServer | JackUseExactName), nullptr);
    if (client == nullptr) return false;
    jack_port_t* port = jack_port_register(client, m_portName.c_str(), JACK_DEFAULT_MIDI_TYPE,
                                           m_output ? JackPortIsOutput : JackPortIsInput, 0);
    if (port == nullptr) {
      jack_client_close(client);
      return false;
    }
    m_port = port;
    jack_set_process_callback(client, OnProcess, this);
    if (m_xruns) jack_set_xrun_callback(client, OnXrun, m_xruns);
    if (jack_activate(client) != 0) {
      jack_client_close(client);
      return false;
    }
    m_client = client;
    return true;
  }
  static int OnXrun(void* count) {
    static_cast<std::atomic<int>*>(count)->fetch_add(1);
    return 0;
  }
  static int OnProcess(jack_nframes_t frames, void* data) {
    auto* self = static_cast<FixedPort*>(data);
    void* buffer = jack_port_get_buffer(self->m_port, frames);
    if (self->m_output) {
      jack_midi_clear_buffer(buffer);
      std::unique_lock<std::mutex> guard(self->m_lock, std::try_to_lock);
      if (!guard) return 0;   // the next cycle takes it
      while (!self->m_pending.empty()) {
        const Bytes& b = self->m_pending.front();
        if (jack_midi_event_write(buffer, 0, b.data(), b.size()) != 0) break;
        if (self->m_written) self->m_written(b);
        self->m_pending.pop_front();
      }
      return 0;
    }
    const uint32_t count = jack_midi_get_event_count(buffer);
    const int64_t now = NowMs();
    std::lock_guard<std::mutex> guard(self->m_lock);
    for (uint32_t i = 0; i < count; ++i) {
      jack_midi_event_t event;
      if (jack_midi_event_get(&event, buffer, i) == 0)
        self->m_heard.push_back({Bytes(event.buffer, event.buffer + event.size), now});
    }
    return 0;
  }

  const std::string m_clientName, m_portName;
  const bool m_output;
  const std::function<void(const Bytes&)> m_written;
  std::atomic<int>* const m_xruns;
  jack_client_t* m_client = nullptr;
  jack_port_t* m_port = nullptr;
  mutable std::mutex m_lock;
  std::deque<Bytes> m_pending;
  std::vector<Heard> m_heard;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// implementation
// ---------------------------------------------------------------------------------------------

int main() {
  // Set for each note JACK took from the player: only those count as sent.
  auto sent = std::make_unique<std::atomic<bool>[]>(kNotes);
  const std::string pid = std::to_string(getpid());
  FixedPort keys("fault-keys-" + pid, "keys", true, [&sent](const Bytes& b) {
    if (IsNoteOn(b)) sent[NoteIndex(b)].store(true);
  });
  std::atomic<int> xruns{0};
  FixedPort synth("fault-synth-" + pid, "synth", false, {}, &xruns);
  if (!keys.Ok() || !synth.Ok()) {
    std::fprintf(stderr, "no JACK server\n");
    return 2;
  }
  auto printIds = [&] {
    midi_test::UseFreshMidiLayer();
    std::printf("ids %d %d\n", midi_test::InputId(keys.FullName()), midi_test::OutputId(synth.FullName()));
    std::fflush(stdout);
  };
  printIds();

  std::atomic<bool> playing{false};
  std::atomic<bool> quit{false};
  std::mutex lock;
  std::vector<int64_t> playedAt;   // when each note was played
  std::thread player([&] {
    while (!quit) {
      if (!playing) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      int i;
      {
        std::lock_guard<std::mutex> guard(lock);
        i = static_cast<int>(playedAt.size());
        if (i >= kNotes) break;
        playedAt.push_back(NowMs());
      }
      const Bytes on = NoteOn(i);
      keys.Play(on);
      std::this_thread::sleep_for(kNoteHeld);
      keys.Play({0x80, on[1], 0x40});
      std::this_thread::sleep_for(kNoteEvery - kNoteHeld);
    }
  });

  int64_t faultAt = 0;
  // The time from the fault to the first note played after it that was heard (-1: none was).
  auto crossAfterFault = [&](const std::vector<FixedPort::Heard>& all) -> int64_t {
    if (faultAt == 0) return -1;
    std::lock_guard<std::mutex> guard(lock);
    for (const FixedPort::Heard& h : all) {
      if (!IsNoteOn(h.bytes)) continue;
      const int index = NoteIndex(h.bytes);
      if (index < static_cast<int>(playedAt.size()) && playedAt[index] >= faultAt) return h.at - faultAt;
    }
    return -1;
  };
  for (std::string command; std::getline(std::cin, command);) {
    if (command == "ids") {
      printIds();
    } else if (command == "play") {
      playing = true;
    } else if (command == "hold") {
      for (const Bytes& b : {Bytes{0x90, 60, 100}, Bytes{0x90, 64, 100}, Bytes{0x90, 67, 100}, Bytes{0xB0, 64, 127},
                             Bytes{0xE0, 0x00, 0x60}})
        keys.Play(b);
    } else if (command == "heard") {
      for (const FixedPort::Heard& h : synth.Messages()) {
        std::printf("%lld", static_cast<long long>(h.at));
        for (uint8_t byte : h.bytes) std::printf(" %02X", byte);
        std::printf("\n");
      }
      std::fflush(stdout);
    } else if (command == "fault") {
      faultAt = NowMs();
    } else if (command == "rejoin") {
      const bool back = keys.Rejoin() && synth.Rejoin();
      std::printf(back ? "rejoined\n" : "rejoin failed\n");
      std::fflush(stdout);
    } else if (command == "status") {
      std::printf("cross %lld\n", static_cast<long long>(crossAfterFault(synth.Messages())));
      std::fflush(stdout);
    } else if (command == "stop") {
      playing = false;
      std::this_thread::sleep_for(kNoteEvery + kSettle);
      const std::vector<FixedPort::Heard> all = synth.Messages();
      std::map<int, int> held;   // key -> note-ons not yet let go (the sustain pedal as key 1000)
      std::set<int> heard;
      int duplicates = 0;
      for (const FixedPort::Heard& h : all) {
        const Bytes& b = h.bytes;
        if (IsNoteOn(b)) {
          ++held[b[1]];
          if (!heard.insert(NoteIndex(b)).second) ++duplicates;
        } else if (b.size() == 3 && ((b[0] & 0xF0) == 0x80 || (b[0] & 0xF0) == 0x90)) {
          if (held[b[1]] > 0) --held[b[1]];
        } else if (b.size() == 3 && (b[0] & 0xF0) == 0xB0 && b[1] == 64) {
          held[1000] = b[2] != 0 ? 1 : 0;
        } else if (b.size() == 3 && (b[0] & 0xF0) == 0xB0 && (b[1] == 123 || b[1] == 120)) {
          held.clear();
        }
      }
      int hanging = 0;
      std::string hangingKeys;
      for (const auto& h : held) {
        hanging += h.second;
        if (h.second > 0) hangingKeys += " " + std::to_string(h.first);
      }
      int handed = 0;
      for (int i = 0; i < kNotes; ++i) handed += sent[i].load() ? 1 : 0;
      const int received = static_cast<int>(heard.size());
      std::printf("sent %d received %d lost %d duplicates %d hanging %d cross %lld\n", handed, received,
                  handed - received, duplicates, hanging, static_cast<long long>(crossAfterFault(all)));
      // What the table's logs show besides: the keys left hanging (1000: the pedal), and the
      // cycles JACK missed, which lose events on their own.
      std::printf("held%s\nxruns %d\n", hangingKeys.c_str(), xruns.load());
      std::fflush(stdout);
    } else if (command == "quit") {
      break;
    }
  }
  quit = true;
  player.join();
  // The clients are left to the end of the process: one whose server has gone cannot be closed.
  std::_Exit(0);
}
