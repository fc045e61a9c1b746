// RtpPayload.h
// MIDI in RTP packets: the header, the command section with its delta times, segmented system-exclusive messages, and the journal's place.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "RtpJournal.h"

// One MIDI message with its time on the session's RTP clock (the sender's timestamps: 100 us
// units, as the clock sync uses). Short messages bring their status byte; a system-exclusive
// message is whole, 0xF0 to 0xF7.
struct RtpMidiMessage {
  uint32_t time = 0;
  RtpMidiBytes bytes;
  bool operator==(const RtpMidiMessage& o) const { return time == o.time && bytes == o.bytes; }
};

// The parts of one RTP MIDI packet, pointing into the packet's bytes.
struct RtpPacketView {
  uint16_t sequence = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  bool firstHasDelta = false;          // Z: the first command has a delta time
  const uint8_t* commands = nullptr;   // the command list
  size_t commandsSize = 0;
  bool hasJournal = false;             // J
  const uint8_t* journal = nullptr;    // the rest of the packet
  size_t journalSize = 0;
};

// Any thread, pure. Splits a packet from the network (outside input) into its parts. Rejected:
// shorter than its header, RTP version other than 2, payload type other than kPayloadType, a
// header extension or CSRC list running past the end, a command section longer than the packet.
// Padding (the P bit of RTP) is taken off the end.
std::optional<RtpPacketView> ParseRtpPacket(const uint8_t* data, size_t size);

// Sending side, on the cable thread only; pure code. Packs timed messages into packets. Each
// packet's timestamp is its first message's time, and each later message carries its distance
// from the one before as a delta time (Z is 0, so the first has none). Every message brings its own status (no
// running status). A message that does not fit the room left opens the next packet; a
// system-exclusive message longer than a whole packet is sent segmented, a part per packet: the
// first part ends with 0xF0, middle parts are 0xF7 ... 0xF0, the last 0xF7 ... 0xF7. With a journal, every packet carries it (the state up to the packet before)
// and records its own short messages in it.
class RtpPayloadWriter {
public:
  static constexpr uint8_t kPayloadType = 0x61;
  // Command bytes per packet: with the header and a full journal, a packet stays well inside
  // 1500 bytes unless many notes and controllers are journalled at once.
  static constexpr size_t kMaxCommands = 1000;

  RtpPayloadWriter(uint32_t ssrc, uint16_t firstSequence, size_t maxCommands = kMaxCommands);

  // Packs the messages, in order, into as few packets as fit, and hands back the packets' bytes.
  // A message that is not one whole MIDI message (no status, wrong length, a system-exclusive
  // message without its end) is left out. A time earlier than the one before counts as the same.
  std::vector<RtpMidiBytes> Write(const std::vector<RtpMidiMessage>& messages, RtpJournalSender* journal);

  // The extended sequence number of the next packet (its low 16 bits go on the wire).
  uint32_t nextSequence() const { return m_sequence; }

private:
  struct Packet;
  void Finish(Packet& packet, RtpJournalSender* journal, std::vector<RtpMidiBytes>& out);

  const uint32_t m_ssrc;
  const size_t m_maxCommands;
  uint32_t m_sequence;
};

// Receiving side, on the cable thread only; pure code; one reader per session. Fed each MIDI
// packet from the session's peer, it hands back the messages to play with their times.
//
// Rules: packets come in sequence order; one older than the last taken (late, or a duplicate) is
// dropped whole. A jump in the sequence numbers is a loss: the journal of the packet that
// follows it puts back what the lost packets carried (see RtpJournalReceiver); without a journal,
// or one that does not cover the loss, every held note and pedal is released. The messages put
// back come first, at the packet's timestamp. The command section takes delta times and running
// status whether the sender used them or not. A system-exclusive message may come whole or in
// segments over several packets; it is handed over once its last part has arrived. One cut by a
// loss, cancelled (a part ending in 0xF4), left without its end when another begins, or longer
// than kMaxSysex is dropped. Real-time bytes inside a segment are handed over on their own at
// that point. A command section that stops making sense (a data byte with no status, a status
// byte where data is due) ends the packet there: what was decoded before it is kept.
class RtpPayloadReader {
public:
  static constexpr size_t kMaxSysex = 64 * 1024;

  struct Counts {
    uint64_t packets = 0;     // taken
    uint64_t dropped = 0;     // malformed, late or duplicate
    uint64_t lost = 0;        // missing from the sequence
    uint64_t recovered = 0;   // losses put right from the journal
    uint64_t released = 0;    // losses answered by releasing what was held
  };

  // Appends the messages of one packet to `out`. False for a packet dropped whole.
  bool Feed(const uint8_t* data, size_t size, std::vector<RtpMidiMessage>& out);

  const Counts& counts() const { return m_counts; }
  // The highest sequence number taken, for the session's feedback; nothing before the first.
  std::optional<uint16_t> highestSequence() const { return m_started ? std::optional<uint16_t>(m_last) : std::nullopt; }

private:
  void DecodeCommands(const RtpPacketView& packet, std::vector<RtpMidiMessage>& out);
  void Play(uint32_t time, RtpMidiBytes bytes, std::vector<RtpMidiMessage>& out);

  bool m_started = false;
  uint16_t m_last = 0;
  bool m_inSysex = false;
  RtpMidiBytes m_sysex;
  RtpJournalReceiver m_journal;
  Counts m_counts;
};
