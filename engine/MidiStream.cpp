// MidiStream.cpp
// The MIDI byte stream between the two ends of a cable: short messages to bytes, bytes to messages.
#include "engine/MidiStream.h"

// ---------------------------------------------------------------------------------------------
// declarations
// ---------------------------------------------------------------------------------------------

namespace {

// Bytes of a short message on the stream, status byte included, by its status byte: 0 for a data
// byte and for 0xF0 and up, which travel as short messages only as the ones below.
size_t ShortMessageLength(unsigned char status);
// Bytes of a system common message, status byte included: 0 for every other byte.
size_t SystemCommonLength(unsigned char status);
// A real-time byte that means something: clock, start, continue, stop, active sensing, reset.
bool IsRealTime(unsigned char b);

}  // namespace

// ---------------------------------------------------------------------------------------------
// implementation
// ---------------------------------------------------------------------------------------------

namespace {

size_t ShortMessageLength(unsigned char status) {
  switch (status & 0xF0) {
    case 0x80: case 0x90: case 0xA0: case 0xB0: case 0xE0:
      return 3;
    case 0xC0: case 0xD0:
      return 2;
    default:
      return 0;
  }
}

size_t SystemCommonLength(unsigned char status) {
  switch (status) {
    case 0xF1: case 0xF3: return 2;
    case 0xF2: return 3;
    case 0xF6: return 1;
    default: return 0;
  }
}

bool IsRealTime(unsigned char b) {
  return b >= 0xF8 && b != 0xF9 && b != 0xFD;
}

}  // namespace

size_t EncodeShortMessage(uint32_t packed, unsigned char out[3], bool carryClockAndTransport) {
  const unsigned char status = static_cast<unsigned char>(packed & 0xFF);
  size_t n = ShortMessageLength(status);
  if (n == 0 && carryClockAndTransport) {
    if (status == 0xF8 || status == 0xFA || status == 0xFB || status == 0xFC) n = 1;
    else n = SystemCommonLength(status);
  }
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(packed >> (8 * i));
  return n;
}

MidiStreamReader::MidiStreamReader(bool sysexEnabled, size_t maxSysex)
    : m_sysexEnabled(sysexEnabled), m_maxSysex(maxSysex) {}

void MidiStreamReader::Feed(const unsigned char* data, size_t length, std::vector<MidiStreamItem>& out) {
  for (size_t i = 0; i < length; ++i) {
    const unsigned char b = data[i];
    if (b >= 0xF8) {
      // Real time, in whatever state: played where it stands, the message around it left as it was.
      if (IsRealTime(b)) {
        MidiStreamItem item;
        item.kind = MidiStreamItem::ShortMessage;
        item.packed = b;
        out.push_back(std::move(item));
      }
      continue;
    }
    switch (m_state) {
      case State::StatusDue:
        if (b < 0x80) break;   // a data byte where a status byte is due
        if (b < 0xF0 || SystemCommonLength(b) > 1) {
          m_state = State::ShortMessage;
          m_packed = b;
          m_have = 1;
          m_need = b < 0xF0 ? ShortMessageLength(b) : SystemCommonLength(b);
        } else if (SystemCommonLength(b) == 1) {   // tune request: whole in its status byte
          MidiStreamItem item;
          item.kind = MidiStreamItem::ShortMessage;
          item.packed = b;
          out.push_back(std::move(item));
        } else if (m_sysexEnabled) {
          // The message starts with 0xF0 whatever status byte opened it. A long message arrives
          // in several chunks on the stream; it is gathered whole and handed over once.
          m_state = State::Sysex;
          m_sysex.clear();
          m_sysex.push_back(0xF0);
        }
        // Otherwise only system-exclusive chunks travel with this status: a receiving end without
        // it drops the status here, and its data bytes one by one as strays.
        break;

      case State::ShortMessage:
        // Data bytes are taken as they come, top bit and all: a status byte here is data (real-time
        // bytes never get here).
        m_packed |= static_cast<uint32_t>(b) << (8 * m_have);
        if (++m_have == m_need) {
          MidiStreamItem item;
          item.kind = MidiStreamItem::ShortMessage;
          item.packed = m_packed;
          out.push_back(std::move(item));
          m_state = State::StatusDue;
        }
        break;

      case State::Sysex:
        if (m_sysex.size() >= m_maxSysex) {   // one byte more than the longest message
          m_sysex.clear();
          m_state = b & 0x80 ? State::StatusDue : State::SkippingSysex;
          break;
        }
        m_sysex.push_back(b);
        if (b & 0x80) {
          MidiStreamItem item;
          item.kind = MidiStreamItem::SysexMessage;
          item.bytes.swap(m_sysex);
          out.push_back(std::move(item));
          m_state = State::StatusDue;
        }
        break;

      case State::SkippingSysex:
        // The rest of a message that is not handed over, through its end byte: were the end byte
        // read as a status byte, it would open a new message that swallows the next short message.
        if (b & 0x80) m_state = State::StatusDue;
        break;
    }
  }
}

MidiStreamItem MidiStreamReader::Finish() {
  MidiStreamItem item;
  item.kind = MidiStreamItem::EndOfStream;
  if (m_state == State::Sysex) item.bytes.swap(m_sysex);
  m_sysex.clear();
  m_state = State::StatusDue;
  return item;
}
