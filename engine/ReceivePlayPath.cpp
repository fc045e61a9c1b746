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
  if (m_held.Empty()) return;
  const HMIDIOUT output = m_output;
  const MidiHeldNotes::Count count = m_held.Release([output](uint32_t release) {
    if (output) midiOutShortMsg(output, release);
  });
  if (output) m_host.Line(ReleasedLine(count));
}

void ReceivePlayPath::Play(MidiStreamItem& item) {
  if (item.kind == MidiStreamItem::ShortMessage) {
    if (!m_output) return;
    midiOutShortMsg(m_output, item.packed);
    // Tracked whatever the send returned: a note-off too many for a note that never sounded is
    // harmless, a note left sounding is not.
    m_held.Track(item.packed);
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
  if (sent != MMSYSERR_NOERROR) m_host.Line(MidiOutErrorText(sent));
  // The layer's long send has copied the bytes before it returns, so the buffer is free at once.
  midiOutUnprepareHeader(m_output, &m_header, sizeof m_header);
}

void ReceivePlayPath::WriteSysexLine(const std::vector<unsigned char>& bytes) {
  m_host.Line(wxString::FromAscii(SysexLine(bytes).c_str()));
}
