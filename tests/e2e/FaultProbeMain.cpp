// FaultProbeMain.cpp
// The fault table's player and listener: plays numbered notes into one copy and counts what comes out of the other.
//
// scripts/run-faults starts it once per case. It makes a JACK output port "keys" (a MIDI input of
// the program) and an input port "synth" (a MIDI output of the program), prints "ids IN OUT" with
// the program's ids of the two, then takes commands on standard input, one a line:
//   play          plays a note every 50 ms (let go 25 ms later), each note told apart by its key
//                 and velocity, until "stop"
//   fault         remembers now as the moment the fault began
//   ids           reads the port list again and prints "ids IN OUT" as at the start: what a copy
//                 started now (beside another copy's ports) takes the probe's ports as
//   status        prints "cross MS" as "stop" would tell it now (-1: no note has crossed yet)
//   stop          stops playing, waits a second for what is on its way, and prints one line:
//                 "sent N received N lost N duplicates N hanging N cross MS"
//                 where lost counts notes played and never heard, hanging the notes (and the
//                 sustain pedal) still held at the synth, and cross the time from the fault to the
//                 first note played after it that arrived (-1: none did)
// Times are milliseconds of the wall clock, which the script's log lines use too.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "JackProbe.h"
#include "MidiTestHelpers.h"
#include "platform/MidiServices.h"

// ---------------------------------------------------------------------------------------------
// declarations
// ---------------------------------------------------------------------------------------------

namespace {

using Clock = std::chrono::system_clock;

// A note every 50 ms, held for half of it: a steady, dense enough stream that an outage of a few
// seconds loses dozens of notes and a hanging note shows.
constexpr auto kNoteEvery = std::chrono::milliseconds(50);
constexpr auto kNoteHeld = std::chrono::milliseconds(25);
// What is still on its way when playing stops: a JACK cycle or two, and a connection's delay.
constexpr auto kSettle = std::chrono::seconds(1);

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

// Note i: a key of 32..95 and a velocity of 1..127, so that 8128 notes are told apart (nearly
// seven minutes of playing).
probe::Bytes NoteOn(int i) {
  return {0x90, static_cast<uint8_t>(32 + i % 64), static_cast<uint8_t>(1 + (i / 64) % 127)};
}
int NoteIndex(const probe::Bytes& on) {
  return (on[2] - 1) * 64 + (on[1] - 32);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// implementation
// ---------------------------------------------------------------------------------------------

int main() {
  probe::Source keys("keys");
  probe::Sink synth("synth");
  if (!keys.Ok() || !synth.Ok()) {
    std::fprintf(stderr, "no JACK server\n");
    return 2;
  }
  midi_test::UseFreshMidiLayer();
  std::printf("ids %d %d\n", midi_test::InputId(keys.FullName()), midi_test::OutputId(synth.FullName()));
  std::fflush(stdout);

  std::atomic<bool> playing{false};
  std::atomic<bool> quit{false};
  std::mutex lock;
  std::vector<int64_t> sentAt;   // when each note was played
  std::thread player([&] {
    while (!quit) {
      if (!playing) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      int i;
      {
        std::lock_guard<std::mutex> guard(lock);
        i = static_cast<int>(sentAt.size());
        sentAt.push_back(NowMs());
      }
      const probe::Bytes on = NoteOn(i);
      keys.Play(on);
      std::this_thread::sleep_for(kNoteHeld);
      keys.Play({0x80, on[1], 0x40});
      std::this_thread::sleep_for(kNoteEvery - kNoteHeld);
    }
  });
  // The synth keeps what arrives; this thread notes when, to the few milliseconds that matter.
  std::vector<int64_t> arrivedAt;
  std::thread listener([&] {
    size_t seen = 0;
    while (!quit) {
      const std::vector<probe::Bytes> all = synth.Messages();
      const int64_t now = NowMs();
      std::lock_guard<std::mutex> guard(lock);
      for (; seen < all.size(); ++seen) arrivedAt.push_back(now);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });

  int64_t faultAt = 0;
  for (std::string command; std::getline(std::cin, command);) {
    if (command == "ids") {
      midi_test::UseFreshMidiLayer();
      std::printf("ids %d %d\n", midi_test::InputId(keys.FullName()), midi_test::OutputId(synth.FullName()));
      std::fflush(stdout);
    } else if (command == "play") {
      playing = true;
    } else if (command == "fault") {
      faultAt = NowMs();
    } else if (command == "status") {
      const std::vector<probe::Bytes> all = synth.Messages();
      std::lock_guard<std::mutex> guard(lock);
      int64_t cross = -1;
      for (size_t m = 0; m < all.size() && m < arrivedAt.size() && cross < 0 && faultAt > 0; ++m) {
        const probe::Bytes& b = all[m];
        if (b.size() != 3 || (b[0] & 0xF0) != 0x90 || b[2] == 0) continue;
        const int index = NoteIndex(b);
        if (index < static_cast<int>(sentAt.size()) && sentAt[index] >= faultAt) cross = arrivedAt[m] - faultAt;
      }
      std::printf("cross %lld\n", static_cast<long long>(cross));
      std::fflush(stdout);
    } else if (command == "stop") {
      playing = false;
      std::this_thread::sleep_for(kNoteEvery + kSettle);
      const std::vector<probe::Bytes> all = synth.Messages();
      std::lock_guard<std::mutex> guard(lock);
      std::map<int, int> held;   // key -> note-ons not yet let go (the sustain pedal as key 1000)
      std::set<int> heard;
      int duplicates = 0;
      int64_t cross = -1;
      for (size_t m = 0; m < all.size(); ++m) {
        const probe::Bytes& b = all[m];
        if (b.size() == 3 && (b[0] & 0xF0) == 0x90 && b[2] != 0) {
          ++held[b[1]];
          const int index = NoteIndex(b);
          if (!heard.insert(index).second) ++duplicates;
          if (cross < 0 && faultAt > 0 && index < static_cast<int>(sentAt.size()) && sentAt[index] >= faultAt &&
              m < arrivedAt.size())
            cross = arrivedAt[m] - faultAt;
        } else if (b.size() == 3 && ((b[0] & 0xF0) == 0x80 || (b[0] & 0xF0) == 0x90)) {
          if (held[b[1]] > 0) --held[b[1]];
        } else if (b.size() == 3 && (b[0] & 0xF0) == 0xB0 && b[1] == 64) {
          held[1000] = b[2] != 0 ? 1 : 0;
        } else if (b.size() == 3 && (b[0] & 0xF0) == 0xB0 && (b[1] == 123 || b[1] == 120)) {
          held.clear();
        }
      }
      int hanging = 0;
      for (const auto& h : held) hanging += h.second;
      const int sent = static_cast<int>(sentAt.size());
      const int received = static_cast<int>(heard.size());
      std::printf("sent %d received %d lost %d duplicates %d hanging %d cross %lld\n", sent, received,
                  sent - received, duplicates, hanging, static_cast<long long>(cross));
      std::fflush(stdout);
    } else if (command == "quit") {
      break;
    }
  }
  quit = true;
  player.join();
  listener.join();
  return 0;
}
