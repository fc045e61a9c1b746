// MidiStream.h
// The MIDI byte stream between the two ends of a cable: short messages to bytes, bytes to messages.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

// Writer side, any thread: the bytes of one packed short message (status in the lowest byte, then
// the first and second data bytes; the top byte is ignored). Fills out[0..n) and returns n: 3 or 2
// by the status byte, or 0 (send nothing) for status 0xF0 and up or a data byte in the status place.
size_t EncodeShortMessage(uint32_t packed, unsigned char out[3]);

// What the reader reads from: the cable's socket in the program, a buffer in tests.
class MidiByteSource {
public:
  virtual ~MidiByteSource() = default;
  // Waits for one byte: 1 with the byte, 0 at end of stream, -1 on a read error.
  virtual int ReadByte(unsigned char& byte) = 0;
};

// One unit of the stream as the reader decoded it.
struct MidiStreamItem {
  enum Kind { Nothing, ShortMessage, SysexMessage, EndOfStream, ReadError };
  Kind kind = Nothing;
  uint32_t packed = 0;                // ShortMessage: status lowest, then data bytes, rest 0
  std::vector<unsigned char> bytes;   // SysexMessage: the whole message, 0xF0 first, end byte
                                      // last; EndOfStream while gathering one: the bytes gathered
                                      // so far (may be empty)
};

// Receiving end, on the cable thread only; one reader per connection. Reads one byte per read
// call and never reads past the last byte of the message it hands over, so a message is played as
// soon as its last byte has arrived. No running status: every short message brings its own status.
class MidiStreamReader {
public:
  // The longest system-exclusive message handed over, end byte included. A longer one is thrown
  // away whole, through its end byte, so what follows it decodes normally.
  static constexpr size_t kMaxSysex = 64 * 1024;

  // sysexEnabled off: system-exclusive data is thrown away byte by byte. maxSysex is for tests and
  // the fuzzer, which reach the oversize path with short inputs.
  explicit MidiStreamReader(bool sysexEnabled, size_t maxSysex = kMaxSysex);

  // Reads one unit starting with its first byte, waiting on the source for each further byte.
  // ReadError only when that first read fails (the connection is gone). EndOfStream when the
  // source ends anywhere in the unit: an unfinished short message is dropped, an unfinished
  // system-exclusive message comes with the bytes gathered (none once it has grown past
  // maxSysex). Nothing when the unit produced no message: a stray data byte thrown away, a status
  // byte of 0xF0 and up while system-exclusive is off, an oversize system-exclusive message
  // skipped, or a read error on a later byte, which drops the message (and, inside
  // system-exclusive, makes the next call skip the rest of it through its end byte).
  MidiStreamItem ReadUnit(MidiByteSource& source);

private:
  MidiStreamItem ReadShortMessage(MidiByteSource& source, unsigned char status);
  MidiStreamItem GatherSysex(MidiByteSource& source);
  MidiStreamItem SkipSysexRest(MidiByteSource& source, bool firstRead);

  const bool m_sysexEnabled;
  const size_t m_maxSysex;
  bool m_skippingSysex = false;   // a read error cut a system-exclusive message short
};
