// stream_fuzz.cpp
// Fuzz target: arbitrary bytes through the MIDI stream reader, which must stay within its rules.
//
// Input: one control byte, then the stream. Control bit 0: system-exclusive on. Bits 1-3: 0 for
// the reader's own longest system-exclusive message, otherwise a short limit (1, 3, ... 13) so
// that oversize messages are reached with short inputs. Bits 4-7: 0 to feed the stream in one
// piece, otherwise in pieces of that many bytes. The stream is also fed byte by byte, and both
// must give what a reference decoder works out over the whole buffer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

size_t ChannelMessageLength(unsigned char status);
bool SameItem(const MidiStreamItem& a, const MidiStreamItem& b);

}  // namespace

// ---------------------------------------------------------------------------------------------
// implementation
// ---------------------------------------------------------------------------------------------

namespace {

size_t ChannelMessageLength(unsigned char status) {
  const unsigned char high = status & 0xF0;
  return high == 0xC0 || high == 0xD0 ? 2 : 3;
}

bool SameItem(const MidiStreamItem& a, const MidiStreamItem& b) {
  return a.kind == b.kind && a.packed == b.packed && a.bytes == b.bytes;
}

std::vector<MidiStreamItem> ReferenceDecode(const uint8_t* data, size_t size, bool sysexEnabled,
                                            size_t maxSysex) {
  std::vector<MidiStreamItem> out;
  MidiStreamItem end;
  end.kind = MidiStreamItem::EndOfStream;
  size_t i = 0;
  while (i < size) {
    const unsigned char b = data[i++];
    if (b < 0x80) continue;
    if (b < 0xF0) {
      const size_t n = ChannelMessageLength(b);
      if (i + n - 1 > size) break;
      MidiStreamItem item;
      item.kind = MidiStreamItem::ShortMessage;
      for (size_t k = 0; k < n; ++k) item.packed |= static_cast<uint32_t>(data[i - 1 + k]) << (8 * k);
      out.push_back(item);
      i += n - 1;
      continue;
    }
    if (!sysexEnabled) continue;
    size_t j = i;
    while (j < size && data[j] < 0x80) ++j;
    Bytes message(1, 0xF0);
    message.insert(message.end(), data + i, data + (j < size ? j + 1 : size));
    if (j == size) {   // the stream ends inside the message
      if (message.size() <= maxSysex) end.bytes = message;
      i = size;
      break;
    }
    if (message.size() <= maxSysex) {
      MidiStreamItem item;
      item.kind = MidiStreamItem::SysexMessage;
      item.bytes = message;
      out.push_back(item);
    }
    i = j + 1;
  }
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

  // Byte by byte: each message comes out at its own last byte, exactly its bytes, and no later.
  MidiStreamReader reader(sysexEnabled, maxSysex);
  std::vector<MidiStreamItem> handed;
  size_t start = 0;   // where the bytes not yet accounted for begin
  for (size_t at = 0; at < length; ++at) {
    const size_t before = handed.size();
    reader.Feed(stream + at, 1, handed);
    FUZZ_CHECK(handed.size() <= before + 1);
    if (handed.size() == before) continue;
    const MidiStreamItem& item = handed.back();
    const uint8_t* unit = nullptr;
    size_t read = 0;
    if (item.kind == MidiStreamItem::ShortMessage) {
      // Exactly its own bytes, as they came, status first.
      read = ChannelMessageLength(static_cast<unsigned char>(item.packed & 0xFF));
      FUZZ_CHECK(at + 1 >= start + read);
      unit = stream + at + 1 - read;
      FUZZ_CHECK(unit[0] >= 0x80 && unit[0] < 0xF0 && item.bytes.empty());
      uint32_t packed = 0;
      for (size_t k = 0; k < read; ++k) packed |= static_cast<uint32_t>(unit[k]) << (8 * k);
      FUZZ_CHECK(item.packed == packed);
      unsigned char out[3];
      FUZZ_CHECK(EncodeShortMessage(item.packed, out) == read);
      for (size_t k = 0; k < read; ++k) FUZZ_CHECK(out[k] == unit[k]);
    } else {
      // 0xF0, then the bytes read, through the first byte with its top bit set, and no more.
      FUZZ_CHECK(item.kind == MidiStreamItem::SysexMessage && sysexEnabled);
      read = item.bytes.size();
      FUZZ_CHECK(read >= 2 && read <= maxSysex && at + 1 >= start + read);
      unit = stream + at + 1 - read;
      FUZZ_CHECK(unit[0] >= 0xF0 && item.bytes[0] == 0xF0 && item.packed == 0);
      for (size_t k = 1; k < read; ++k) FUZZ_CHECK(item.bytes[k] == unit[k]);
      for (size_t k = 1; k + 1 < read; ++k) FUZZ_CHECK(item.bytes[k] < 0x80);
      FUZZ_CHECK(item.bytes.back() >= 0x80);
    }
    start = at + 1;
  }
  const MidiStreamItem end = reader.Finish();
  FUZZ_CHECK(end.kind == MidiStreamItem::EndOfStream && end.packed == 0);
  if (!end.bytes.empty()) {
    // What was gathered of an unfinished message: the last bytes of the stream, every one.
    FUZZ_CHECK(sysexEnabled && end.bytes.size() <= maxSysex && end.bytes[0] == 0xF0);
    FUZZ_CHECK(end.bytes.size() <= length - start);
    const uint8_t* unit = stream + length - end.bytes.size();
    FUZZ_CHECK(unit[0] >= 0xF0);
    for (size_t k = 1; k < end.bytes.size(); ++k) FUZZ_CHECK(end.bytes[k] == unit[k] && unit[k] < 0x80);
  }
  handed.push_back(end);
  FUZZ_CHECK(handed.size() == expect.size());
  for (size_t k = 0; k < handed.size(); ++k) FUZZ_CHECK(SameItem(handed[k], expect[k]));
  return 0;
}
