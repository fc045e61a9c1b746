// RtpPayload.cpp
// MIDI in RTP packets: the header, the command section with its delta times, segmented system-exclusive messages, and the journal's place.
#include "RtpPayload.h"

#include <algorithm>

// ---------------------------------------------------------------------------------------------
// declarations
// ---------------------------------------------------------------------------------------------

namespace {

constexpr size_t kRtpHeader = 12;
// Command section header bits.
constexpr uint8_t kLongLength = 0x80, kJournal = 0x40, kFirstDelta = 0x20;
constexpr uint32_t kMaxDelta = 0x0FFFFFFF;   // four 7-bit groups
constexpr size_t kMaxDeltaBytes = 4;

// How many data bytes follow a status byte; -1 for a status that is not a message of its own
// (0xF0 and 0xF7 open system-exclusive parts; 0xF4, 0xF5, 0xF9 and 0xFD are undefined).
int DataBytes(uint8_t status);
bool IsRealTime(uint8_t b) { return b >= 0xF8; }
// True for one whole message: a status, the data bytes it takes, or 0xF0 data... 0xF7.
bool WholeMessage(const RtpMidiBytes& m);
void PutDelta(RtpMidiBytes& out, uint32_t delta);
size_t DeltaSize(uint32_t delta);

}  // namespace

struct RtpPayloadWriter::Packet {
  bool open = false;
  uint32_t timestamp = 0;
  uint32_t last = 0;                    // time of the last command in it
  RtpMidiBytes commands;
  std::vector<const RtpMidiBytes*> shortMessages;   // for the journal
};

// ---------------------------------------------------------------------------------------------
// implementation
// ---------------------------------------------------------------------------------------------

namespace {

int DataBytes(uint8_t status) {
  if (status < 0x80) return -1;
  if (status < 0xF0) return (status & 0xE0) == 0xC0 ? 1 : 2;
  switch (status) {
    case 0xF1: case 0xF3: return 1;
    case 0xF2: return 2;
    case 0xF6: case 0xF8: case 0xFA: case 0xFB: case 0xFC: case 0xFE: case 0xFF: return 0;
    default: return -1;
  }
}

bool WholeMessage(const RtpMidiBytes& m) {
  if (m.empty()) return false;
  if (m[0] == 0xF0) {
    if (m.size() < 2 || m.back() != 0xF7) return false;
    return std::all_of(m.begin() + 1, m.end() - 1, [](uint8_t b) { return b < 0x80; });
  }
  const int n = DataBytes(m[0]);
  if (n < 0 || m.size() != size_t(n) + 1) return false;
  return std::all_of(m.begin() + 1, m.end(), [](uint8_t b) { return b < 0x80; });
}

size_t DeltaSize(uint32_t delta) {
  size_t n = 1;
  while (delta >>= 7) ++n;
  return n;
}

void PutDelta(RtpMidiBytes& out, uint32_t delta) {
  for (size_t i = DeltaSize(delta); i-- > 1;) out.push_back(static_cast<uint8_t>(0x80 | (delta >> (7 * i) & 0x7F)));
  out.push_back(static_cast<uint8_t>(delta & 0x7F));
}

uint32_t Get32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

}  // namespace

std::optional<RtpPacketView> ParseRtpPacket(const uint8_t* data, size_t size) {
  if (size < kRtpHeader + 1 || data[0] >> 6 != 2 || (data[1] & 0x7F) != RtpPayloadWriter::kPayloadType)
    return std::nullopt;
  if (data[0] & 0x20) {   // padding: its count is the last byte
    const size_t padding = data[size - 1];
    if (padding == 0 || padding > size - kRtpHeader) return std::nullopt;
    size -= padding;
  }
  size_t at = kRtpHeader + 4 * size_t(data[0] & 0x0F);   // past any CSRC list
  if (data[0] & 0x10) {                                   // past a header extension
    if (at + 4 > size) return std::nullopt;
    at += 4 + 4 * size_t(data[at + 2] << 8 | data[at + 3]);
  }
  if (at + 1 > size) return std::nullopt;
  RtpPacketView v;
  v.sequence = static_cast<uint16_t>(data[2] << 8 | data[3]);
  v.timestamp = Get32(data + 4);
  v.ssrc = Get32(data + 8);
  const uint8_t flags = data[at];
  size_t length = flags & 0x0F;
  ++at;
  if (flags & kLongLength) {
    if (at + 1 > size) return std::nullopt;
    length = length << 8 | data[at++];
  }
  if (length > size - at) return std::nullopt;
  v.firstHasDelta = flags & kFirstDelta;
  v.commands = data + at;
  v.commandsSize = length;
  at += length;
  v.hasJournal = flags & kJournal;
  v.journal = data + at;
  v.journalSize = size - at;
  return v;
}

RtpPayloadWriter::RtpPayloadWriter(uint32_t ssrc, uint16_t firstSequence, size_t maxCommands)
    : m_ssrc(ssrc), m_maxCommands(std::min<size_t>(std::max<size_t>(maxCommands, 16), 0x0FFF)),
      m_sequence(firstSequence) {}

void RtpPayloadWriter::Finish(Packet& p, RtpJournalSender* journal, std::vector<RtpMidiBytes>& out) {
  if (!p.open) return;
  // The marker bit says the command section is not empty.
  const uint8_t marker = p.commands.empty() ? 0 : 0x80;
  RtpMidiBytes b = {0x80, uint8_t(marker | kPayloadType), uint8_t(m_sequence >> 8), uint8_t(m_sequence)};
  for (uint32_t v : {p.timestamp, m_ssrc})
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(v >> shift));
  const size_t length = p.commands.size();
  const uint8_t j = journal ? kJournal : 0;
  if (length <= 0x0F) {
    b.push_back(static_cast<uint8_t>(j | length));
  } else {
    b.push_back(static_cast<uint8_t>(kLongLength | j | length >> 8));
    b.push_back(static_cast<uint8_t>(length));
  }
  b.insert(b.end(), p.commands.begin(), p.commands.end());
  if (journal) {
    journal->Encode(b);   // the state up to the packet before this one
    for (const RtpMidiBytes* m : p.shortMessages) journal->Record(m_sequence, m->data(), m->size());
  }
  out.push_back(std::move(b));
  ++m_sequence;
  p = Packet();
}

std::vector<RtpMidiBytes> RtpPayloadWriter::Write(const std::vector<RtpMidiMessage>& messages,
                                                  RtpJournalSender* journal) {
  std::vector<RtpMidiBytes> out;
  Packet p;
  bool any = false;
  uint32_t previous = 0;
  for (const RtpMidiMessage& m : messages) {
    if (!WholeMessage(m.bytes)) continue;
    // Time never runs backwards inside a write: an earlier time is taken as the one before.
    const uint32_t time = any && static_cast<int32_t>(m.time - previous) < 0 ? previous : m.time;
    any = true;
    previous = time;
    if (p.open && time - p.last > kMaxDelta) Finish(p, journal, out);
    const size_t delta = p.open ? DeltaSize(time - p.last) : 0;
    // What does not fit the room left goes into a fresh packet; only a message longer than a
    // whole packet is segmented.
    if (p.open && p.commands.size() + delta + m.bytes.size() > m_maxCommands) Finish(p, journal, out);
    const auto begin = [&]() {
      if (p.open) {
        PutDelta(p.commands, time - p.last);
      } else {
        p.open = true;
        p.timestamp = time;
      }
      p.last = time;
    };
    const size_t room = m_maxCommands - p.commands.size() - (p.open ? DeltaSize(time - p.last) : 0);
    if (m.bytes.size() <= room) {
      begin();
      p.commands.insert(p.commands.end(), m.bytes.begin(), m.bytes.end());
      if (m.bytes[0] != 0xF0) p.shortMessages.push_back(&m.bytes);
      continue;
    }
    // Longer than a packet: segments, each filling a packet of its own.
    size_t from = 1;
    const size_t end = m.bytes.size() - 1;   // the 0xF7
    bool first = true;
    while (from < end || first) {
      if (!first) Finish(p, journal, out);
      const size_t space = m_maxCommands - p.commands.size() - (p.open ? DeltaSize(time - p.last) : 0) - 2;
      const size_t take = std::min(space, end - from);
      begin();
      p.commands.push_back(first ? 0xF0 : 0xF7);
      p.commands.insert(p.commands.end(), m.bytes.begin() + from, m.bytes.begin() + from + take);
      from += take;
      p.commands.push_back(from < end ? 0xF0 : 0xF7);
      first = false;
    }
  }
  Finish(p, journal, out);
  return out;
}

void RtpPayloadReader::Play(uint32_t time, RtpMidiBytes bytes, std::vector<RtpMidiMessage>& out) {
  m_journal.Track(bytes.data(), bytes.size());
  out.push_back({time, std::move(bytes)});
}

bool RtpPayloadReader::Feed(const uint8_t* data, size_t size, std::vector<RtpMidiMessage>& out) {
  const std::optional<RtpPacketView> packet = ParseRtpPacket(data, size);
  if (!packet) {
    ++m_counts.dropped;
    return false;
  }
  if (m_started) {
    const uint16_t firstLost = static_cast<uint16_t>(m_last + 1);
    const uint16_t missing = static_cast<uint16_t>(packet->sequence - firstLost);
    if (missing >= 0x8000) {   // late or a duplicate: what it carried has been dealt with
      ++m_counts.dropped;
      return false;
    }
    if (missing > 0) {
      m_counts.lost += missing;
      m_inSysex = false;   // a message cut by the loss is dropped
      m_sysex.clear();
      std::vector<RtpMidiBytes> putBack;
      const bool recovered =
          packet->hasJournal && m_journal.Recover(packet->journal, packet->journalSize, firstLost, putBack) ==
                                    RtpJournalReceiver::Recovery::Recovered;
      if (recovered) {
        m_counts.recovered += missing;
      } else {
        m_journal.ReleaseHeld(putBack);
        m_counts.released += missing;
      }
      for (RtpMidiBytes& m : putBack) out.push_back({packet->timestamp, std::move(m)});
    }
  }
  m_started = true;
  m_last = packet->sequence;
  ++m_counts.packets;
  DecodeCommands(*packet, out);
  return true;
}

void RtpPayloadReader::DecodeCommands(const RtpPacketView& packet, std::vector<RtpMidiMessage>& out) {
  const uint8_t* p = packet.commands;
  const uint8_t* const end = p + packet.commandsSize;
  uint32_t time = packet.timestamp;
  uint8_t running = 0;
  bool first = true;
  while (p < end) {
    if (!first || packet.firstHasDelta) {
      uint32_t delta = 0;
      size_t n = 0;
      for (;;) {
        if (p == end || n == kMaxDeltaBytes) return;
        const uint8_t b = *p++;
        ++n;
        delta = delta << 7 | (b & 0x7F);
        if (!(b & 0x80)) break;
      }
      time += delta;
      if (p == end) return;
    }
    first = false;
    uint8_t status = *p;
    if (status < 0x80) {
      if (running == 0) return;   // a data byte with no status to run on
      status = running;
    } else {
      ++p;
    }
    if (status == 0xF0 || status == 0xF7) {
      // One part of a system-exclusive message: up to its closing 0xF0, 0xF7 or 0xF4.
      RtpMidiBytes part;
      uint8_t close = 0;
      while (p < end) {
        const uint8_t b = *p++;
        if (b < 0x80) part.push_back(b);
        else if (b == 0xF0 || b == 0xF7 || b == 0xF4) { close = b; break; }
        else if (IsRealTime(b)) { if (DataBytes(b) == 0) Play(time, {b}, out); }
        else return;   // another status inside the part
      }
      if (close == 0) return;   // the section ended inside the part
      running = 0;
      const bool opens = status == 0xF0;
      if (close == 0xF4 || (opens && m_inSysex)) {   // cancelled, or a new one cuts the old
        m_inSysex = false;
        m_sysex.clear();
        if (close == 0xF4) continue;
      }
      if (opens) {
        m_sysex.assign(1, 0xF0);
        m_inSysex = true;
      } else if (!m_inSysex) {
        continue;   // a part of a message whose start we never had
      }
      if (m_sysex.size() + part.size() + 1 > kMaxSysex) {
        m_inSysex = false;
        m_sysex.clear();
        continue;
      }
      m_sysex.insert(m_sysex.end(), part.begin(), part.end());
      if (close == 0xF7) {
        m_sysex.push_back(0xF7);
        m_inSysex = false;
        Play(time, std::move(m_sysex), out);
        m_sysex.clear();
      }
      continue;
    }
    const int n = DataBytes(status);
    if (n < 0 || size_t(end - p) < size_t(n)) return;
    RtpMidiBytes m(1, status);
    for (int i = 0; i < n; ++i) {
      if (*p >= 0x80) return;   // a status byte where data is due
      m.push_back(*p++);
    }
    if (status < 0xF0) running = status;
    else if (!IsRealTime(status)) running = 0;   // system common ends running status
    Play(time, std::move(m), out);
  }
}
