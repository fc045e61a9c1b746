// RtpJournal.cpp
// The recovery journal of network MIDI: what a sender keeps of recent packets, and how a receiver puts back what a lost one carried.
#include "RtpJournal.h"

#include <algorithm>

// ---------------------------------------------------------------------------------------------
// declarations
// ---------------------------------------------------------------------------------------------

namespace {

// Table of contents bits of a channel journal, in the order the chapters follow it.
constexpr uint8_t kChapterP = 0x80, kChapterC = 0x40, kChapterM = 0x20, kChapterW = 0x10,
                  kChapterN = 0x08;
// Journal header bits.
constexpr uint8_t kSystemJournal = 0x40, kChannelJournals = 0x20;
constexpr size_t kMaxNoteLog = 127;   // a 7-bit count; 128 needs a special form we never write
// Sustain, sostenuto and soft pedal. ReleaseHeld lifts them when they are down, and Track sets
// them to 0 on controller 121.
constexpr uint8_t kPedals[] = {64, 66, 67};

// A bounded reader over journal bytes: any read past the end marks it failed.
struct Cursor {
  // The next unread byte; it is good for exactly `left` more bytes.
  const uint8_t* p;
  size_t left;
  bool failed = false;
  uint8_t Byte() {
    // Reads past the end give 0, so a parser can run on and test `failed` once, before it uses
    // what it read.
    if (left == 0) { failed = true; return 0; }
    --left;
    return *p++;
  }
  void Skip(size_t n) {
    // A skip that is too long also uses up what is left, so later reads fail instead of taking
    // bytes from the wrong place.
    if (n > left) { failed = true; left = 0; return; }
    p += n;
    left -= n;
  }
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// implementation: sender
// ---------------------------------------------------------------------------------------------

RtpJournalSender::RtpJournalSender(uint32_t firstSequence) : m_checkpoint(firstSequence) {}

// Keeps only the latest value of each program, wheel, controller and note, with a mark made from
// its packet's sequence number. The journal's size is therefore bounded by the channel state, not
// by how many messages were sent.
void RtpJournalSender::Record(uint32_t sequence, const uint8_t* m, size_t size) {
  if (size < 2 || m[0] < 0x80 || m[0] >= 0xF0) return;
  Channel& ch = m_channels[m[0] & 0x0F];
  const uint32_t at = sequence + 1;
  const uint8_t high = m[0] & 0xF0;
  if (high == 0xC0) {
    ch.programAt = at;
    ch.program = m[1] & 0x7F;
    return;
  }
  if (size < 3) return;
  const uint8_t key = m[1] & 0x7F, value = m[2] & 0x7F;
  if (high == 0xE0) {
    ch.wheelAt = at;
    ch.wheel[0] = key;
    ch.wheel[1] = value;
  } else if (high == 0x80 || high == 0x90) {
    ch.noteAt[key] = at;
    // A note-on with velocity 0 is a note-off in MIDI. Both are kept as velocity 0, which
    // EncodeChannel writes as an offbit.
    ch.velocity[key] = high == 0x90 ? value : 0;
  } else if (high == 0xB0 && key < 120) {
    ch.controllerAt[key] = at;
    ch.controller[key] = value;
  } else if (high == 0xB0 && (key == 120 || key == 123 || key >= 124)) {
    // All sound off, all notes off and the mode changes end every note of the channel.
    for (int k = 0; k < 128; ++k)
      if (ch.noteAt[k] != kNone && ch.velocity[k] != 0) {
        // Only notes still sounding get the new mark. One already off keeps its older mark, since
        // this message changed nothing for it.
        ch.noteAt[k] = at;
        ch.velocity[k] = 0;
      }
  }
}

// Widens the peer's 16-bit number to our 32-bit count by its distance behind the newest packet.
// With newest 0x10002 and acknowledged 0xFFFE, the distance is 4, so ack is 0xFFFE and the
// checkpoint becomes 0xFFFF.
void RtpJournalSender::Trim(uint16_t acknowledged, uint32_t newest) {
  const uint16_t behind = static_cast<uint16_t>(static_cast<uint16_t>(newest) - acknowledged);
  if (behind >= 0x8000) return;   // a packet we have not sent, or far too old to mean anything
  const uint32_t ack = newest - behind;
  // The checkpoint only moves forward, so a late or repeated report changes nothing. It names the
  // first packet the peer has not confirmed, hence the + 1.
  if (ack + 1 > m_checkpoint) m_checkpoint = ack + 1;
}

// Tests the same marks as EncodeChannel, so it is true when Encode would write its three header
// bytes and nothing more.
bool RtpJournalSender::Empty() const {
  for (const Channel& ch : m_channels) {
    if (Live(ch.programAt) || Live(ch.wheelAt)) return false;
    for (uint32_t at : ch.controllerAt) if (Live(at)) return false;
    for (uint32_t at : ch.noteAt) if (Live(at)) return false;
  }
  return true;
}

// Appends one channel's journal, or nothing if the channel has no live state. For channel index 2
// with just key 60 on at velocity 100, it writes 10 07 08 01 F1 3C E4 in hex: three header bytes,
// two of chapter N, one log entry.
void RtpJournalSender::EncodeChannel(int channel, std::vector<uint8_t>& out) const {
  const Channel& ch = m_channels[channel];
  // Built apart from `out` because the header before the chapters holds their total length and
  // contents bits, known only at the end.
  std::vector<uint8_t> chapters;
  uint8_t toc = 0;
  if (Live(ch.programAt)) {
    toc |= kChapterP;
    // S 0, the program; B 0 (bank select goes in chapter C); X 0.
    chapters.insert(chapters.end(), {ch.program, 0, 0});
  }
  std::vector<uint8_t> controllers;
  for (int k = 0; k < 120; ++k)
    if (Live(ch.controllerAt[k])) controllers.insert(controllers.end(), {uint8_t(k), ch.controller[k]});
  if (!controllers.empty()) {
    toc |= kChapterC;
    chapters.push_back(static_cast<uint8_t>(controllers.size() / 2 - 1));   // S 0, LEN = entries - 1
    chapters.insert(chapters.end(), controllers.begin(), controllers.end());
  }
  if (Live(ch.wheelAt)) {
    toc |= kChapterW;
    chapters.insert(chapters.end(), {ch.wheel[0], ch.wheel[1]});   // S 0, FIRST; R 0, SECOND
  }
  std::vector<uint8_t> log;
  uint8_t offbits[16] = {};
  // Starting values that form an empty range: with no note-off they stay so, `high` is still
  // negative, and the loop that writes the octets does not run.
  int low = 16, high = -1;
  for (int k = 0; k < 128; ++k) {
    if (!Live(ch.noteAt[k])) continue;
    if (ch.velocity[k] != 0) {
      if (log.size() / 2 < kMaxNoteLog) log.insert(log.end(), {uint8_t(k), uint8_t(0x80 | ch.velocity[k])});
    } else {
      // One bit per key, highest bit first: key 60 is octet 7, bit 0x08. If it is the only one,
      // LOW and HIGH are both 7 and a single octet is written.
      offbits[k / 8] |= 0x80 >> (k % 8);
      low = std::min(low, k / 8);
      high = std::max(high, k / 8);
    }
  }
  if (!log.empty() || high >= 0) {
    toc |= kChapterN;
    chapters.push_back(static_cast<uint8_t>(log.size() / 2));   // B 0, LEN = log entries
    // No offbits is written LOW 15, HIGH 1 (15 and 0 with a full log means 128 notes).
    chapters.push_back(high >= 0 ? static_cast<uint8_t>(low << 4 | high) : 0xF1);
    chapters.insert(chapters.end(), log.begin(), log.end());
    for (int i = low; i <= high; ++i) chapters.push_back(offbits[i]);
  }
  if (toc == 0) return;
  const size_t length = 3 + chapters.size();   // at most 3 + 3 + 241 + 272: fits 10 bits
  out.push_back(static_cast<uint8_t>(channel << 3 | (length >> 8 & 0x03)));   // S 0, H 0
  out.push_back(static_cast<uint8_t>(length));
  out.push_back(toc);
  out.insert(out.end(), chapters.begin(), chapters.end());
}

void RtpJournalSender::Encode(std::vector<uint8_t>& out) const {
  std::vector<uint8_t> channels;
  int count = 0;
  for (int c = 0; c < kChannels; ++c) {
    const size_t before = channels.size();
    EncodeChannel(c, channels);
    // A channel without live state adds no bytes, so growth is what counts it. The total must
    // match the journals written, as the receiver parses exactly that many.
    if (channels.size() != before) ++count;
  }
  // S 0, Y 0 (no system journal), A when channel journals follow, H 0, TOTCHAN = count - 1.
  out.push_back(count > 0 ? static_cast<uint8_t>(kChannelJournals | (count - 1)) : 0);
  // Just the low 16 bits travel; Recover compares them by wrapping distance.
  out.push_back(static_cast<uint8_t>(m_checkpoint >> 8));
  out.push_back(static_cast<uint8_t>(m_checkpoint));
  out.insert(out.end(), channels.begin(), channels.end());
}

// ---------------------------------------------------------------------------------------------
// implementation: receiver
// ---------------------------------------------------------------------------------------------

RtpJournalReceiver::RtpJournalReceiver() {
  // -1 means not known yet. It equals no MIDI value, so the first value a journal gives is
  // restored, and it is below 64, so ReleaseHeld does not take the pedal as down.
  std::fill(&m_controller[0][0], &m_controller[0][0] + kChannels * 128, int16_t(-1));
  std::fill(m_program, m_program + kChannels, int16_t(-1));
  std::fill(m_wheel, m_wheel + kChannels, int16_t(-1));
}

// Follows the state the peer's messages have led to. Recover compares a journal against it, and
// ReleaseHeld uses it to find what still sounds.
void RtpJournalReceiver::Track(const uint8_t* m, size_t size) {
  if (size < 2 || m[0] < 0x80 || m[0] >= 0xF0) return;
  const int c = m[0] & 0x0F;
  const uint8_t high = m[0] & 0xF0;
  if (high == 0xC0) {
    m_program[c] = m[1] & 0x7F;
    return;
  }
  if (size < 3) return;
  const uint8_t key = m[1] & 0x7F, value = m[2] & 0x7F;
  // The low 7 bits come first in the message: bytes 0 and 64 give 8192, the wheel's centre.
  if (high == 0xE0) m_wheel[c] = static_cast<int16_t>(value << 7 | key);
  else if (high == 0x90) m_held[c][key] = value != 0;
  else if (high == 0x80) m_held[c][key] = false;
  else if (high == 0xB0) {
    m_controller[c][key] = value;
    if (key == 120 || key == 123 || key >= 124) std::fill(m_held[c], m_held[c] + 128, false);
    if (key == 121)
      for (uint8_t p : kPedals) m_controller[c][p] = 0;
  }
}

// Appends what silences every tracked note and lifts the pedals, and clears each as it goes, so a
// second call straight after adds nothing.
void RtpJournalReceiver::ReleaseHeld(std::vector<RtpMidiBytes>& out) {
  for (int c = 0; c < kChannels; ++c) {
    for (int k = 0; k < 128; ++k)
      if (m_held[c][k]) {
        out.push_back({uint8_t(0x80 | c), uint8_t(k), 0x40});
        m_held[c][k] = false;
      }
    for (uint8_t p : kPedals)
      if (m_controller[c][p] >= 64) {
        out.push_back({uint8_t(0xB0 | c), p, 0});
        m_controller[c][p] = 0;
      }
  }
}

// Appends the messages that take the tracked state to the journal's. On Malformed or NotCovered,
// both `out` and the tracked state are left as they were.
RtpJournalReceiver::Recovery RtpJournalReceiver::Recover(const uint8_t* journal, size_t size,
                                                         uint16_t firstLost,
                                                         std::vector<RtpMidiBytes>& out) {
  Cursor at{journal, size};
  const uint8_t flags = at.Byte();
  const uint8_t checkpointHigh = at.Byte();
  const uint16_t checkpoint = static_cast<uint16_t>(checkpointHigh << 8 | at.Byte());
  if (at.failed) return Recovery::Malformed;
  // The journal helps only if it reaches back to the first lost packet. With checkpoint 100, a
  // first loss of 100 gives 0 and is covered; 99 gives 0xFFFF and is not. The 16-bit cast keeps
  // this right across the wrap.
  if (static_cast<uint16_t>(firstLost - checkpoint) >= 0x8000) return Recovery::NotCovered;
  if (flags & kSystemJournal) {
    const uint8_t b0 = at.Byte();
    const size_t length = (b0 & 0x03) << 8 | at.Byte();
    // The length counts its own two bytes, so a smaller one would make the subtraction below wrap.
    if (length < 2) return Recovery::Malformed;
    at.Skip(length - 2);
  }
  if (at.failed) return Recovery::Malformed;

  // Parse every channel journal first, so that a malformed journal plays nothing at all.
  std::vector<RtpMidiBytes> play;
  if (flags & kChannelJournals) {
    const int channels = (flags & 0x0F) + 1;
    for (int i = 0; i < channels; ++i) {
      const uint8_t b0 = at.Byte();
      const size_t length = (b0 & 0x03) << 8 | at.Byte();
      const uint8_t toc = at.Byte();
      if (at.failed || length < 3 || length - 3 > at.left) return Recovery::Malformed;
      const int c = b0 >> 3 & 0x0F;
      // A cursor of its own keeps a wrong count inside a chapter from reading into the next
      // channel's journal.
      Cursor ch{at.p, length - 3};
      at.Skip(length - 3);
      int program = -1;
      std::vector<RtpMidiBytes> controllers, notes;
      if (toc & kChapterP) {
        program = ch.Byte() & 0x7F;
        // The two bank bytes are passed over; the sender here writes them as 0.
        ch.Skip(2);
      }
      if (toc & kChapterC) {
        const int entries = (ch.Byte() & 0x7F) + 1;
        for (int e = 0; e < entries; ++e) {
          const uint8_t number = ch.Byte() & 0x7F, value = ch.Byte();
          if (value & 0x80) continue;   // toggle and count forms: not a value to restore
          if (number < 120 && m_controller[c][number] != value)
            controllers.push_back({uint8_t(0xB0 | c), number, value});
        }
      }
      if (toc & kChapterM) {
        const uint8_t m0 = ch.Byte();
        const size_t mLength = (m0 & 0x03) << 8 | ch.Byte();
        if (mLength < 2) return Recovery::Malformed;
        // Chapter M is not restored, but it must be stepped over for the wheel and note chapters
        // to be read from the right place.
        ch.Skip(mLength - 2);
      }
      RtpMidiBytes wheel;
      if (toc & kChapterW) {
        const uint8_t first = ch.Byte() & 0x7F, second = ch.Byte() & 0x7F;
        if (m_wheel[c] != (second << 7 | first)) wheel = {uint8_t(0xE0 | c), first, second};
      }
      if (toc & kChapterN) {
        const uint8_t n0 = ch.Byte(), n1 = ch.Byte();
        const int low = n1 >> 4, high = n1 & 0x0F;
        size_t logEntries = n0 & 0x7F;
        if (logEntries == 127 && low == 15 && high == 0) logEntries = 128;
        ch.Skip(2 * logEntries);   // lost note-ons are not played late
        // LOW above HIGH, as in 15 and 1, means no octets, and the loop does not run. The last
        // possible key is 15 * 8 + 7 = 127.
        for (int octet = low; octet <= high; ++octet) {
          const uint8_t bits = ch.Byte();
          for (int b = 0; b < 8; ++b) {
            const int key = octet * 8 + b;
            // An offbit for a key not held here is ignored, so no needless note-off is played.
            if (bits & (0x80 >> b) && m_held[c][key]) notes.push_back({uint8_t(0x80 | c), uint8_t(key), 0x40});
          }
        }
      }
      if (ch.failed) return Recovery::Malformed;
      // Note-offs first, then controllers (bank select among them), the wheel, then the program.
      play.insert(play.end(), notes.begin(), notes.end());
      play.insert(play.end(), controllers.begin(), controllers.end());
      if (!wheel.empty()) play.push_back(wheel);
      if (program >= 0 && m_program[c] != program) play.push_back({uint8_t(0xC0 | c), uint8_t(program)});
    }
  }
  // Done only after every channel has parsed, so the state changes wholly or not at all. A later
  // journal repeating the same values then finds nothing to restore.
  for (const RtpMidiBytes& m : play) Track(m.data(), m.size());
  out.insert(out.end(), play.begin(), play.end());
  return Recovery::Recovered;
}
