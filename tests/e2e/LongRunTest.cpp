// LongRunTest.cpp
// Two copies of the program joined by one cable carry a long stream of mixed messages: nothing is
// lost, doubled or reordered, and neither copy grows in descriptors, threads or memory. A minute by
// default; WIRROW_LONG_RUN=1 in the environment makes it an hour. And a copy whose server cable still
// listens ends at once when it is closed.
#include <dirent.h>
#include <signal.h>

#include <cstdio>
#include <fstream>

#include "Copies.h"

using namespace copies;

// ---------------------------------------------------------------------------------------------
// declarations
// ---------------------------------------------------------------------------------------------

namespace {

// What must not grow in a copy over a long run.
struct Figures {
  size_t descriptors = 0;
  size_t threads = 0;
  long residentKiB = 0;
};
Figures FiguresOf(pid_t pid);

// Block `number` of the stream: every kind of message the cable carries, with values that tell the
// block and the place in it apart, and between them messages that it does not carry (clock, active
// sensing, song position). `carried` gets what must come out at the other end, in order;
// `shownChars` grows by the length of the lines the receiving copy shows for it.
std::vector<Bytes> Block(uint32_t number, std::vector<Bytes>* carried, size_t* shownChars);
// The line the receiving copy shows for a system-exclusive message.
std::string ShownLine(const Bytes& sysex);

bool LongRunWanted() {
  const char* value = std::getenv("WIRROW_LONG_RUN");
  return value && *value && std::string(value) != "0";
}

class LongRun : public CopiesTest {};

}  // namespace

// ---------------------------------------------------------------------------------------------
// implementation
// ---------------------------------------------------------------------------------------------

TEST_F(LongRun, AMixedStreamBetweenTwoCopiesLosesAndReordersNothingAndNeitherCopyGrows) {
  probe::Source keys("keys");
  probe::Sink synth("synth");
  ASSERT_TRUE(keys.Ok() && synth.Ok());
  const int keysId = InputId(keys.FullName());
  const int synthId = OutputId(synth.FullName());
  ASSERT_GE(keysId, 0);
  ASSERT_GE(synthId, 0);
  const int port = FreeLoopbackPort();
  WriteCablePresets(keysId, synthId, port);

  Copy forwarding("forwarding", {"-f", m_dir + "/forward.preset", "-connect"}, m_dir);
  ASSERT_TRUE(WaitFor([&] { return Listening(port) || !forwarding.Running(); }, kStartDeadline));
  ASSERT_TRUE(Listening(port)) << forwarding.Output();
  Copy receiving("receiving", {"-f", m_dir + "/receive.preset", "-connect"}, m_dir);
  ASSERT_TRUE(keys.WaitConnected(kStartDeadline)) << forwarding.Output() << receiving.Output();
  ASSERT_TRUE(synth.WaitConnected(kStartDeadline)) << forwarding.Output() << receiving.Output();
  const Bytes marker = {0x8F, 0x00, 0x00};
  ASSERT_TRUE(probe::MarkerCrosses([&] { keys.Play(marker); }, synth, marker, kStartDeadline));
  xruns.Settle();
  synth.Clear();

  // A minute; the sanitizer tree, which runs the same tests again, gives it twenty seconds.
#ifdef __SANITIZE_ADDRESS__
  const auto shortRun = std::chrono::seconds(20);
#else
  const auto shortRun = std::chrono::seconds(60);
#endif
  const auto length = LongRunWanted() ? std::chrono::seconds(3600) : shortRun;
  const uint32_t kWarmUp = 20;
  Figures forwardStart, receiveStart;
  size_t shownChars = 0;
  uint32_t blocks = 0, blocksWithXruns = 0, blocksSpoiltByXruns = 0, wrongBlocks = 0;
  uint64_t messages = 0;
  const auto start = Clock::now();
  for (uint32_t b = 0; Clock::now() - start < length || b <= kWarmUp; ++b) {
    if (b == kWarmUp) {
      forwardStart = FiguresOf(forwarding.Pid());
      receiveStart = FiguresOf(receiving.Pid());
      shownChars = 0;
    }
    std::vector<Bytes> expected;
    const std::vector<Bytes> played = Block(b, &expected, &shownChars);
    const uint64_t xrunsBefore = xruns.Count();
    for (const Bytes& m : played) keys.Play(m);
    // Anything still coming, a duplicate included, comes before a marker played after the block:
    // a system-exclusive message longer than any of the block's, whose line the page shows too.
    const Bytes marker = {0xF0, 0x7D, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0xF7};
    size_t markers = 0;
    std::vector<Bytes> got = UpToMarker(keys, synth, marker, kDeadline, &markers);
    shownChars += markers * ShownLine(marker).size();
    synth.Clear();
    ++blocks;
    messages += expected.size();
    const bool xrun = xruns.Count() != xrunsBefore;
    blocksWithXruns += xrun;
    if (got == expected) continue;
    // JACK missed a cycle: the block is counted apart if it only lacks messages. A reordering, a
    // duplicate or a wrong byte is a fault whatever JACK did (CheckDelivery says which).
    if (xrun && probe::CheckDelivery(got, expected) == probe::Delivery::Missing) {
      ++blocksSpoiltByXruns;
      continue;
    }
    ++wrongBlocks;
    size_t at = 0;
    while (at < got.size() && at < expected.size() && got[at] == expected[at]) ++at;
    ADD_FAILURE() << "block " << b << ": " << got.size() << " messages for " << expected.size()
                  << ", first difference at " << at << ": "
                  << (at < got.size() ? Hex(got[at]) : "nothing") << " for "
                  << (at < expected.size() ? Hex(expected[at]) : "nothing");
    if (wrongBlocks >= 5) break;
  }
  const Figures forwardEnd = FiguresOf(forwarding.Pid());
  const Figures receiveEnd = FiguresOf(receiving.Pid());
  std::printf("%u blocks, %llu messages carried; %u blocks saw an xrun, %u of them lost messages\n"
              "forwarding copy: %zu -> %zu descriptors, %zu -> %zu threads, %ld -> %ld KiB\n"
              "receiving copy: %zu -> %zu descriptors, %zu -> %zu threads, %ld -> %ld KiB, %zu characters "
              "of lines shown meanwhile\n",
              blocks, static_cast<unsigned long long>(messages), blocksWithXruns, blocksSpoiltByXruns,
              forwardStart.descriptors, forwardEnd.descriptors, forwardStart.threads, forwardEnd.threads,
              forwardStart.residentKiB, forwardEnd.residentKiB, receiveStart.descriptors,
              receiveEnd.descriptors, receiveStart.threads, receiveEnd.threads, receiveStart.residentKiB,
              receiveEnd.residentKiB, shownChars);
  EXPECT_EQ(wrongBlocks, 0u);
  EXPECT_LT(blocksSpoiltByXruns, blocks / 10 + 1) << "JACK missed too many cycles for the run to mean much";
  // The toolkit's own idle workers may end meanwhile: only growth counts.
  EXPECT_LE(forwardEnd.descriptors, forwardStart.descriptors);
  EXPECT_LE(receiveEnd.descriptors, receiveStart.descriptors);
  EXPECT_LE(forwardEnd.threads, forwardStart.threads);
  EXPECT_LE(receiveEnd.threads, receiveStart.threads);
  // The forwarding copy shows no line while the stream runs. The receiving copy keeps every line it
  // shows (one per system-exclusive message); the box's own cost per character is allowed for.
#ifndef __SANITIZE_ADDRESS__
  EXPECT_LT(forwardEnd.residentKiB - forwardStart.residentKiB, 16 * 1024);
  EXPECT_LT(receiveEnd.residentKiB - receiveStart.residentKiB, 16 * 1024 + static_cast<long>(shownChars / 64));
#endif

  forwarding.Signal(SIGTERM);
  receiving.Signal(SIGTERM);
  ASSERT_TRUE(forwarding.WaitForExit(kDeadline)) << forwarding.Output();
  ASSERT_TRUE(receiving.WaitForExit(kDeadline)) << receiving.Output();
  EXPECT_TRUE(forwarding.EndedNormally()) << forwarding.HowItEnded() << "\n" << forwarding.Output();
  EXPECT_TRUE(receiving.EndedNormally()) << receiving.HowItEnded() << "\n" << receiving.Output();
}

TEST_F(LongRun, ACopyClosedWhileItsServerCableListensEndsAtOnce) {
  const int port = FreeLoopbackPort();
  WriteFile(m_dir + "/listen.preset", "Server\r\nlocalhost " + std::to_string(port) + " IN 0\r\n");
  Copy listening("listening", {"-f", m_dir + "/listen.preset", "-connect"}, m_dir);
  ASSERT_TRUE(WaitFor([&] { return Listening(port) || !listening.Running(); }, kStartDeadline));
  ASSERT_TRUE(Listening(port)) << listening.Output();
  // The cable's thread waits for a peer that never comes.
  ASSERT_GE(FiguresOf(listening.Pid()).threads, 2u);
  listening.Signal(SIGTERM);
  ASSERT_TRUE(listening.WaitForExit(kDeadline)) << listening.Output();
  EXPECT_TRUE(listening.EndedNormally()) << listening.HowItEnded() << "\n" << listening.Output();
  EXPECT_FALSE(Listening(port));
}

namespace {

size_t Entries(const std::string& dir) {
  size_t count = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++count;
    closedir(d);
  }
  return count;
}

Figures FiguresOf(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  Figures f;
  f.descriptors = Entries(proc + "/fd");
  f.threads = Entries(proc + "/task");
  std::ifstream status(proc + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) f.residentKiB = std::atol(line.c_str() + 6);
  return f;
}

std::string ShownLine(const Bytes& sysex) {
  std::string line;
  for (uint8_t b : sysex) line += std::to_string(static_cast<int>(static_cast<int8_t>(b))) + " ";
  return line + "\n";
}

std::vector<Bytes> Block(uint32_t number, std::vector<Bytes>* carried, size_t* shownChars) {
  std::vector<Bytes> played;
  auto carry = [&](Bytes m) {
    if (m.front() == 0xF0) *shownChars += ShownLine(m).size();
    carried->push_back(m);
    played.push_back(std::move(m));
  };
  const uint8_t n = number % 128;
  for (uint8_t k = 0; k < 180; ++k) {
    const uint8_t ch = k % 16, v = k % 128;
    switch (k % 10) {
      case 0: carry({uint8_t(0x90 | ch), v, uint8_t(1 + n % 127)}); break;
      case 1: carry({uint8_t(0x80 | ch), v, n}); break;
      case 2: carry({uint8_t(0xB0 | ch), uint8_t(k % 120), n}); break;
      case 3: carry({uint8_t(0xC0 | ch), n}); break;
      case 4: carry({uint8_t(0xD0 | ch), v}); break;
      case 5: carry({uint8_t(0xE0 | ch), n, v}); break;
      case 6: carry({uint8_t(0xA0 | ch), v, n}); break;
      case 7: played.push_back({0xF8}); break;                  // clock: not carried
      case 8:
        if (k % 90 == 8)
          carry({0xF0, 0x7D, uint8_t((number >> 14) & 0x7F), uint8_t((number >> 7) & 0x7F), n, v, 0xF7});
        else
          played.push_back({0xFE});                             // active sensing: not carried
        break;
      case 9: played.push_back({0xF2, v, n}); break;            // song position: not carried
    }
  }
  if (number % 20 == 0) {
    // Longer than one buffer of the forwarding end: it crosses in pieces and comes out whole.
    Bytes dump(1500);
    dump.front() = 0xF0;
    for (size_t i = 1; i + 1 < dump.size(); ++i) dump[i] = uint8_t((i + number) % 128);
    dump.back() = 0xF7;
    carry(dump);
  }
  return played;
}

}  // namespace
