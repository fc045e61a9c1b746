// MidiPeerFilterTest.cpp
// Which peers a server cable lets in: the forms an entry takes, plain and mapped peers, ranges of
// both families, and names answered off the calling thread.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "engine/MidiPeerFilter.h"
#include "platform/Socket.h"

// ---------------------------------------------------------------------------------------------
// declarations
// ---------------------------------------------------------------------------------------------

namespace {

using Clock = MidiPeerFilter::Clock;
// A limit, not a delay: the waits that use it are asserted to return true, so a look-up that takes
// longer fails the test instead of letting it go on without the answer.
constexpr std::chrono::seconds kLookUpDeadline(10);

// A peer as accept() hands it over: "127.0.0.1" as AF_INET, "::ffff:127.0.0.1" or "::1" as AF_INET6.
struct Peer {
  explicit Peer(const char* text);
  // The reference points into this Peer, so a temporary one, as in filter.Lets(Peer(text).Get(),
  // now), is valid only until the end of that full expression.
  const sockaddr& Get() const { return reinterpret_cast<const sockaddr&>(storage); }
  // Large enough and suitably aligned for either family. The braces zero it, so the fields the
  // constructor does not set, such as the port and the IPv6 scope, stay 0.
  sockaddr_storage storage{};
};

PeerAddress Address(const char* text);

// A name service of the test's own: the names it knows, how often it was asked, and, when held,
// a server that does not answer until released.
struct FakeNames {
  // Host name to address texts. The resolver reads it on another thread, so a test that changes it
  // after a look-up may have started has to hold lock.
  std::map<std::string, std::vector<std::string>> names;
  // Counted as a look-up begins, before the wait on held, so a look-up that hangs is already
  // included.
  int asked = 0;
  std::mutex lock;
  std::condition_variable released;
  // Read under lock by the resolver. Set it before a MidiPeerNames gets its first name, or that
  // look-up may slip through unheld.
  bool held = false;
  // The function returned captures this object, so a FakeNames must outlive the MidiPeerNames it
  // is given to. The tests declare it first, which destroys it last.
  MidiPeerNames::Resolver Resolver();
  void Release();
};

// One list tried against one peer; what names the case in a failure.
struct AllowCase {
  const char* what;
  const char* list;
  const char* peer;
  bool lets;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// implementation
// ---------------------------------------------------------------------------------------------

namespace {

Peer::Peer(const char* text) {
  if (std::strchr(text, ':')) {
    auto& six = reinterpret_cast<sockaddr_in6&>(storage);
    six.sin6_family = AF_INET6;
    // inet_pton returns 1 only for text it could read. A mistyped address in a table is reported
    // with its text, and does not quietly turn into a different peer.
    EXPECT_EQ(1, inet_pton(AF_INET6, text, &six.sin6_addr)) << text;
  } else {
    auto& four = reinterpret_cast<sockaddr_in&>(storage);
    four.sin_family = AF_INET;
    EXPECT_EQ(1, inet_pton(AF_INET, text, &four.sin_addr)) << text;
  }
}

// Reads the text with the engine's own parser. Text it refuses fails the running test, but the
// function still returns, because EXPECT does not stop it.
PeerAddress Address(const char* text) {
  PeerAddress a;
  EXPECT_TRUE(ParsePeerAddress(text, &a)) << text;
  return a;
}

MidiPeerNames::Resolver FakeNames::Resolver() {
  return [this](const std::string& name) {
    // Held for the whole look-up, so asked, held and names are read consistently while the test
    // thread changes them.
    std::unique_lock<std::mutex> guard(lock);
    ++asked;
    // With held false this does not wait at all. Otherwise the wait gives up the lock while it
    // sleeps, which is what lets Release take it; the condition is tested again on each wake-up,
    // so a spurious one changes nothing.
    released.wait(guard, [this] { return !held; });
    std::vector<PeerAddress> addresses;
    auto it = names.find(name);
    // An unknown name gives an empty list, which is how this resolver says that a name does not
    // resolve.
    if (it != names.end())
      for (const std::string& a : it->second) addresses.push_back(Address(a.c_str()));
    return addresses;
  };
}

void FakeNames::Release() {
  {
    // The flag changes under the lock the waiter holds while testing it. Without that, the change
    // and the notification could fall between its test and its sleep, and it would sleep on.
    std::lock_guard<std::mutex> guard(lock);
    held = false;
  }
  // Called after the lock is dropped, so a woken look-up can take it straight away.
  released.notify_all();
}

TEST(AllowEntry, TakesAddressesRangesAndNamesAndRefusesTheRest) {
  const struct {
    const char* text;
    AllowEntry::Kind kind;
  } kCases[] = {
      {"127.0.0.2", AllowEntry::Kind::Address},
      {"::1", AllowEntry::Kind::Address},
      {"2001:db8::5", AllowEntry::Kind::Address},
      {"fe80::1%eth0", AllowEntry::Kind::Address},
      {"::ffff:127.0.0.2", AllowEntry::Kind::Address},
      {"10.0.0.0/24", AllowEntry::Kind::Range},
      {"10.0.0.5/24", AllowEntry::Kind::Range},
      {"0.0.0.0/0", AllowEntry::Kind::Range},
      {"10.0.0.1/32", AllowEntry::Kind::Range},
      {"2001:db8::/32", AllowEntry::Kind::Range},
      {"::/0", AllowEntry::Kind::Range},
      {"::ffff:10.0.0.0/120", AllowEntry::Kind::Range},
      {"localhost", AllowEntry::Kind::Name},
      {"studio.example.org", AllowEntry::Kind::Name},
      {"studio.example.org.", AllowEntry::Kind::Name},
      {"rack-2", AllowEntry::Kind::Name},
      {"3com.example", AllowEntry::Kind::Name},
      {"192.168.1.*", AllowEntry::Kind::Refused},
      {"10.1", AllowEntry::Kind::Refused},
      {"10.0.0.256", AllowEntry::Kind::Refused},
      {"010.0.0.1", AllowEntry::Kind::Refused},
      {"10.0.0.0/33", AllowEntry::Kind::Refused},
      {"2001:db8::/129", AllowEntry::Kind::Refused},
      {"10.0.0.0/", AllowEntry::Kind::Refused},
      {"10.0.0.0/+8", AllowEntry::Kind::Refused},
      {"10.0.0.0/0024", AllowEntry::Kind::Refused},
      {"10.0.0.0/24/8", AllowEntry::Kind::Refused},
      {"/24", AllowEntry::Kind::Refused},
      {"studio/24", AllowEntry::Kind::Refused},
      {"fe80::/10%eth0", AllowEntry::Kind::Refused},
      {"fe80::1%", AllowEntry::Kind::Refused},
      {"::ffff:10.0.0.0/64", AllowEntry::Kind::Refused},
      {"-studio", AllowEntry::Kind::Refused},
      {"studio-", AllowEntry::Kind::Refused},
      {"stu dio", AllowEntry::Kind::Refused},
      {"stu_dio", AllowEntry::Kind::Refused},
      {"a..b", AllowEntry::Kind::Refused},
      {"http://studio", AllowEntry::Kind::Refused},
      {"[::1]", AllowEntry::Kind::Refused},
      {"studio:13949", AllowEntry::Kind::Refused},
      {"ünï.example", AllowEntry::Kind::Refused},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.kind, ReadAllowEntry(c.text).kind);
    // Both functions must agree on every text: a problem is told exactly when the kind is Refused.
    // A change to one that forgets the other fails here.
    EXPECT_EQ(c.kind == AllowEntry::Kind::Refused, !AllowEntryProblem(c.text).empty());
  }
  // A label of 64 characters, and a name of 254, are too long.
  EXPECT_TRUE(IsHostName(std::string(63, 'a') + ".example"));
  // DNS allows 63 characters in a label, so this is the first length past the limit and the line
  // above is the last within it.
  EXPECT_FALSE(IsHostName(std::string(64, 'a') + ".example"));
  EXPECT_FALSE(IsHostName(std::string(250, 'a').replace(60, 1, ".").replace(120, 1, ".").replace(180, 1, ".") + ".abc"));
}

TEST(AllowEntry, TheMessageNamesTheEntryAndEveryRefusedOneIsTold) {
  // The whole message is compared, so a change of wording has to be made here as well.
  EXPECT_EQ("\"192.168.1.*\" is not an allowed peer: write an address (192.168.1.20, 2001:db8::5), a range "
            "(192.168.1.0/24, 2001:db8::/32) or a host name",
            AllowEntryProblem("192.168.1.*"));
  // Two of the four entries are good and leave no trace in the result; the other two come back in
  // the order of the list.
  const std::vector<std::string> problems = MidiPeerFilter::ListProblems("studio, 10.1, 10.0.0.0/24, 10.0.0.0/33");
  ASSERT_EQ(2u, problems.size());
  // find returning 0 means that the message starts with the quoted entry. The closing quote and
  // the space keep a longer entry with the same beginning from passing.
  EXPECT_EQ(0u, problems[0].find("\"10.1\" "));
  EXPECT_EQ(0u, problems[1].find("\"10.0.0.0/33\" "));
  EXPECT_TRUE(MidiPeerFilter::ListProblems(" , ").empty());
}

const AllowCase kAllowCases[] = {
    {"an empty list lets every peer in", "", "192.0.2.7", true},
    {"an empty list lets every IPv6 peer in", "", "2001:db8::7", true},
    {"a listed address lets that peer in", "127.0.0.2", "127.0.0.2", true},
    {"a listed address keeps another peer out", "127.0.0.2", "127.0.0.1", false},
    {"a mapped peer of a listed address is let in", "127.0.0.2", "::ffff:127.0.0.2", true},
    {"a mapped peer of another address is kept out", "127.0.0.2", "::ffff:127.0.0.1", false},
    {"a listed mapped address is its IPv4 address", "::ffff:127.0.0.2", "127.0.0.2", true},
    {"an IPv6 address lets that peer in", "2001:db8::5", "2001:db8::5", true},
    {"an IPv6 address in another form is the same address", "2001:0db8:0:0::5", "2001:db8::5", true},
    {"an IPv6 address keeps its neighbour out", "2001:db8::5", "2001:db8::6", false},
    {"::1 is not 127.0.0.1", "::1", "127.0.0.1", false},
    {"127.0.0.1 is not ::1", "127.0.0.1", "::1", false},
    {"an address with a zone matches the address", "fe80::1%eth0", "fe80::1", true},
    {"any of several listed addresses", "127.0.0.3, 127.0.0.2", "127.0.0.2", true},
    {"an IPv4 range holds its addresses", "10.0.0.0/24", "10.0.0.77", true},
    {"an IPv4 range keeps the next network out", "10.0.0.0/24", "10.0.1.1", false},
    {"an IPv4 range holds mapped peers", "10.0.0.0/24", "::ffff:10.0.0.77", true},
    {"an IPv4 range keeps mapped peers of elsewhere out", "10.0.0.0/24", "::ffff:10.0.1.1", false},
    {"a range with host bits is its network", "10.0.0.5/24", "10.0.0.200", true},
    {"a range cut inside a byte", "192.168.4.0/22", "192.168.7.255", true},
    {"a range cut inside a byte, past its end", "192.168.4.0/22", "192.168.8.0", false},
    {"/32 is one address", "10.0.0.1/32", "10.0.0.2", false},
    {"/0 holds every IPv4 peer", "0.0.0.0/0", "203.0.113.9", true},
    {"/0 of IPv4 holds no IPv6 peer", "0.0.0.0/0", "2001:db8::1", false},
    {"an IPv6 range holds its addresses", "2001:db8::/32", "2001:db8:ffff::1", true},
    {"an IPv6 range keeps the next network out", "2001:db8::/32", "2001:db9::1", false},
    {"an IPv6 range cut inside a byte", "fe80::/10", "febf::1", true},
    {"an IPv6 range cut inside a byte, past its end", "fe80::/10", "fec0::1", false},
    {"an IPv6 range holds no mapped IPv4 peer", "::/0", "::ffff:10.0.0.1", false},
    {"a mapped range is its IPv4 range", "::ffff:10.0.0.0/120", "10.0.0.9", true},
    {"a name that resolves to the peer lets it in", "studio", "127.0.0.5", true},
    {"a name lets a mapped peer of its address in", "studio", "::ffff:127.0.0.5", true},
    {"a name with several addresses, the peer's among them", "stage", "127.0.0.7", true},
    {"a name's IPv6 address", "stage", "2001:db8::7", true},
    {"a name that resolves elsewhere keeps the peer out", "studio", "127.0.0.6", false},
    {"a name that does not resolve keeps the peer out", "nowhere", "127.0.0.5", false},
    {"a name that does not resolve does not hide a listed address", "nowhere, 127.0.0.5", "127.0.0.5", true},
    {"a refused entry lets no peer in", "10.1", "10.0.0.1", false},
    {"a list of refused entries keeps everyone out", "192.168.1.*", "192.168.1.1", false},
    {"a refused entry does not hide a good one", "10.1, 10.0.0.1", "10.0.0.1", true},
};

TEST(PeerFilter, LetsInOnlyListedPeersWhicheverFamilyTheyArriveBy) {
  FakeNames dns;
  dns.names["studio"] = {"127.0.0.5"};
  dns.names["stage"] = {"127.0.0.6", "127.0.0.7", "2001:db8::7"};
  // One names object serves all the cases, while the filter is built anew for each, so no list
  // carries over into the next case.
  MidiPeerNames names(dns.Resolver());
  for (const AllowCase& c : kAllowCases) {
    SCOPED_TRACE(c.what);
    // Building the filter is enough to get its names looked up: no peer has been tried yet when
    // the wait below starts.
    MidiPeerFilter filter(c.list, names);
    // The names' answers are there before the first peer, as a list set a moment before a peer
    // arrives has them.
    ASSERT_TRUE(names.WaitUntilIdle(kLookUpDeadline));
    EXPECT_EQ(filter.Lets(Peer(c.peer).Get(), Clock::now()), c.lets) << c.list << " / " << c.peer;
  }
}

TEST(PeerFilter, ReadsAListAsTheUserWritesIt) {
  // The commas cut this into five pieces; blanks round a piece are trimmed and the two empty
  // pieces dropped, which leaves three in their order.
  EXPECT_EQ(MidiPeerFilter::ParseList(" studio, 127.0.0.2,,stage ,"),
            (std::vector<std::string>{"studio", "127.0.0.2", "stage"}));
  EXPECT_TRUE(MidiPeerFilter::ParseList(" , ").empty());
  EXPECT_TRUE(MidiPeerFilter::ParseList("").empty());
}

TEST(PeerFilter, AnAnswerIsKeptForAFewSecondsThenAskedAgain) {
  FakeNames dns;
  dns.names["studio"] = {"127.0.0.5"};
  MidiPeerNames names(dns.Resolver());
  MidiPeerFilter filter("studio", names);
  ASSERT_TRUE(names.WaitUntilIdle(kLookUpDeadline));
  // Taken once the first answer is in, so that answer is at least six seconds old at t0 + 6 s. The
  // times are handed to Lets, which lets the test move on by seconds without sleeping.
  const Clock::time_point t0 = Clock::now();
  // All at the same moment and all refused, the case in which a filter that asked again on each
  // refusal would flood the name server.
  for (int i = 0; i < 1000; ++i) EXPECT_FALSE(filter.Lets(Peer("127.0.0.9").Get(), t0));
  ASSERT_TRUE(names.WaitUntilIdle(kLookUpDeadline));
  EXPECT_EQ(dns.asked, 1) << "a burst of refused peers costs no look-up of its own";

  // The host moved: the old answer holds until it is stale; the stale one is still used while the
  // fresh one is asked for, and the fresh one is followed once it is there.
  {
    // The resolver reads names on another thread under this lock.
    std::lock_guard<std::mutex> guard(dns.lock);
    dns.names["studio"] = {"127.0.0.9"};
  }
  // One second on, the old answer still counts, so the new address is refused and no look-up
  // starts.
  EXPECT_FALSE(filter.Lets(Peer("127.0.0.9").Get(), t0 + std::chrono::seconds(1)));
  // Six seconds on, the answer is stale. This call is still decided by it, hence the refusal, but
  // it also sets off the second look-up.
  EXPECT_FALSE(filter.Lets(Peer("127.0.0.9").Get(), t0 + std::chrono::seconds(6)));
  ASSERT_TRUE(names.WaitUntilIdle(kLookUpDeadline));
  // The time is the same as in the call two lines up, so only the arrival of the fresh answer can
  // have changed the verdict.
  EXPECT_TRUE(filter.Lets(Peer("127.0.0.9").Get(), t0 + std::chrono::seconds(6)));
  // The first look-up and the one started at six seconds; the call at one second added none.
  EXPECT_EQ(dns.asked, 2);
}

TEST(PeerFilter, AHungNameServerHoldsUpNeitherAListedAddressNorTheCaller) {
  FakeNames dns;
  dns.names["studio"] = {"127.0.0.5"};
  // Set before the names object exists, so the very first look-up is sure to hang.
  dns.held = true;
  MidiPeerNames names(dns.Resolver());
  MidiPeerFilter filter("studio, 127.0.0.2", names);
  // The look-up hangs on the names' own thread; each of these answers at once (a caller that
  // waited on it would hang here until the test's time-out).
  EXPECT_FALSE(names.WaitUntilIdle(std::chrono::milliseconds(50)));
  // The name stands first in the list and has no answer, yet the address after it is still
  // compared.
  EXPECT_TRUE(filter.Lets(Peer("127.0.0.2").Get(), Clock::now()));
  EXPECT_FALSE(filter.Lets(Peer("127.0.0.5").Get(), Clock::now())) << "not answered yet: refused";
  // The server answers: the name's peer is let in from then on.
  dns.Release();
  ASSERT_TRUE(names.WaitUntilIdle(kLookUpDeadline));
  EXPECT_TRUE(filter.Lets(Peer("127.0.0.5").Get(), Clock::now()));
  // The peer refused during the hang did not queue a second look-up for the same name.
  EXPECT_EQ(dns.asked, 1);
}

TEST(PeerFilter, AListSetLaterAppliesToTheNextPeer) {
  FakeNames dns;
  MidiPeerNames names(dns.Resolver());
  MidiPeerFilter filter("127.0.0.2", names);
  EXPECT_FALSE(filter.Lets(Peer("127.0.0.3").Get(), Clock::now()));
  // The new list replaces the old one as a whole, and the filter object stays the same; the peer
  // refused a line earlier now gets in.
  filter.SetList("127.0.0.3");
  EXPECT_TRUE(filter.Lets(Peer("127.0.0.3").Get(), Clock::now()));
  filter.SetList("");
  // An emptied list means no restriction, the same as a filter built with an empty list.
  EXPECT_TRUE(filter.LetsEveryoneIn());
  EXPECT_TRUE(filter.Lets(Peer("198.51.100.1").Get(), Clock::now()));
}

// The system's own look-up, on a name every machine keeps in its hosts file (no name server).
TEST(PeerFilter, TheSystemLookUpFollowsTheHostsFile) {
  // Built without a resolver, it uses the system's look-up.
  MidiPeerNames names;
  MidiPeerFilter filter("localhost", names);
  ASSERT_TRUE(names.WaitUntilIdle(kLookUpDeadline));
  EXPECT_TRUE(filter.Lets(Peer("127.0.0.1").Get(), Clock::now()));
  EXPECT_TRUE(filter.Lets(Peer("::ffff:127.0.0.1").Get(), Clock::now()));
  // Also a loopback address, but not the one the name stands for, so matching goes by address and
  // not by being local.
  EXPECT_FALSE(filter.Lets(Peer("127.0.0.2").Get(), Clock::now()));
}

}  // namespace
