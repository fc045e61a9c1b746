// MidiPeerAddress.cpp
// Entries of an allowed-peers list read for what they are, and peers matched against addresses and
// ranges.
#include "engine/MidiPeerAddress.h"

#include <cctype>
#include <cstring>

#include "platform/Socket.h"

// ---------------------------------------------------------------------------------------------
// declarations
// ---------------------------------------------------------------------------------------------

namespace {

// An IPv4-mapped IPv6 address (::ffff:a.b.c.d) made into the IPv4 address it maps.
PeerAddress Unmapped(const in6_addr& six);

bool AllDigits(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// implementation
// ---------------------------------------------------------------------------------------------

namespace {

PeerAddress Unmapped(const in6_addr& six) {
  PeerAddress a;
  if (IN6_IS_ADDR_V4MAPPED(&six)) {
    a.family = AF_INET;
    std::memcpy(a.bytes.data(), six.s6_addr + 12, 4);
  } else {
    a.family = AF_INET6;
    std::memcpy(a.bytes.data(), six.s6_addr, 16);
  }
  return a;
}

}  // namespace

int PeerAddress::Bits() const { return family == AF_INET ? 32 : family == AF_INET6 ? 128 : 0; }

PeerAddress PeerAddressOf(const sockaddr& address) {
  PeerAddress a;
  if (address.sa_family == AF_INET) {
    a.family = AF_INET;
    std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in&>(address).sin_addr, 4);
  } else if (address.sa_family == AF_INET6) {
    a = Unmapped(reinterpret_cast<const sockaddr_in6&>(address).sin6_addr);
  }
  return a;
}

bool ParsePeerAddress(const std::string& text, PeerAddress* address) {
  in_addr four{};
  // inet_pton takes the full dotted form only, in decimal: the shorter and octal forms of the
  // older parsers are refused, as a user who wrote "10.1" rarely meant 10.0.0.1.
  if (inet_pton(AF_INET, text.c_str(), &four) == 1) {
    address->family = AF_INET;
    address->bytes = {};
    std::memcpy(address->bytes.data(), &four, 4);
    return true;
  }
  // A zone names the interface a link-local address is reached by; the address is what a peer
  // shows, so the zone is left out.
  const std::string bare = text.substr(0, text.find('%'));
  if (bare.size() != text.size() && bare.size() + 1 == text.size()) return false;   // "fe80::1%"
  in6_addr six{};
  if (inet_pton(AF_INET6, bare.c_str(), &six) != 1) return false;
  *address = Unmapped(six);
  return true;
}

bool IsHostName(const std::string& text) {
  std::string name = text;
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty() || name.size() > 253) return false;
  size_t start = 0;
  std::string last;
  while (start <= name.size()) {
    size_t end = name.find('.', start);
    if (end == std::string::npos) end = name.size();
    const std::string label = name.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    last = label;
    start = end + 1;
  }
  // A dotted number that is no address ("10.1", "10.0.0.256") is a mistake, not a name.
  return !AllDigits(last);
}

AllowEntry ReadAllowEntry(const std::string& text) {
  AllowEntry entry;
  entry.text = text;
  const size_t slash = text.find('/');
  if (slash == std::string::npos) {
    if (ParsePeerAddress(text, &entry.address)) {
      entry.kind = AllowEntry::Kind::Address;
      entry.prefix = entry.address.Bits();
    } else if (IsHostName(text)) {
      entry.kind = AllowEntry::Kind::Name;
    }
    return entry;
  }
  const std::string network = text.substr(0, slash);
  const std::string length = text.substr(slash + 1);
  PeerAddress address;
  // A range's address has no zone: a zone belongs to one interface's link, not to a network.
  if (network.find('%') != std::string::npos || !ParsePeerAddress(network, &address)) return entry;
  if (!AllDigits(length) || length.size() > 3) return entry;
  int prefix = std::stoi(length);
  // The mapped form of an IPv4 range stands for the IPv4 range, as a mapped peer stands for an
  // IPv4 one: "::ffff:10.0.0.0/120" is 10.0.0.0/24.
  in6_addr six{};
  if (address.family == AF_INET && inet_pton(AF_INET6, network.c_str(), &six) == 1) {
    if (prefix < 96 || prefix > 128) return entry;
    prefix -= 96;
  }
  if (prefix > address.Bits()) return entry;
  // Bits past the prefix are the network's own business: 10.0.0.5/24 is 10.0.0.0/24.
  for (int bit = prefix; bit < address.Bits(); ++bit) address.bytes[bit / 8] &= ~(0x80u >> (bit % 8));
  entry.kind = AllowEntry::Kind::Range;
  entry.address = address;
  entry.prefix = prefix;
  return entry;
}

bool EntryHolds(const AllowEntry& entry, const PeerAddress& peer) {
  if (entry.kind != AllowEntry::Kind::Address && entry.kind != AllowEntry::Kind::Range) return false;
  if (peer.family != entry.address.family) return false;
  const int whole = entry.prefix / 8;
  if (std::memcmp(peer.bytes.data(), entry.address.bytes.data(), static_cast<size_t>(whole)) != 0) return false;
  const int rest = entry.prefix % 8;
  if (rest == 0) return true;
  const uint8_t mask = static_cast<uint8_t>(0xFF00u >> rest);
  return (peer.bytes[whole] & mask) == (entry.address.bytes[whole] & mask);
}

std::string AllowEntryProblem(const std::string& text) {
  if (ReadAllowEntry(text).kind != AllowEntry::Kind::Refused) return std::string();
  return "\"" + text +
         "\" is not an allowed peer: write an address (192.168.1.20, 2001:db8::5), a range "
         "(192.168.1.0/24, 2001:db8::/32) or a host name";
}
