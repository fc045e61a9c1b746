// RtpSessionCommand.h
// The session commands of network MIDI (invitation, answer, ending, clock sync, feedback) to and from bytes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// One session command as it travels on a session's control or data port. Every command opens with
// the signature 0xFFFF and two ASCII letters; all numbers are big-endian.
//   IN, OK, NO, BY: protocol version (2), initiator token, sender SSRC; IN and OK then carry the
//                   sender's name as a NUL-terminated UTF-8 string.
//   CK: sender SSRC, a count (0, 1, 2), three bytes of padding, three 64-bit times in 100 us units.
//   RS: sender SSRC, the highest RTP sequence number received, two bytes of padding.
struct RtpSessionCommand {
  enum Kind { Invitation, Accepted, Refused, Bye, ClockSync, Feedback };
  static constexpr uint32_t kVersion = 2;

  Kind kind = Invitation;
  uint32_t token = 0;          // IN, OK, NO, BY: chosen by the initiator, echoed in the answer
  uint32_t ssrc = 0;           // every command: the sender's RTP source
  std::string name;            // IN, OK: the sender's name, without its NUL
  uint8_t count = 0;           // CK: 0 from the initiator, 1 in answer, 2 to complete
  uint64_t times[3] = {};      // CK: times[0..count] are meaningful
  uint16_t sequence = 0;       // RS: highest sequence number received
};

// Any thread, pure. True when the packet opens with the signature (0xFFFF): a session command,
// not MIDI. An RTP packet never opens with it (its first byte holds version 2).
bool IsSessionCommand(const uint8_t* data, size_t size);

// Any thread, pure. The bytes of the command, ready to send. A name holding a NUL is cut there.
std::vector<uint8_t> EncodeSessionCommand(const RtpSessionCommand& command);

// Any thread, pure. Decodes a packet from the network, which is outside input: any packet that is
// not exactly one well-formed command gives nothing, never a partial command. Rejected: a wrong
// signature, an unknown command, a version other than 2, a packet too short for its command,
// CK other than exactly 36 bytes and RS other than 12, a name without its NUL or with anything but
// NUL padding after it, a CK count above 2. IN and OK of exactly 16 bytes are taken with an empty
// name: some peers leave the name out. What follows the first 16 bytes of NO and BY is not read:
// some peers send a name there too (one sends ours back, with two NULs).
std::optional<RtpSessionCommand> DecodeSessionCommand(const uint8_t* data, size_t size);
