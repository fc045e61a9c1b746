// MidiPeerFilterTest.cpp
// Which peers a server cable lets in.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "engine/MidiPeerFilter.h"
#include "platform/Socket.h"

// ---------------------------------------------------------------------------------------------
// declarations
// ---------------------------------------------------------------------------------------------

namespace {

using Clock = MidiPeerFilter::Clock;

uint32_t Address(const char* dotted);

// A name service of the test's own: the names it knows, and how often it was asked.
struct FakeNames {
  std::map<std::string, std::vector<std::string>> names;
  int asked = 0;
  MidiPeerFilter::Resolver Resolver();
};

struct AllowCase {
  const char* what;
  std::vector<std::string> hosts;
  const char* peer;
  bool lets;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// implementation
// ---------------------------------------------------------------------------------------------

namespace {

uint32_t Address(const char* dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted, &a);
  return a.s_addr;
}

MidiPeerFilter::Resolver FakeNames::Resolver() {
  return [this](const std::string& name) {
    ++asked;
    std::vector<uint32_t> addresses;
    auto it = names.find(name);
    if (it != names.end())
      for (const std::string& a : it->second) addresses.push_back(Address(a.c_str()));
    return addresses;
  };
}

const AllowCase kAllowCases[] = {
    {"an empty list lets every peer in", {}, "192.0.2.7", true},
    {"a listed address lets that peer in", {"127.0.0.2"}, "127.0.0.2", true},
    {"a listed address keeps another peer out", {"127.0.0.2"}, "127.0.0.1", false},
    {"any of several listed addresses", {"127.0.0.3", "127.0.0.2"}, "127.0.0.2", true},
    {"a name that resolves to the peer lets it in", {"studio"}, "127.0.0.5", true},
    {"a name with several addresses, the peer's among them", {"stage"}, "127.0.0.7", true},
    {"a name that resolves elsewhere keeps the peer out", {"studio"}, "127.0.0.6", false},
    {"a name that does not resolve keeps the peer out", {"nowhere"}, "127.0.0.5", false},
    {"a name that does not resolve does not hide a listed address", {"nowhere", "127.0.0.5"},
     "127.0.0.5", true},
    {"a partial dotted form is a name, not an address", {"127.1"}, "127.0.0.1", false},
};

TEST(PeerFilter, LetsInOnlyListedPeers) {
  for (const AllowCase& c : kAllowCases) {
    SCOPED_TRACE(c.what);
    FakeNames dns;
    dns.names["studio"] = {"127.0.0.5"};
    dns.names["stage"] = {"127.0.0.6", "127.0.0.7"};
    MidiPeerFilter filter(c.hosts, dns.Resolver());
    EXPECT_EQ(filter.Lets(Address(c.peer), Clock::now()), c.lets);
  }
}

TEST(PeerFilter, ReadsAListAsTheUserWritesIt) {
  EXPECT_EQ(MidiPeerFilter::ParseList(" studio, 127.0.0.2,,stage ,"),
            (std::vector<std::string>{"studio", "127.0.0.2", "stage"}));
  EXPECT_TRUE(MidiPeerFilter::ParseList(" , ").empty());
  EXPECT_TRUE(MidiPeerFilter::ParseList("").empty());
}

TEST(PeerFilter, AnAnswerIsKeptForAFewSecondsThenAskedAgain) {
  FakeNames dns;
  dns.names["studio"] = {"127.0.0.5"};
  MidiPeerFilter filter({"studio"}, dns.Resolver());
  const Clock::time_point t0 = Clock::now();
  for (int i = 0; i < 1000; ++i) EXPECT_FALSE(filter.Lets(Address("127.0.0.9"), t0));
  EXPECT_EQ(dns.asked, 1) << "a burst of refused peers costs one look-up";

  // The host moved: the old answer holds until it is stale, then the new one is followed.
  dns.names["studio"] = {"127.0.0.9"};
  EXPECT_FALSE(filter.Lets(Address("127.0.0.9"), t0 + std::chrono::seconds(1)));
  EXPECT_TRUE(filter.Lets(Address("127.0.0.9"), t0 + std::chrono::seconds(6)));
  EXPECT_EQ(dns.asked, 2);
}

TEST(PeerFilter, AListedAddressNeedsNoLookUp) {
  FakeNames dns;
  MidiPeerFilter filter({"127.0.0.2", "studio"}, dns.Resolver());
  EXPECT_TRUE(filter.Lets(Address("127.0.0.2"), Clock::now()));
  EXPECT_EQ(dns.asked, 0);
}

// The system's own look-up, on a name every machine keeps in its hosts file (no name server).
TEST(PeerFilter, TheSystemLookUpFollowsTheHostsFile) {
  MidiPeerFilter filter({"localhost"});
  EXPECT_TRUE(filter.Lets(Address("127.0.0.1"), Clock::now()));
  EXPECT_FALSE(filter.Lets(Address("127.0.0.2"), Clock::now()));
}

}  // namespace
