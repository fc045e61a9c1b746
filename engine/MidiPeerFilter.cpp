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
  // The bound is <= so that an empty last piece still gets its pass: "a," reaches start = 2 =
  // size, finds nothing, and start = 3 ends the loop.
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    const size_t first = text.find_first_not_of(" \t", start);
    // The search for a non-blank may run past this entry. In "a, ,b" the second entry starts at 2
    // and ends at 3, and the search stops on the comma at 3, so the entry counts as empty.
    if (first != std::string::npos && first < end) {
      // Since first < end, end is at least 1 and end - 1 cannot wrap; the search stops at first at
      // the latest.
      const size_t last = text.find_last_not_of(" \t", end - 1);
      hosts.push_back(text.substr(first, last - first + 1));
    }
    start = end + 1;
  }
  return hosts;
}

std::vector<std::string> MidiPeerFilter::ListProblems(const std::string& text) {
  std::vector<std::string> problems;
  for (const std::string& host : ParseList(text)) {
    const std::string problem = AllowEntryProblem(host);
    if (!problem.empty()) problems.push_back(problem);
  }
  return problems;
}

MidiPeerFilter::MidiPeerFilter(MidiPeerNames& names) : m_names(names) {}

MidiPeerFilter::MidiPeerFilter(const std::string& list, MidiPeerNames& names) : m_names(names) { SetList(list); }

void MidiPeerFilter::SetList(const std::string& text) {
  std::vector<AllowEntry> entries;
  std::vector<std::string> names;
  for (const std::string& host : ParseList(text)) {
    // Every host gets an entry, even a refused one, because an empty m_entries would let everyone
    // in.
    entries.push_back(ReadAllowEntry(host));
    if (entries.back().kind == AllowEntry::Kind::Name) names.push_back(host);
  }
  {
    // The list is read before the lock is taken, so a peer being checked waits only for the swap
    // and sees the old list or the new one, never a mix.
    std::lock_guard<std::mutex> lock(m_lock);
    m_entries.swap(entries);
  }
  m_names.LookUpSoon(names, Clock::now());
}

bool MidiPeerFilter::LetsEveryoneIn() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_entries.empty();
}

bool MidiPeerFilter::Lets(const sockaddr& peer, Clock::time_point now) const {
  const PeerAddress address = PeerAddressOf(peer);
  std::lock_guard<std::mutex> lock(m_lock);
  if (m_entries.empty()) return true;
  // A peer of no known family has no address to match: only an empty list lets it in.
  if (address.family == 0) return false;
  // Runs ahead of the name pass: a peer matched here returns without asking for any look-up.
  for (const AllowEntry& e : m_entries)
    if (EntryHolds(e, address)) return true;
  for (const AllowEntry& e : m_entries) {
    if (e.kind != AllowEntry::Kind::Name) continue;
    // Called with m_lock held, so the lock order is the filter's, then the names'.
    const std::vector<PeerAddress> addresses = m_names.Addresses(e.text, now);
    if (std::find(addresses.begin(), addresses.end(), address) != addresses.end()) return true;
  }
  return false;
}
