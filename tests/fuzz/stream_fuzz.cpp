// stream_fuzz.cpp
// Fuzz target: arbitrary bytes through the MIDI stream reader, which must stay within its rules.
//
// Input: one control byte, then the stream. Control bit 0: system-exclusive on. Bits 1-3: 0 for
// the reader's own longest system-exclusive message, otherwise a short limit (1, 3, ... 13) so
// that oversize messages are reached with short inputs. Bits 4-7: 0 for no read errors, otherwise
// every (n+1)-th read call fails once, the byte due staying for the next read.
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

class FuzzSource : public MidiByteSource {
public:
  FuzzSource(const uint8_t* data, size_t size, size_t failPeriod);
  int ReadByte(unsigned char& byte) override;

  const uint8_t* m_data;
  size_t m_size;
  size_t m_failPeriod;
  size_t m_pos = 0;
  size_t m_reads = 0;
  size_t m_failures = 0;
  bool m_ended = false;
  size_t m_readsAfterEnd = 0;
};

// The messages of an error-free stream, worked out over the whole buffer at once.
std::vector<MidiStreamItem> ReferenceDecode(const uint8_t* data, size_t size, bool sysexEnabled,
                                            size_t maxSysex);

size_t ChannelMessageLength(unsigned char status);
bool SameItem(const MidiStreamItem& a, const MidiStreamItem& b);

}  // namespace

// ---------------------------------------------------------------------------------------------
// implementation
// ---------------------------------------------------------------------------------------------

namespace {

FuzzSource::FuzzSource(const uint8_t* data, size_t size, size_t failPeriod)
    : m_data(data), m_size(size), m_failPeriod(failPeriod) {}

int FuzzSource::ReadByte(unsigned char& byte) {
  if (m_ended) {
    ++m_readsAfterEnd;
    return 0;
  }
  const size_t call = m_reads++;
  if (m_failPeriod && call % m_failPeriod == m_failPeriod - 1) {
    ++m_failures;
    return -1;
  }
  if (m_pos == m_size) {
    m_ended = true;
    return 0;
  }
  byte = m_data[m_pos++];
  return 1;
}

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
  const size_t failPeriod = data[0] >> 4 ? (data[0] >> 4) + 1 : 0;
  const uint8_t* stream = data + 1;
  const size_t length = size - 1;

  FuzzSource source(stream, length, failPeriod);
  MidiStreamReader reader(sysexEnabled, maxSysex);
  std::vector<MidiStreamItem> handed;
  // Every unit reads at least one byte, and at most every other read fails.
  for (size_t units = 0;; ++units) {
    FUZZ_CHECK(units <= 2 * length + 2);
    const size_t before = source.m_pos, readsBefore = source.m_reads;
    const size_t failuresBefore = source.m_failures;
    const MidiStreamItem item = reader.ReadUnit(source);
    const unsigned char* unit = stream + before;
    const size_t read = source.m_pos - before;
    FUZZ_CHECK(source.m_reads > readsBefore);
    FUZZ_CHECK(source.m_readsAfterEnd == 0);

    switch (item.kind) {
      case MidiStreamItem::ShortMessage: {
        // Exactly its own bytes, as they came, status first.
        FUZZ_CHECK(read >= 2 && unit[0] >= 0x80 && unit[0] < 0xF0);
        FUZZ_CHECK(read == ChannelMessageLength(unit[0]));
        uint32_t packed = 0;
        for (size_t k = 0; k < read; ++k) packed |= static_cast<uint32_t>(unit[k]) << (8 * k);
        FUZZ_CHECK(item.packed == packed && item.bytes.empty());
        unsigned char out[3];
        FUZZ_CHECK(EncodeShortMessage(item.packed, out) == read);
        for (size_t k = 0; k < read; ++k) FUZZ_CHECK(out[k] == unit[k]);
        break;
      }
      case MidiStreamItem::SysexMessage: {
        // 0xF0, then the bytes read, through the first byte with its top bit set, and no more.
        FUZZ_CHECK(sysexEnabled);
        FUZZ_CHECK(item.bytes.size() >= 2 && item.bytes.size() <= maxSysex);
        FUZZ_CHECK(read == item.bytes.size() && unit[0] >= 0xF0 && item.bytes[0] == 0xF0);
        for (size_t k = 1; k < read; ++k) FUZZ_CHECK(item.bytes[k] == unit[k]);
        for (size_t k = 1; k + 1 < read; ++k) FUZZ_CHECK(item.bytes[k] < 0x80);
        FUZZ_CHECK(item.bytes.back() >= 0x80);
        FUZZ_CHECK(item.packed == 0);
        break;
      }
      case MidiStreamItem::EndOfStream:
        FUZZ_CHECK(source.m_ended && source.m_pos == length);
        if (!item.bytes.empty()) {
          // What was gathered of an unfinished message: every byte of it was read.
          FUZZ_CHECK(sysexEnabled && item.bytes.size() <= maxSysex && item.bytes[0] == 0xF0);
          FUZZ_CHECK(read == item.bytes.size() && unit[0] >= 0xF0);
          for (size_t k = 1; k < read; ++k) FUZZ_CHECK(item.bytes[k] == unit[k] && unit[k] < 0x80);
        }
        break;
      case MidiStreamItem::ReadError:
        // Only a failed first read of the unit.
        FUZZ_CHECK(read == 0 && source.m_reads == readsBefore + 1);
        FUZZ_CHECK(source.m_failures == failuresBefore + 1 && item.bytes.empty());
        break;
      case MidiStreamItem::Nothing:
        FUZZ_CHECK(item.bytes.empty() && item.packed == 0);
        // Without system-exclusive and read errors, a unit with no message is one dropped byte.
        if (!sysexEnabled && source.m_failures == failuresBefore) {
          FUZZ_CHECK(read == 1 && (unit[0] < 0x80 || unit[0] >= 0xF0));
        }
        break;
    }
    if (item.kind != MidiStreamItem::Nothing && item.kind != MidiStreamItem::ReadError) {
      handed.push_back(item);
    }
    if (item.kind == MidiStreamItem::EndOfStream) break;
  }

  if (!failPeriod) {
    const std::vector<MidiStreamItem> expect = ReferenceDecode(stream, length, sysexEnabled, maxSysex);
    FUZZ_CHECK(handed.size() == expect.size());
    for (size_t k = 0; k < handed.size(); ++k) FUZZ_CHECK(SameItem(handed[k], expect[k]));
  }
  return 0;
}
