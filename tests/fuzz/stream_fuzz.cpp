// stream_fuzz.cpp
// Fuzz target: arbitrary bytes through the MIDI stream reader, which must stay within its rules.
//
// Input: one control byte, then the stream. Control bit 0: system-exclusive on. Bits 1-3: 0 for
// the reader's own longest system-exclusive message, otherwise a short limit (1, 3, ... 13) so
// that oversize messages are reached with short inputs. Bits 4-7: 0 to feed the stream in one
// piece, otherwise in pieces of that many bytes. The stream is also fed byte by byte, and both
// must give what a reference decoder works out over the whole buffer. The reference takes the
// real-time bytes out first, each a message of its own at its place, and decodes the rest; so a
// real-time byte anywhere, inside a message or not, must leave that message as it was.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "engine/MidiStream.h"

// ---------------------------------------------------------------------------------------------
// declarations
// ---------------------------------------------------------------------------------------------

namespace {

using Bytes = std::vector<unsigned char>;

#define FUZZ_CHECK(cond)                                                            \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

// The messages of the stream and its end, worked out over the whole buffer at once.
std::vector<MidiStreamItem> ReferenceDecode(const uint8_t* data, size_t size, bool sysexEnabled,
                                            size_t maxSysex);

// A real-time byte (0xF8 and up) that is played; 0xF9 and 0xFD are dropped.
bool IsPlayedRealTime(unsigned char b);
// Bytes of a short message, status included, that is not real time: 0 for a status that opens
// system-exclusive.
size_t MessageLength(unsigned char status);
bool SameItem(const MidiStreamItem& a, const MidiStreamItem& b);

}  // namespace

// ---------------------------------------------------------------------------------------------
// implementation
// ---------------------------------------------------------------------------------------------

namespace {

bool IsPlayedRealTime(unsigned char b) {
  return b >= 0xF8 && b != 0xF9 && b != 0xFD;
}

size_t MessageLength(unsigned char status) {
  const unsigned char high = status & 0xF0;
  if (high < 0xF0) return high == 0xC0 || high == 0xD0 ? 2 : 3;
  switch (status) {
    case 0xF1: case 0xF3: return 2;
    case 0xF2: return 3;
    case 0xF6: return 1;
    default: return 0;
  }
}

bool SameItem(const MidiStreamItem& a, const MidiStreamItem& b) {
  return a.kind == b.kind && a.packed == b.packed && a.bytes == b.bytes;
}

std::vector<MidiStreamItem> ReferenceDecode(const uint8_t* data, size_t size, bool sysexEnabled,
                                            size_t maxSysex) {
  // Each message with the place of its last byte in the stream, so that the real-time ones can be
  // put back among the others.
  std::vector<std::pair<size_t, MidiStreamItem>> placed;
  Bytes rest;                  // the stream without its real-time bytes
  std::vector<size_t> where;   // the place of each of those bytes in the stream
  for (size_t i = 0; i < size; ++i) {
    if (data[i] < 0xF8) {
      rest.push_back(data[i]);
      where.push_back(i);
    } else if (IsPlayedRealTime(data[i])) {
      MidiStreamItem item;
      item.kind = MidiStreamItem::ShortMessage;
      item.packed = data[i];
      placed.emplace_back(i, item);
    }
  }
  MidiStreamItem end;
  end.kind = MidiStreamItem::EndOfStream;
  const size_t n = rest.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char b = rest[i++];
    if (b < 0x80) continue;
    if (const size_t length = MessageLength(b)) {
      if (i + length - 1 > n) break;
      MidiStreamItem item;
      item.kind = MidiStreamItem::ShortMessage;
      for (size_t k = 0; k < length; ++k) item.packed |= static_cast<uint32_t>(rest[i - 1 + k]) << (8 * k);
      placed.emplace_back(where[i + length - 2], item);
      i += length - 1;
      continue;
    }
    if (!sysexEnabled) continue;
    size_t j = i;
    while (j < n && rest[j] < 0x80) ++j;
    Bytes message(1, 0xF0);
    message.insert(message.end(), rest.begin() + i, rest.begin() + (j < n ? j + 1 : n));
    if (j == n) {   // the stream ends inside the message
      if (message.size() <= maxSysex) end.bytes = message;
      break;
    }
    if (message.size() <= maxSysex) {
      MidiStreamItem item;
      item.kind = MidiStreamItem::SysexMessage;
      item.bytes = message;
      placed.emplace_back(where[j], item);
    }
    i = j + 1;
  }
  std::stable_sort(placed.begin(), placed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<MidiStreamItem> out;
  for (auto& p : placed) out.push_back(std::move(p.second));
  out.push_back(end);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool sysexEnabled = data[0] & 1;
  const size_t limitChoice = (data[0] >> 1) & 7;
  const size_t maxSysex = limitChoice ? limitChoice * 2 - 1 : MidiStreamReader::kMaxSysex;
  const size_t piece = data[0] >> 4 ? data[0] >> 4 : size;
  const uint8_t* stream = data + 1;
  const size_t length = size - 1;
  const std::vector<MidiStreamItem> expect = ReferenceDecode(stream, length, sysexEnabled, maxSysex);

  // In pieces: the same messages, whatever the cuts.
  {
    MidiStreamReader reader(sysexEnabled, maxSysex);
    std::vector<MidiStreamItem> handed;
    for (size_t at = 0; at < length; at += piece)
      reader.Feed(stream + at, std::min(piece, length - at), handed);
    handed.push_back(reader.Finish());
    FUZZ_CHECK(handed.size() == expect.size());
    for (size_t k = 0; k < handed.size(); ++k) FUZZ_CHECK(SameItem(handed[k], expect[k]));
  }

  // Byte by byte: each message comes out at its own last byte, exactly its bytes, and no later. A
  // real-time message is the byte just fed; any other is made of the last bytes fed that are not
  // real time.
  MidiStreamReader reader(sysexEnabled, maxSysex);
  std::vector<MidiStreamItem> handed;
  Bytes kept;          // the bytes fed so far that are not real time
  size_t start = 0;    // where those not yet accounted for begin, in `kept`
  for (size_t at = 0; at < length; ++at) {
    const size_t before = handed.size();
    reader.Feed(stream + at, 1, handed);
    FUZZ_CHECK(handed.size() <= before + 1);
    if (stream[at] >= 0xF8) {
      // Played alone and at once, or dropped; never part of another message.
      FUZZ_CHECK(handed.size() == before + (IsPlayedRealTime(stream[at]) ? 1 : 0));
      if (handed.size() > before) {
        const MidiStreamItem& item = handed.back();
        FUZZ_CHECK(item.kind == MidiStreamItem::ShortMessage && item.packed == stream[at] && item.bytes.empty());
        unsigned char out[3];
        const size_t sent = EncodeShortMessage(item.packed, out, true);
        FUZZ_CHECK(sent == (stream[at] >= 0xFE ? 0 : 1));
        FUZZ_CHECK(EncodeShortMessage(item.packed, out, false) == 0);
      }
      continue;
    }
    kept.push_back(stream[at]);
    if (handed.size() == before) continue;
    const MidiStreamItem& item = handed.back();
    const uint8_t* unit = nullptr;
    size_t read = 0;
    if (item.kind == MidiStreamItem::ShortMessage) {
      // Exactly its own bytes, as they came, status first.
      const unsigned char status = static_cast<unsigned char>(item.packed & 0xFF);
      read = MessageLength(status);
      FUZZ_CHECK(read > 0 && kept.size() >= start + read);
      unit = kept.data() + kept.size() - read;
      FUZZ_CHECK(unit[0] >= 0x80 && unit[0] < 0xF8 && item.bytes.empty());
      uint32_t packed = 0;
      for (size_t k = 0; k < read; ++k) packed |= static_cast<uint32_t>(unit[k]) << (8 * k);
      FUZZ_CHECK(item.packed == packed);
      unsigned char out[3];
      FUZZ_CHECK(EncodeShortMessage(item.packed, out, true) == read);
      for (size_t k = 0; k < read; ++k) FUZZ_CHECK(out[k] == unit[k]);
      // Without clock and transport carried, only channel messages go out.
      FUZZ_CHECK(EncodeShortMessage(item.packed, out, false) == (status < 0xF0 ? read : 0));
    } else {
      // 0xF0, then the bytes read, through the first byte with its top bit set, and no more.
      FUZZ_CHECK(item.kind == MidiStreamItem::SysexMessage && sysexEnabled);
      read = item.bytes.size();
      FUZZ_CHECK(read >= 2 && read <= maxSysex && kept.size() >= start + read);
      unit = kept.data() + kept.size() - read;
      FUZZ_CHECK(unit[0] >= 0xF0 && MessageLength(unit[0]) == 0 && item.bytes[0] == 0xF0 && item.packed == 0);
      for (size_t k = 1; k < read; ++k) FUZZ_CHECK(item.bytes[k] == unit[k]);
      for (size_t k = 1; k + 1 < read; ++k) FUZZ_CHECK(item.bytes[k] < 0x80);
      FUZZ_CHECK(item.bytes.back() >= 0x80);
    }
    start = kept.size();
  }
  const MidiStreamItem end = reader.Finish();
  FUZZ_CHECK(end.kind == MidiStreamItem::EndOfStream && end.packed == 0);
  if (!end.bytes.empty()) {
    // What was gathered of an unfinished message: the last bytes of the stream that are not real
    // time, every one.
    FUZZ_CHECK(sysexEnabled && end.bytes.size() <= maxSysex && end.bytes[0] == 0xF0);
    FUZZ_CHECK(end.bytes.size() <= kept.size() - start);
    const uint8_t* unit = kept.data() + kept.size() - end.bytes.size();
    FUZZ_CHECK(unit[0] >= 0xF0 && MessageLength(unit[0]) == 0);
    for (size_t k = 1; k < end.bytes.size(); ++k) FUZZ_CHECK(end.bytes[k] == unit[k] && unit[k] < 0x80);
  }
  handed.push_back(end);
  FUZZ_CHECK(handed.size() == expect.size());
  for (size_t k = 0; k < handed.size(); ++k) FUZZ_CHECK(SameItem(handed[k], expect[k]));
  return 0;
}
