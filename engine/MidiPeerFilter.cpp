// MidiPeerFilter.cpp
// Which peers a server cable lets in: every peer, or only those of a list of hosts.
#include "engine/MidiPeerFilter.h"

#include <algorithm>

#include "platform/Socket.h"

// ---------------------------------------------------------------------------------------------
// implementation
// ---------------------------------------------------------------------------------------------

std::vector<std::string> MidiPeerFilter::ParseList(const std::string& text) {
  std::vector<std::string> hosts;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    const size_t first = text.find_first_not_of(" \t", start);
    if (first != std::string::npos && first < end) {
      const size_t last = text.find_last_not_of(" \t", end - 1);
      hosts.push_back(text.substr(first, last - first + 1));
    }
    start = end + 1;
  }
  return hosts;
}

std::vector<uint32_t> MidiPeerFilter::ResolveIPv4(const std::string& name) {
  std::vector<uint32_t> addresses;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* answer = nullptr;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &answer) != 0) return addresses;
  for (const addrinfo* a = answer; a; a = a->ai_next)
    addresses.push_back(reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr);
  freeaddrinfo(answer);
  return addresses;
}

MidiPeerFilter::MidiPeerFilter(const std::vector<std::string>& hosts, Resolver resolve)
    : m_resolve(std::move(resolve)) {
  for (const std::string& host : hosts) {
    Entry entry;
    entry.host = host;
    in_addr address{};
    // Only the full dotted form counts as an address: "10" or "10.1" would be taken as a number by
    // the older parsers, and a user who wrote one meant a name.
    if (inet_pton(AF_INET, host.c_str(), &address) == 1) {
      entry.isAddress = true;
      entry.addresses.push_back(address.s_addr);
    }
    m_entries.push_back(std::move(entry));
  }
}

bool MidiPeerFilter::Lets(uint32_t address, Clock::time_point now) {
  if (m_entries.empty()) return true;
  auto holds = [address](const Entry& e) {
    return std::find(e.addresses.begin(), e.addresses.end(), address) != e.addresses.end();
  };
  // Addresses and fresh answers first: a listed peer is let in without waiting on a look-up.
  for (const Entry& e : m_entries)
    if ((e.isAddress || (e.answered && now - e.answeredAt < kAnswerLife)) && holds(e)) return true;
  for (Entry& e : m_entries) {
    if (e.isAddress || (e.answered && now - e.answeredAt < kAnswerLife)) continue;
    e.addresses = m_resolve(e.host);
    e.answeredAt = now;
    e.answered = true;
    if (holds(e)) return true;
  }
  return false;
}
