// CommandLineTest.cpp
// The one reader of the command line, without a display: every row of the table, as the window
// reads it and as headless running reads it (the same line with -headless in front).
#include <gtest/gtest.h>

#include "CommandLineCases.h"

namespace {

// The kind is passed in separately because the same row is read twice, and the second reading can
// expect another kind than the row names.
void ExpectRead(const ReaderCase& c, const StartRequest& r, StartKind kind) {
  EXPECT_EQ(kind, r.kind);
  EXPECT_EQ(c.preset != nullptr, r.presetGiven);
  // The path is compared only when the row names one: building a string from a null pointer is
  // undefined. The flag before it covers the other case.
  if (c.preset) {
    EXPECT_EQ(c.preset, r.presetPath);
  }
  EXPECT_EQ(c.connect, r.connect);
  EXPECT_EQ(c.bind != nullptr, r.bindGiven);
  if (c.bind) {
    EXPECT_EQ(c.bind, r.bindAddress);
  }
  EXPECT_EQ(c.allow != nullptr, r.allowGiven);
  if (c.allow) {
    EXPECT_EQ(c.allow, r.allowedPeers);
  }
  EXPECT_EQ(c.reconnect, r.reconnect);
  EXPECT_EQ(c.clock, r.carryClock);
  EXPECT_EQ(c.unleashed, r.unleashed);
  if (c.problem) {
    // Stops before problems[0] is read from an empty list. It leaves this function only, so the
    // caller goes on to the next reading and the next row.
    ASSERT_FALSE(r.problems.empty());
    EXPECT_EQ(0u, r.problems[0].rfind(c.problem, 0)) << r.problems[0];
  } else {
    // The streamed text is evaluated only when the check fails, and then the list has a first
    // element.
    EXPECT_TRUE(r.problems.empty()) << r.problems[0];
  }
}

TEST(CommandLineReader, ReadsEveryRowAlikeForTheWindowAndHeadless) {
  for (const ReaderCase& c : ReaderCases()) {
    SCOPED_TRACE(c.what);
    {
      SCOPED_TRACE("window");
      ExpectRead(c, ReadStartRequest(c.args), c.kind);
    }
    {
      SCOPED_TRACE("headless");
      std::vector<std::string> args = {"-headless"};
      args.insert(args.end(), c.args.begin(), c.args.end());
      // --help and --version win over the -headless put in front, so these rows keep their own
      // kind.
      const bool answers = c.kind == StartKind::Help || c.kind == StartKind::Version;
      ExpectRead(c, ReadStartRequest(args), answers ? c.kind : StartKind::Headless);
    }
  }
}

TEST(CommandLineReader, TellsEveryBadSwitchInOrder) {
  // One problem for the address, two for the list and one for -f make four. The entry x.y counts
  // as a host name and is not reported.
  const StartRequest r = ReadStartRequest({"-bind", "nowhere", "-allow", "10.1, x.y, 10.0.0.0/33", "-f"});
  ASSERT_EQ(4u, r.problems.size());
  EXPECT_EQ(0u, r.problems[0].rfind("-bind wants", 0));
  EXPECT_EQ(0u, r.problems[1].rfind("-allow: \"10.1\"", 0));
  EXPECT_EQ(0u, r.problems[2].rfind("-allow: \"10.0.0.0/33\"", 0));
  EXPECT_EQ(0u, r.problems[3].rfind("-f needs", 0));
}

// -announce counts wherever it stands, as -reconnect does: never -f's value, and -connect after it
// still connects.
TEST(CommandLineReader, AnnounceCountsWhereverItStands) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    // The last one is compared with presetGiven: with -announce in the name's place, -f takes no
    // preset and leaves the P alone.
    bool announce, connect, preset;
  };
  const Case cases[] = {
      {"absent", {"-f", "P", "-connect"}, false, true, true},
      {"first", {"-announce", "-f", "P", "-connect"}, true, true, true},
      {"between the preset and -connect", {"-f", "P", "-announce", "-connect"}, true, true, true},
      {"in the place of the preset", {"-f", "-announce", "P"}, true, false, false},
      {"headless, last", {"-headless", "-f", "P", "-connect", "-announce"}, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const StartRequest r = ReadStartRequest(c.args);
    EXPECT_EQ(c.announce, r.announce);
    EXPECT_EQ(c.connect, r.connect);
    EXPECT_EQ(c.preset, r.presetGiven);
  }
}

TEST(CommandLineReader, TheUsageNamesEverySwitch) {
  const std::string usage = UsageText();
  // Besides the switches, the text must show an example range of each address family and say that
  // some switches count anywhere.
  for (const char* s : {"-f PRESET", "-connect", "-ul", "-headless", "-reconnect", "-clock", "-announce", "-bind ADDRESS", "-allow HOST",
                        "--help", "--version", "192.168.1.0/24", "2001:db8::/32", "wherever they stand"})
    EXPECT_NE(std::string::npos, usage.find(s)) << s;
  EXPECT_EQ("Wirrow " WIRROW_VERSION, VersionText());
}

}  // namespace
