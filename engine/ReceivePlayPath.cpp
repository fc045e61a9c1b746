// ReceivePlayPath.cpp
// The receiving end's way from the connection's bytes to its MIDI output.
#include "engine/ReceivePlayPath.h"

#include <chrono>

#include "engine/CableTexts.h"
#include "engine/SysexLine.h"

// ---------------------------------------------------------------------------------------------
// implementation
// ---------------------------------------------------------------------------------------------

ReceivePlayPath::ReceivePlayPath(Host& host, bool sysex)
    : m_host(host), m_sysex(sysex), m_reader(std::make_unique<MidiStreamReader>(sysex)) {}

void ReceivePlayPath::NewStream() {
  m_reader = std::make_unique<MidiStreamReader>(m_sysex);
  m_clock.Reset();
}

void ReceivePlayPath::Finish() {
  const MidiStreamItem end = m_reader->Finish();
  if (!end.bytes.empty()) WriteSysexLine(end.bytes);
}

void ReceivePlayPath::ReleaseHeld() {
  auto play = [this](uint32_t message) {
    if (m_output) PlayShort(message);
  };
  if (!m_held.Empty()) {
    const MidiHeldNotes::Count count = m_held.Release(play);
    if (m_output) m_host.PlayLine(ReleasedLine(count));
  }
  // After the notes, the bend and modulation the cable moved go back to rest.
  m_moved.Restore(play);
}

void ReceivePlayPath::PlayShort(uint32_t packed) {
  const MMRESULT sent = midiOutShortMsg(m_output, packed);
  if (sent == MMSYSERR_NOERROR) {
    m_sendFailureWritten = false;
    return;
  }
  // Once for a run of failures: a port that has gone would otherwise write a line per message.
  if (m_sendFailureWritten) return;
  m_sendFailureWritten = true;
  m_host.PlayLine(MidiOutErrorText(sent));
}

void ReceivePlayPath::Play(MidiStreamItem& item) {
  if (item.kind == MidiStreamItem::ShortMessage) {
    if (!m_output) return;
    PlayShort(item.packed);
    // Tracked whatever the send returned: a note-off too many for a note that never sounded is
    // harmless, a note left sounding is not.
    m_held.Track(item.packed);
    m_moved.Track(item.packed);
    // Real-time and system common messages count with their bytes as well: the reader plays them
    // whether or not this cable's peer was asked to send them. A real-time message is one byte,
    // also active sensing and reset, which no forwarding end of ours sends but another may.
    unsigned char bytes[3];
    const size_t length = EncodeShortMessage(item.packed, bytes, true);
    m_host.Played((item.packed & 0xFF) >= 0xF8 ? 1 : length);
    if ((item.packed & 0xFF) == 0xF8) {
      const uint64_t now = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                     std::chrono::steady_clock::now().time_since_epoch())
                                                     .count());
      m_clock.Add(now);
      m_host.ClockPlayed(m_clock.Read(now), now);
    }
  } else if (item.kind == MidiStreamItem::SysexMessage) {
    WriteSysexLine(item.bytes);
    if (m_output) PlaySysex(item.bytes);
    m_host.Played(item.bytes.size());
  }
}

void ReceivePlayPath::PlaySysex(std::vector<unsigned char>& bytes) {
  m_header = MIDIHDR{};
  m_header.lpData = reinterpret_cast<char*>(bytes.data());
  m_header.dwBufferLength = static_cast<DWORD>(bytes.size());
  m_header.dwFlags = 0;
  if (midiOutPrepareHeader(m_output, &m_header, sizeof m_header) != MMSYSERR_NOERROR) return;
  // A message the MIDI service refuses (JACK: larger than one cycle can carry) would be lost
  // without a word.
  const MMRESULT sent = midiOutLongMsg(m_output, &m_header, sizeof m_header);
  if (sent != MMSYSERR_NOERROR) m_host.PlayLine(MidiOutErrorText(sent));
  // The layer's long send has copied the bytes before it returns, so the buffer is free at once.
  midiOutUnprepareHeader(m_output, &m_header, sizeof m_header);
}

void ReceivePlayPath::WriteSysexLine(const std::vector<unsigned char>& bytes) {
  uint64_t unwritten = 0;
  const bool write = m_sysexLines.Take(SysexLineLimit::Clock::now(), &unwritten);
  if (unwritten > 0) m_host.PlayLine(MoreSysexLine(unwritten));
  if (write) m_host.PlayLine(wxString::FromAscii(SysexLine(bytes).c_str()));
}

bool ReceivePlayPath::WriteMoreSysex(bool stopping) {
  const uint64_t unwritten =
      stopping ? m_sysexLines.Summary() : m_sysexLines.Summary(SysexLineLimit::Clock::now());
  if (unwritten > 0) m_host.PlayLine(MoreSysexLine(unwritten));
  return m_sysexLines.Held();
}
