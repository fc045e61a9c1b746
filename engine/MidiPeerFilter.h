// MidiPeerFilter.h
// Which peers a server cable lets in: every peer, or only those of a list of hosts.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// A list of hosts, each a dotted IPv4 address or a name. A peer is let in when its address is one
// of the listed addresses, or one that a listed name resolves to. Names are looked up when a peer
// arrives, not when the list is made, so a name whose address changed is followed; each answer is
// kept for a few seconds, so a burst of peers costs one look-up. An empty list lets every peer in.
// One cable thread at a time: each server cable holds its own copy.
class MidiPeerFilter {
public:
  using Clock = std::chrono::steady_clock;
  // The IPv4 addresses a name resolves to, in network byte order; none when it does not resolve.
  using Resolver = std::function<std::vector<uint32_t>(const std::string& name)>;

  // The hosts of a list as the user writes it: separated by commas, blanks around them ignored,
  // empty entries left out.
  static std::vector<std::string> ParseList(const std::string& text);
  // The system's own look-up (getaddrinfo, IPv4 only).
  static std::vector<uint32_t> ResolveIPv4(const std::string& name);

  MidiPeerFilter() = default;
  explicit MidiPeerFilter(const std::vector<std::string>& hosts, Resolver resolve = ResolveIPv4);

  bool LetsEveryoneIn() const { return m_entries.empty(); }
  // Whether a peer from `address` (network byte order) is let in; `now` dates the look-ups.
  bool Lets(uint32_t address, Clock::time_point now);

private:
  // How long a name's answer is trusted: long enough that a burst of peers costs one look-up,
  // short enough that a host that moved is followed within seconds.
  static constexpr std::chrono::seconds kAnswerLife{5};

  struct Entry {
    std::string host;
    bool isAddress = false;            // a dotted address: no look-up
    std::vector<uint32_t> addresses;   // the address, or the name's last answer
    Clock::time_point answeredAt{};
    bool answered = false;
  };

  std::vector<Entry> m_entries;
  Resolver m_resolve;
};
