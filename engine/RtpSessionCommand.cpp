// RtpSessionCommand.cpp
// The session commands of network MIDI (invitation, answer, ending, clock sync, feedback) to and from bytes.
#include "RtpSessionCommand.h"

#include <cstring>

// ---------------------------------------------------------------------------------------------
// declarations
// ---------------------------------------------------------------------------------------------

namespace {

constexpr size_t kHeaderSize = 4;        // signature and two letters
constexpr size_t kSessionSize = 16;      // IN, OK, NO, BY without a name
// Four opening bytes, four of SSRC, the count, three of padding and three times of eight bytes: 4
// + 4 + 1 + 3 + 24.
constexpr size_t kClockSyncSize = 36;
// Four opening bytes, four of SSRC, two of sequence number and two of padding.
constexpr size_t kFeedbackSize = 12;

const char* Letters(RtpSessionCommand::Kind kind);
void Put32(std::vector<uint8_t>& out, uint32_t v);
void Put64(std::vector<uint8_t>& out, uint64_t v);
uint32_t Get32(const uint8_t* p);
uint64_t Get64(const uint8_t* p);

}  // namespace

// ---------------------------------------------------------------------------------------------
// implementation
// ---------------------------------------------------------------------------------------------

namespace {

const char* Letters(RtpSessionCommand::Kind kind) {
  switch (kind) {
    case RtpSessionCommand::Invitation: return "IN";
    case RtpSessionCommand::Accepted: return "OK";
    case RtpSessionCommand::Refused: return "NO";
    case RtpSessionCommand::Bye: return "BY";
    case RtpSessionCommand::ClockSync: return "CK";
    case RtpSessionCommand::Feedback: return "RS";
  }
  // Reached only by a value outside the enum. The decoder knows no such letters and rejects them.
  return "??";
}

void Put32(std::vector<uint8_t>& out, uint32_t v) {
  // Highest byte first: 0x01020304 goes out as 01 02 03 04. The shift must be signed, or it would
  // never fall below zero and end the loop.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

void Put64(std::vector<uint8_t>& out, uint64_t v) {
  Put32(out, static_cast<uint32_t>(v >> 32));
  Put32(out, static_cast<uint32_t>(v));
}

// The caller makes sure four bytes are there. Each byte is widened before the shift, because a
// plain uint8_t becomes a signed int and a high first byte would reach its sign bit.
uint32_t Get32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

uint64_t Get64(const uint8_t* p) { return uint64_t(Get32(p)) << 32 | Get32(p + 4); }

}  // namespace

bool IsSessionCommand(const uint8_t* data, size_t size) {
  // The size is tested first, so an empty packet is never read.
  return size >= 2 && data[0] == 0xFF && data[1] == 0xFF;
}

std::vector<uint8_t> EncodeSessionCommand(const RtpSessionCommand& c) {
  std::vector<uint8_t> out = {0xFF, 0xFF};
  const char* letters = Letters(c.kind);
  out.push_back(static_cast<uint8_t>(letters[0]));
  out.push_back(static_cast<uint8_t>(letters[1]));
  switch (c.kind) {
    case RtpSessionCommand::Invitation:
    case RtpSessionCommand::Accepted:
    case RtpSessionCommand::Refused:
    case RtpSessionCommand::Bye:
      Put32(out, RtpSessionCommand::kVersion);
      Put32(out, c.token);
      Put32(out, c.ssrc);
      if (c.kind == RtpSessionCommand::Invitation || c.kind == RtpSessionCommand::Accepted) {
        // A name of five bytes with a NUL as its third gives n = 2. Sent whole, the bytes after
        // that NUL would make our own decoder reject the packet.
        const size_t n = strnlen(c.name.c_str(), c.name.size());
        out.insert(out.end(), c.name.begin(), c.name.begin() + n);
        // Written for an empty name too, so our IN and OK are at least 17 bytes long.
        out.push_back(0);
      }
      break;
    case RtpSessionCommand::ClockSync:
      Put32(out, c.ssrc);
      out.push_back(c.count);
      // The padding puts the first time at byte 12, where the decoder looks for it.
      out.insert(out.end(), 3, 0);
      // All three times are written whatever the count, since the receiver insists on the full
      // length.
      for (uint64_t t : c.times) Put64(out, t);
      break;
    case RtpSessionCommand::Feedback:
      Put32(out, c.ssrc);
      out.push_back(static_cast<uint8_t>(c.sequence >> 8));
      out.push_back(static_cast<uint8_t>(c.sequence));
      out.insert(out.end(), 2, 0);
      break;
  }
  return out;
}

std::optional<RtpSessionCommand> DecodeSessionCommand(const uint8_t* data, size_t size) {
  // The four-byte minimum covers the reads of data[2] and data[3] just below.
  if (size < kHeaderSize || !IsSessionCommand(data, size)) return std::nullopt;
  RtpSessionCommand c;
  const char a = static_cast<char>(data[2]), b = static_cast<char>(data[3]);
  const auto is = [&](const char* letters) { return a == letters[0] && b == letters[1]; };
  if (is("IN")) c.kind = RtpSessionCommand::Invitation;
  else if (is("OK")) c.kind = RtpSessionCommand::Accepted;
  else if (is("NO")) c.kind = RtpSessionCommand::Refused;
  else if (is("BY")) c.kind = RtpSessionCommand::Bye;
  else if (is("CK")) c.kind = RtpSessionCommand::ClockSync;
  else if (is("RS")) c.kind = RtpSessionCommand::Feedback;
  else return std::nullopt;

  switch (c.kind) {
    case RtpSessionCommand::ClockSync:
      // The length test stands before data[8] is read; the order of the two matters for short
      // packets.
      if (size != kClockSyncSize || data[8] > 2) return std::nullopt;
      c.ssrc = Get32(data + 4);
      c.count = data[8];
      // The times start at bytes 12, 20 and 28, and the last ends at byte 36.
      for (int i = 0; i < 3; ++i) c.times[i] = Get64(data + 12 + 8 * i);
      return c;
    case RtpSessionCommand::Feedback:
      if (size != kFeedbackSize) return std::nullopt;
      c.ssrc = Get32(data + 4);
      // The shift is done in int, then cut back to 16 bits: 0x12 and 0x34 give 0x1234.
      c.sequence = static_cast<uint16_t>(data[8] << 8 | data[9]);
      return c;
    default:
      break;
  }
  // Only IN, OK, NO and BY get here, and they share this layout. The size test comes first so that
  // the three reads stay inside the packet.
  if (size < kSessionSize || Get32(data + 4) != RtpSessionCommand::kVersion) return std::nullopt;
  c.token = Get32(data + 8);
  c.ssrc = Get32(data + 12);
  // Some peers send their name with NO and BY too: nothing there is read.
  const bool named = c.kind == RtpSessionCommand::Invitation || c.kind == RtpSessionCommand::Accepted;
  if (!named || size == kSessionSize) return c;
  const uint8_t* name = data + kSessionSize;
  const size_t room = size - kSessionSize;
  // The search is bounded by the packet, as nothing promises that a NUL is there.
  const void* nul = std::memchr(name, 0, room);
  if (nul == nullptr) return std::nullopt;
  const size_t length = static_cast<const uint8_t*>(nul) - name;
  // Only more NULs may follow it (padding); anything else is not this command.
  for (size_t i = length; i < room; ++i)
    if (name[i] != 0) return std::nullopt;
  // The bytes are taken as they are, with no check that they form valid UTF-8, so whoever shows
  // the name must allow for that.
  c.name.assign(reinterpret_cast<const char*>(name), length);
  return c;
}
