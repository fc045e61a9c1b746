// MidiPeerAddress.h
// One entry of an allowed-peers list read for what it is (an address, a range, a host name), and a
// peer's address matched against addresses and ranges. Pure code: no look-up, no socket.
#pragma once
#include <array>
#include <cstdint>
#include <string>

struct sockaddr;

// An IPv4 or IPv6 address. An IPv4 address is always held as IPv4, whatever form it came in: an
// IPv4-mapped IPv6 address (::ffff:127.0.0.1, as a dual-stack listener reports an IPv4 peer) is
// the IPv4 address it maps, so that it meets IPv4 entries and ranges exactly as a plain one would.
struct PeerAddress {
  int family = 0;                  // AF_INET or AF_INET6; 0: no address
  std::array<uint8_t, 16> bytes{}; // network order; IPv4 uses the first 4
  int Bits() const;                // 32, 128, or 0 for no address
  bool operator==(const PeerAddress& o) const { return family == o.family && bytes == o.bytes; }
};

// Any thread. The address of a peer as accept() or getaddrinfo() hands it over (AF_INET or
// AF_INET6; any other family gives no address).
PeerAddress PeerAddressOf(const sockaddr& address);

// Any thread. A numeric address as written: IPv4 only in its full dotted form (four decimal parts:
// "10.1" and "010.0.0.1" are no addresses), IPv6 in any of its forms, with a zone ("fe80::1%eth0")
// allowed and left out of the address. False for anything else.
bool ParsePeerAddress(const std::string& text, PeerAddress* address);

// Any thread. Whether `text` is a host name as DNS and hosts files write them: labels of letters,
// digits and hyphens, 1 to 63 characters each, none beginning or ending with a hyphen, 253
// characters at most (a final dot allowed), and a last label that is not all digits (so that
// "10.1" and "10.0.0.256" are no names).
bool IsHostName(const std::string& text);

// One entry of an allowed-peers list.
struct AllowEntry {
  enum class Kind {
    Address,  // an IPv4 or IPv6 address: the peer at that address
    Range,    // "10.0.0.0/24", "2001:db8::/32": every peer whose first `prefix` bits are those
    Name,     // a host name: the peers at any of its addresses, looked up off the cable thread
    Refused,  // none of those: lets no peer in
  };
  Kind kind = Kind::Refused;
  std::string text;     // as written (blanks around it taken off)
  PeerAddress address;  // Address and Range; a Range's bits past the prefix are cleared
  int prefix = 0;       // Range: 0 to 32 (IPv4) or 0 to 128 (IPv6); Address: the full width
};

// Any thread. Reads one entry. A range is an address, "/" and a prefix length of one to three
// digits no larger than the address's width; an IPv4-mapped IPv6 range of 96 bits or more is the
// IPv4 range it maps.
AllowEntry ReadAllowEntry(const std::string& text);

// Any thread. Whether `peer` is the entry's address or lies in its range (names and refused
// entries hold no peer here).
bool EntryHolds(const AllowEntry& entry, const PeerAddress& peer);

// Any thread. The message that refuses an entry, naming it; empty when the entry is taken.
std::string AllowEntryProblem(const std::string& text);
