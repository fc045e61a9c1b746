// command_line_fuzz.cpp
// The one reader of the command line, over any arguments: the input is split at NUL bytes into
// words. Whatever the words, the switches that decide who may connect and how the program runs
// are honoured wherever they stand, -f never takes one of them, a bad value is always told, and
// each allow-list entry reads as a consistent address, range, name or refusal.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/MidiPeerAddress.h"
#include "engine/MidiPeerFilter.h"
#include "shell/ovCommandLine.h"

#define FUZZ_CHECK(c)                                                   \
  do {                                                                  \
    if (!(c)) {                                                         \
      std::fprintf(stderr, "check failed at line %d: %s\n", __LINE__, #c); \
      std::abort();                                                     \
    }                                                                   \
  } while (0)

namespace {

bool Has(const std::vector<std::string>& words, const char* word) {
  for (const std::string& w : words)
    if (w == word) return true;
  return false;
}

void CheckEntry(const std::string& text) {
  const AllowEntry e = ReadAllowEntry(text);
  FUZZ_CHECK(AllowEntryProblem(text).empty() == (e.kind != AllowEntry::Kind::Refused));
  if (e.kind == AllowEntry::Kind::Address || e.kind == AllowEntry::Kind::Range) {
    FUZZ_CHECK(e.address.family != 0);
    FUZZ_CHECK(e.prefix >= 0 && e.prefix <= e.address.Bits());
    FUZZ_CHECK(EntryHolds(e, e.address));
    for (int bit = e.prefix; bit < e.address.Bits(); ++bit)
      FUZZ_CHECK((e.address.bytes[bit / 8] & (0x80u >> (bit % 8))) == 0);
  }
  if (e.kind == AllowEntry::Kind::Address) FUZZ_CHECK(e.prefix == e.address.Bits());
  if (e.kind == AllowEntry::Kind::Name) FUZZ_CHECK(IsHostName(text) && text.find('/') == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> words;
  std::string word;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      words.push_back(word);
      word.clear();
    } else {
      word += static_cast<char>(data[i]);
    }
  }
  if (size > 0) words.push_back(word);

  const StartRequest r = ReadStartRequest(words);

  // Help and the version win and answer alone; -headless comes next.
  if (Has(words, "--help") || Has(words, "-h")) {
    FUZZ_CHECK(r.kind == StartKind::Help && r.problems.empty());
  } else if (Has(words, "--version")) {
    FUZZ_CHECK(r.kind == StartKind::Version && r.problems.empty());
  } else {
    FUZZ_CHECK(r.kind == (Has(words, "-headless") ? StartKind::Headless : StartKind::Window));
  }
  // The switches that count wherever they stand.
  FUZZ_CHECK(r.reconnect == Has(words, "-reconnect"));
  FUZZ_CHECK(r.carryClock == Has(words, "-clock"));
  FUZZ_CHECK(r.bindGiven == Has(words, "-bind"));
  FUZZ_CHECK(r.allowGiven == Has(words, "-allow"));
  const bool answers = r.kind == StartKind::Help || r.kind == StartKind::Version;
  if (!answers) {
    // A -bind that binds nowhere useful is told; an -allow that lets no one in, or someone by
    // mistake, is told.
    if (r.bindGiven && !IsBindAddress(r.bindAddress)) FUZZ_CHECK(!r.problems.empty());
    if (r.allowGiven && !MidiPeerFilter::ListProblems(r.allowedPeers).empty()) FUZZ_CHECK(!r.problems.empty());
    // An empty list (every peer) only when the user wrote one.
    if (r.allowGiven && r.allowedPeers.empty()) FUZZ_CHECK(Has(words, ""));
  }
  // -f never took one of them as its preset.
  if (r.presetGiven)
    for (const char* s : {"-bind", "-allow", "-reconnect", "-clock", "-headless", "--help", "-h", "--version"})
      FUZZ_CHECK(r.presetPath != s);
  // -connect only after -f and its preset (with switches that count wherever they stand between).
  if (r.connect) {
    bool after = false, sawPreset = false;
    for (size_t i = 1; i < words.size(); ++i) {
      sawPreset = sawPreset || words[i - 1] == "-f";
      after = after || (sawPreset && i >= 2 && words[i] == "-connect");
    }
    FUZZ_CHECK(after);
  }
  for (const std::string& w : words) CheckEntry(w);
  for (const std::string& host : MidiPeerFilter::ParseList(r.allowedPeers)) CheckEntry(host);
  return 0;
}
