// MidiStream.cpp
// The MIDI byte stream between the two ends of a cable: short messages to bytes, bytes to messages.
#include "engine/MidiStream.h"

// ---------------------------------------------------------------------------------------------
// declarations
// ---------------------------------------------------------------------------------------------

namespace {

// Bytes of a short message on the stream, status byte included, by its status byte: 0 for a data
// byte and for 0xF0 and up, which never travel as short messages.
size_t ShortMessageLength(unsigned char status);

// An item of the given kind with no message in it.
MidiStreamItem Item(MidiStreamItem::Kind kind);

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

MidiStreamItem Item(MidiStreamItem::Kind kind) {
  MidiStreamItem item;
  item.kind = kind;
  return item;
}

}  // namespace

size_t EncodeShortMessage(uint32_t packed, unsigned char out[3]) {
  const size_t n = ShortMessageLength(static_cast<unsigned char>(packed & 0xFF));
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(packed >> (8 * i));
  return n;
}

MidiStreamReader::MidiStreamReader(bool sysexEnabled, size_t maxSysex)
    : m_sysexEnabled(sysexEnabled), m_maxSysex(maxSysex) {}

MidiStreamItem MidiStreamReader::ReadUnit(MidiByteSource& source) {
  if (m_skippingSysex) return SkipSysexRest(source, true);

  unsigned char b = 0;
  const int r = source.ReadByte(b);
  if (r == 0) return Item(MidiStreamItem::EndOfStream);
  if (r < 0) return Item(MidiStreamItem::ReadError);

  if (b < 0x80) return Item(MidiStreamItem::Nothing);   // a data byte where a status byte is due
  if (b < 0xF0) return ReadShortMessage(source, b);
  // 0xF0 and up: only system-exclusive chunks travel; a receiving end without it drops them
  // here, and their data bytes one by one as strays.
  if (!m_sysexEnabled) return Item(MidiStreamItem::Nothing);
  return GatherSysex(source);
}

MidiStreamItem MidiStreamReader::ReadShortMessage(MidiByteSource& source, unsigned char status) {
  const size_t n = ShortMessageLength(status);
  uint32_t packed = status;
  for (size_t i = 1; i < n; ++i) {
    // Data bytes are taken as they come, top bit and all: a status byte here is data.
    unsigned char b = 0;
    const int r = source.ReadByte(b);
    if (r == 0) return Item(MidiStreamItem::EndOfStream);
    if (r < 0) return Item(MidiStreamItem::Nothing);    // drop the message, go on with the next
    packed |= static_cast<uint32_t>(b) << (8 * i);
  }
  MidiStreamItem item = Item(MidiStreamItem::ShortMessage);
  item.packed = packed;
  return item;
}

MidiStreamItem MidiStreamReader::GatherSysex(MidiByteSource& source) {
  // The message starts with 0xF0 whatever status byte opened it, and ends with the first byte
  // whose top bit is set (normally 0xF7). A long message arrives in several chunks on the stream;
  // it is gathered whole and handed over once.
  MidiStreamItem item = Item(MidiStreamItem::SysexMessage);
  item.bytes.push_back(0xF0);
  for (;;) {
    unsigned char b = 0;
    const int r = source.ReadByte(b);
    if (r == 0) {
      item.kind = MidiStreamItem::EndOfStream;   // the caller shows what was gathered
      return item;
    }
    if (r < 0) {
      m_skippingSysex = true;   // drop what was gathered, and the rest of it on the next call
      return Item(MidiStreamItem::Nothing);
    }
    if (item.bytes.size() >= m_maxSysex) {   // one byte more than the longest message
      if (b & 0x80) return Item(MidiStreamItem::Nothing);
      return SkipSysexRest(source, false);
    }
    item.bytes.push_back(b);
    if (b & 0x80) return item;
  }
}

MidiStreamItem MidiStreamReader::SkipSysexRest(MidiByteSource& source, bool firstRead) {
  // The rest of a message that is not handed over, through its end byte: were the end byte read
  // as a status byte, it would open a new message that swallows the next short message.
  m_skippingSysex = false;
  for (;;) {
    unsigned char b = 0;
    const int r = source.ReadByte(b);
    if (r == 0) return Item(MidiStreamItem::EndOfStream);
    if (r < 0) {
      m_skippingSysex = true;
      return Item(firstRead ? MidiStreamItem::ReadError : MidiStreamItem::Nothing);
    }
    if (b & 0x80) return Item(MidiStreamItem::Nothing);
    firstRead = false;
  }
}
