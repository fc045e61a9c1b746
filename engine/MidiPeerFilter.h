// MidiPeerFilter.h
// Which peers a server cable lets in: every peer, or only those of a list of hosts.
#pragma once
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/MidiPeerAddress.h"
#include "engine/MidiPeerNames.h"

struct sockaddr;

// A list of allowed peers, each an IPv4 or IPv6 address, a range of them in CIDR form
// ("10.0.0.0/24", "2001:db8::/32") or a host name. A peer is let in when its address is a listed
// one, lies in a listed range, or is one of the addresses a listed name resolves to; an IPv4 peer
// that arrives as an IPv4-mapped IPv6 address is matched as the IPv4 peer it is. An empty list
// lets every peer in. An entry that is none of those is refused (ListProblems names it) and lets
// no peer in, so a list of refused entries only keeps every peer out, never lets every peer in.
//
// Shared: the window (or the headless runner) sets the list, and every server cable asks it at each
// peer, so a cable that listens again takes the list as it is then. Names are answered by a
// MidiPeerNames, off the cable thread: asking never waits on a name server.
class MidiPeerFilter {
public:
  using Clock = std::chrono::steady_clock;

  // Any thread. The hosts of a list as the user writes it: separated by commas, blanks around them
  // ignored, empty entries left out.
  static std::vector<std::string> ParseList(const std::string& text);
  // Any thread. A message for each entry of the list that is refused, naming it, in list order;
  // none when every entry is taken.
  static std::vector<std::string> ListProblems(const std::string& text);

  // `names` answers the list's host names; it must outlive the filter.
  explicit MidiPeerFilter(MidiPeerNames& names = MidiPeerNames::Shared());
  MidiPeerFilter(const std::string& list, MidiPeerNames& names);

  // Any thread. Puts the list `text` in place of the one held, for every peer from now on, and
  // asks for its names' addresses at once.
  void SetList(const std::string& text);
  // Any thread. Whether the list is empty.
  bool LetsEveryoneIn() const;
  // Any thread, a cable thread as a rule; never waits on a look-up. Whether a peer from `peer`
  // (an AF_INET or AF_INET6 address, as accept() gives it) is let in; `now` dates the answers.
  bool Lets(const sockaddr& peer, Clock::time_point now) const;

private:
  MidiPeerNames& m_names;
  mutable std::mutex m_lock;
  std::vector<AllowEntry> m_entries;   // under m_lock
};
