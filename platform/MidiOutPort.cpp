// MidiOutPort.cpp
// MIDI output on the system layer: the calls on an open output port. The backend queues and plays
// each message.
#include <memory>
#include <mutex>

#include "platform/MidiSystemLayer.h"

// ---------------------------------------------------------------------------------------------
// implementation
// ---------------------------------------------------------------------------------------------
namespace midi_layer {

// Clears the caller's handle before the other checks, so a later failure leaves it null. An
// unknown device id is reported before bad flags. Only CALLBACK_NULL is accepted, and the callback
// and instance arguments are ignored.
MMRESULT SystemLayer::OutOpen(HMIDIOUT* handle, UINT id, DWORD_PTR, DWORD_PTR, DWORD flags,
                              const char* portTitle) {
  if (handle == nullptr) return Fail(MMSYSERR_INVALPARAM);
  *handle = nullptr;
  PortIdentity identity;
  if (id == MIDI_OWN_PORT)
    identity = OwnPort();
  else if (!m_catalogue.Output(id, &identity))
    return Fail(MMSYSERR_BADDEVICEID);
  if (flags != CALLBACK_NULL) return Fail(MMSYSERR_INVALFLAG);
  auto port = std::make_shared<OutPort>();
  MMRESULT failure = MMSYSERR_NOERROR;
  port->backend = identity.system == MidiSystem::Jack ? JackOpenOutput(identity, portTitle, &failure)
                                                     : RtMidiOpenOutput(identity, portTitle, &failure);
  // The port has not been registered yet, so a failed open leaves no handle behind and returns the
  // reason the backend stored.
  if (!port->backend) return failure;
  *handle = m_handles.Add(port);
  return MMSYSERR_NOERROR;
}

MMRESULT SystemLayer::OutShortMsg(HMIDIOUT handle, DWORD message) {
  auto port = m_handles.Find(handle);
  if (!port) return Fail(MMSYSERR_INVALHANDLE);
  // The message is packed low byte first: 0x00643C90 becomes 90 3C 64, status byte first.
  const uint8_t bytes[3] = {uint8_t(message), uint8_t(message >> 8), uint8_t(message >> 16)};
  if (bytes[0] < 0x80) return Fail(MMSYSERR_INVALPARAM, "no status byte");
  std::lock_guard<std::mutex> guard(port->lock);
  // Checked again under the lock, because a close may have run since Find and left the backend
  // null.
  if (port->closing) return Fail(MMSYSERR_INVALHANDLE);
  // Passes the flag itself, not its value, so a close can interrupt a send that is waiting for
  // room.
  return port->backend->Send(bytes, ShortMessageLength(bytes[0]), port->closing);
}

MMRESULT SystemLayer::OutPrepareHeader(HMIDIOUT handle, MIDIHDR* header, UINT size) {
  auto port = m_handles.Find(handle);
  if (!port) return Fail(MMSYSERR_INVALHANDLE);
  if (CheckHeader(header, size) != MMSYSERR_NOERROR) return Fail(MMSYSERR_INVALPARAM);
  header->dwFlags |= MHDR_PREPARED;
  return MMSYSERR_NOERROR;
}

MMRESULT SystemLayer::OutLongMsg(HMIDIOUT handle, MIDIHDR* header, UINT size) {
  auto port = m_handles.Find(handle);
  if (!port) return Fail(MMSYSERR_INVALHANDLE);
  if (CheckHeader(header, size) != MMSYSERR_NOERROR) return Fail(MMSYSERR_INVALPARAM);
  if (!(header->dwFlags & MHDR_PREPARED)) return Fail(MIDIERR_UNPREPARED);
  std::lock_guard<std::mutex> guard(port->lock);
  if (port->closing) return Fail(MMSYSERR_INVALHANDLE);
  header->dwFlags &= ~DWORD(MHDR_DONE);
  // The backend has copied the bytes when the send returns: the buffer is free again at once.
  const MMRESULT result = port->backend->Send(reinterpret_cast<const uint8_t*>(header->lpData),
                                              header->dwBufferLength, port->closing);
  // Set whatever the result, so a failed send also hands the buffer back as done.
  header->dwFlags |= MHDR_DONE;
  return result;
}

MMRESULT SystemLayer::OutUnprepareHeader(HMIDIOUT handle, MIDIHDR* header, UINT size) {
  auto port = m_handles.Find(handle);
  if (!port) return Fail(MMSYSERR_INVALHANDLE);
  if (CheckHeader(header, size) != MMSYSERR_NOERROR) return Fail(MMSYSERR_INVALPARAM);
  if (header->dwFlags & MHDR_INQUEUE) return Fail(MIDIERR_STILLPLAYING);
  // A header that was never prepared passes too, since clearing a clear bit changes nothing.
  header->dwFlags &= ~DWORD(MHDR_PREPARED);
  return MMSYSERR_NOERROR;
}

MMRESULT SystemLayer::OutClose(HMIDIOUT handle) {
  auto port = m_handles.Find(handle);
  if (!port) return Fail(MMSYSERR_INVALHANDLE);
  // The exchange lets one of two racing closes through and refuses the other. It comes before the
  // lock, so a send waiting for room gives up instead of delaying the close.
  if (port->closing.exchange(true)) return Fail(MMSYSERR_INVALHANDLE);
  std::lock_guard<std::mutex> guard(port->lock);   // waits for a send in progress
  // Threads that already found the port keep it alive through their shared_ptr. The local one is
  // declared before the guard, so the mutex outlives its unlocking.
  m_handles.Remove(handle);
  // What was queued leaves before the port goes.
  port->backend->Drain();
  port->backend.reset();
  return MMSYSERR_NOERROR;
}

MMRESULT SystemLayer::OutGetState(HMIDIOUT handle) {
  auto port = m_handles.Find(handle);
  if (!port) return Fail(MMSYSERR_INVALHANDLE);
  std::lock_guard<std::mutex> guard(port->lock);
  // Tests the backend, not `closing`, so a query that takes the lock ahead of a close still gets a
  // state.
  if (!port->backend) return Fail(MMSYSERR_INVALHANDLE);
  return port->backend->State();
}

}  // namespace midi_layer
