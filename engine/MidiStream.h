// MidiStream.h
// The MIDI byte stream between the two ends of a cable: short messages to bytes, bytes to messages.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

// Writer side, any thread: the bytes of one packed short message (status in the lowest byte, then
// the first and second data bytes; the top byte is ignored). Fills out[0..n) and returns n: 3 or 2
// by the status byte, or 0 (send nothing) for status 0xF0 and up or a data byte in the status place.
// With carryClockAndTransport, the messages that keep two machines in time travel too, each as long
// as MIDI makes it: clock 0xF8, start 0xFA, continue 0xFB and stop 0xFC (1 byte), MTC quarter frame
// 0xF1 and song select 0xF3 (2), song position 0xF2 (3), tune request 0xF6 (1). Active sensing 0xFE
// and reset 0xFF still send nothing: a link has its own liveness, and a reset stays on its machine.
size_t EncodeShortMessage(uint32_t packed, unsigned char out[3], bool carryClockAndTransport = false);

// One message of the stream as the reader decoded it, or the end of the stream.
struct MidiStreamItem {
  enum Kind { ShortMessage, SysexMessage, EndOfStream };
  Kind kind = EndOfStream;
  uint32_t packed = 0;                // ShortMessage: status lowest, then data bytes, rest 0
  std::vector<unsigned char> bytes;   // SysexMessage: the whole message, 0xF0 first, end byte
                                      // last; EndOfStream while gathering one: the bytes gathered
                                      // so far (may be empty)
};

// Receiving end, on the cable thread only; one reader per connection. Pure code: it is handed the
// bytes that arrived, in any pieces, and hands back each message whose last byte was among them,
// so a message is played as soon as its last byte has arrived. No running status: every short
// message brings its own status.
//
// Decoding rules: a data byte where a status byte is due is thrown away; a channel status takes the
// next one or two bytes as data, whatever their top bit; so do the system common messages, MTC
// quarter frame 0xF1 and song select 0xF3 (one data byte), song position 0xF2 (two), and tune
// request 0xF6 (none). The other statuses from 0xF0 to 0xF7 (0xF0, the undefined 0xF4 and 0xF5,
// a stray end byte 0xF7) open a system-exclusive message (as 0xF0) that ends with the first byte
// whose top bit is set and that is not real time, or, with system-exclusive off, are thrown away
// alone (their data bytes then go as strays).
//
// Real-time bytes (clock 0xF8, start 0xFA, continue 0xFB, stop 0xFC, active sensing 0xFE, reset
// 0xFF) are handed over as one-byte short messages wherever they arrive, as MIDI lets them: also
// between a status byte and its data and inside a system-exclusive message, which they leave as it
// was, so a clock keeps its beat through a long dump. The undefined ones, 0xF9 and 0xFD, are thrown
// away in place. A forwarding end that sends only channel messages and system-exclusive chunks
// never sends any of these bytes, so for it nothing here changes.
class MidiStreamReader {
public:
  // The longest system-exclusive message handed over, end byte included. A longer one is thrown
  // away whole, through its end byte, so what follows it decodes normally.
  static constexpr size_t kMaxSysex = 64 * 1024;

  // sysexEnabled off: system-exclusive data is thrown away byte by byte. maxSysex is for tests and
  // the fuzzer, which reach the oversize path with short inputs.
  explicit MidiStreamReader(bool sysexEnabled, size_t maxSysex = kMaxSysex);

  // Decodes `length` more bytes of the stream and appends each message they complete to `out`
  // (ShortMessage or SysexMessage items, in stream order). An unfinished message is kept for the
  // next call.
  void Feed(const unsigned char* data, size_t length, std::vector<MidiStreamItem>& out);
  // The stream has ended: an EndOfStream item carrying what was gathered of an unfinished
  // system-exclusive message (nothing once it had grown past maxSysex); an unfinished short
  // message is dropped. The reader starts afresh after it.
  MidiStreamItem Finish();

private:
  enum class State { StatusDue, ShortMessage, Sysex, SkippingSysex };

  const bool m_sysexEnabled;
  const size_t m_maxSysex;
  State m_state = State::StatusDue;
  uint32_t m_packed = 0;       // the short message so far
  size_t m_have = 0;           // its bytes so far, status included
  size_t m_need = 0;           // its length
  std::vector<unsigned char> m_sysex;   // the system-exclusive message so far
};
