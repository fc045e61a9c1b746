// MidiOutPort.cpp
// MIDI output: the calls on an open output port. The backend queues and plays each message.
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/MidiBackend.h"

using midi_layer::Fail;

// ---------------------------------------------------------------------------------------------
// declarations
// ---------------------------------------------------------------------------------------------

// An open output port. `lock` holds a send in progress, so that a close from another thread waits
// for it (a send waiting for room gives up once `closing` is set).
struct MidiOutPort {
  std::mutex lock;
  std::atomic<bool> closing{false};
  std::unique_ptr<midi_layer::MidiOutBackendPort> backend;
};

namespace {

// Open ports by handle; a handle is never given out twice, so a stale one is refused.
class OutRegistry {
public:
  HMIDIOUT Add(std::shared_ptr<MidiOutPort> port) {
    std::lock_guard<std::mutex> guard(m_lock);
    const uintptr_t key = ++m_next;
    m_ports[key] = std::move(port);
    return reinterpret_cast<HMIDIOUT>(key);
  }
  std::shared_ptr<MidiOutPort> Find(HMIDIOUT handle) {
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_ports.find(reinterpret_cast<uintptr_t>(handle));
    return it == m_ports.end() ? nullptr : it->second;
  }
  void Remove(HMIDIOUT handle) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_ports.erase(reinterpret_cast<uintptr_t>(handle));
  }

private:
  std::mutex m_lock;
  uintptr_t m_next = 0;
  std::unordered_map<uintptr_t, std::shared_ptr<MidiOutPort>> m_ports;
};
OutRegistry g_outPorts;

}  // namespace

// ---------------------------------------------------------------------------------------------
// implementation
// ---------------------------------------------------------------------------------------------
MMRESULT midiOutOpen(HMIDIOUT* handle, UINT id, DWORD_PTR, DWORD_PTR, DWORD flags, const char* portTitle) {
  if (handle == nullptr) return Fail(MMSYSERR_INVALPARAM);
  *handle = nullptr;
  midi_layer::PortIdentity identity;
  if (id == MIDI_OWN_PORT) {
    // JACK when its server answers, else the ALSA sequencer: where other programs look for ports.
    identity = {midi_layer::JackServerRuns() ? midi_layer::MidiSystem::Jack : midi_layer::MidiSystem::Alsa, "", 0};
  } else if (!midi_layer::CataloguedOutput(id, &identity)) {
    return Fail(MMSYSERR_BADDEVICEID);
  }
  if (flags != CALLBACK_NULL) return Fail(MMSYSERR_INVALFLAG);
  auto port = std::make_shared<MidiOutPort>();
  MMRESULT failure = MMSYSERR_NOERROR;
  port->backend = identity.system == midi_layer::MidiSystem::Jack
                      ? midi_layer::JackOpenOutput(identity, portTitle, &failure)
                      : midi_layer::RtMidiOpenOutput(identity, portTitle, &failure);
  if (!port->backend) return failure;
  *handle = g_outPorts.Add(port);
  return MMSYSERR_NOERROR;
}

MMRESULT midiOutShortMsg(HMIDIOUT handle, DWORD message) {
  auto port = g_outPorts.Find(handle);
  if (!port) return Fail(MMSYSERR_INVALHANDLE);
  const uint8_t bytes[3] = {uint8_t(message), uint8_t(message >> 8), uint8_t(message >> 16)};
  if (bytes[0] < 0x80) return Fail(MMSYSERR_INVALPARAM, "no status byte");
  std::lock_guard<std::mutex> guard(port->lock);
  if (port->closing) return Fail(MMSYSERR_INVALHANDLE);
  return port->backend->Send(bytes, midi_layer::ShortMessageLength(bytes[0]), port->closing);
}

MMRESULT midiOutPrepareHeader(HMIDIOUT handle, MIDIHDR* header, UINT size) {
  auto port = g_outPorts.Find(handle);
  if (!port) return Fail(MMSYSERR_INVALHANDLE);
  if (midi_layer::CheckHeader(header, size) != MMSYSERR_NOERROR) return Fail(MMSYSERR_INVALPARAM);
  header->dwFlags |= MHDR_PREPARED;
  return MMSYSERR_NOERROR;
}

MMRESULT midiOutLongMsg(HMIDIOUT handle, MIDIHDR* header, UINT size) {
  auto port = g_outPorts.Find(handle);
  if (!port) return Fail(MMSYSERR_INVALHANDLE);
  if (midi_layer::CheckHeader(header, size) != MMSYSERR_NOERROR) return Fail(MMSYSERR_INVALPARAM);
  if (!(header->dwFlags & MHDR_PREPARED)) return Fail(MIDIERR_UNPREPARED);
  std::lock_guard<std::mutex> guard(port->lock);
  if (port->closing) return Fail(MMSYSERR_INVALHANDLE);
  header->dwFlags &= ~DWORD(MHDR_DONE);
  // The backend has copied the bytes when the send returns: the buffer is free again at once.
  const MMRESULT result = port->backend->Send(reinterpret_cast<const uint8_t*>(header->lpData),
                                              header->dwBufferLength, port->closing);
  header->dwFlags |= MHDR_DONE;
  return result;
}

MMRESULT midiOutUnprepareHeader(HMIDIOUT handle, MIDIHDR* header, UINT size) {
  auto port = g_outPorts.Find(handle);
  if (!port) return Fail(MMSYSERR_INVALHANDLE);
  if (midi_layer::CheckHeader(header, size) != MMSYSERR_NOERROR) return Fail(MMSYSERR_INVALPARAM);
  if (header->dwFlags & MHDR_INQUEUE) return Fail(MIDIERR_STILLPLAYING);
  header->dwFlags &= ~DWORD(MHDR_PREPARED);
  return MMSYSERR_NOERROR;
}

MMRESULT midiOutClose(HMIDIOUT handle) {
  auto port = g_outPorts.Find(handle);
  if (!port) return Fail(MMSYSERR_INVALHANDLE);
  if (port->closing.exchange(true)) return Fail(MMSYSERR_INVALHANDLE);
  std::lock_guard<std::mutex> guard(port->lock);   // waits for a send in progress
  g_outPorts.Remove(handle);
  // What was queued leaves before the port goes.
  port->backend->Drain();
  port->backend.reset();
  return MMSYSERR_NOERROR;
}

MMRESULT midiOutGetState(HMIDIOUT handle) {
  auto port = g_outPorts.Find(handle);
  if (!port) return Fail(MMSYSERR_INVALHANDLE);
  std::lock_guard<std::mutex> guard(port->lock);
  if (!port->backend) return Fail(MMSYSERR_INVALHANDLE);
  return port->backend->State();
}
