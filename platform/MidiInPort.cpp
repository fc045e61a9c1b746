// MidiInPort.cpp
// MIDI input on the system layer: the calls on an open input port and its system-exclusive
// buffers. The delivery thread (MidiDelivery.cpp) calls the program back.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/MidiSystemLayer.h"

// ---------------------------------------------------------------------------------------------
// implementation
// ---------------------------------------------------------------------------------------------
namespace midi_layer {

// Milliseconds since startTime, cut to 32 bits, so the count wraps to 0 after about 49.7 days.
// Deliver calls it with the lock held because InStart may rewrite startTime under that lock.
DWORD InPort::Timestamp() const {
  return static_cast<DWORD>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - startTime).count());
}

// Takes one whole, non-empty message: the first byte is read before any size check. Each Call is
// made after the lock is released, so the program's callback may use InAddBuffer or InStop, which
// take the same non-recursive mutex.
void InPort::Deliver(const std::vector<uint8_t>& message) {
  const uint8_t status = message[0];
  if (status != 0xF0) {
    if (status < 0x80) return;
    DWORD packed = 0;
    // The status goes in the lowest byte: 90 3C 64 becomes 0x643C90. Bytes past the third are
    // ignored.
    for (size_t i = 0; i < message.size() && i < 3; ++i) packed |= DWORD(message[i]) << (8 * i);
    DWORD time;
    {
      std::lock_guard<std::mutex> guard(lock);
      if (!started || stopping) return;
      time = Timestamp();
    }
    Call(MIM_DATA, packed, time);
    return;
  }
  // System-exclusive: fill the queued buffers in order; each buffer goes back when it is full or
  // holds the end of the message. Without a buffer the rest of the message is dropped.
  size_t done = 0;
  // A 10-byte message with buffers of 4, 4 and 8 bytes queued goes out as pieces of 4, 4 and 2,
  // each with its own callback.
  while (done < message.size()) {
    MIDIHDR* header;
    DWORD time;
    bool full;
    {
      // Taken anew for each piece, so a buffer added from the callback can receive the next piece,
      // and a stop or close between pieces ends the message.
      std::lock_guard<std::mutex> guard(lock);
      if (!started || queue.empty() || stopping) {
        // The rest of this message is lost: its start does not stay in a buffer for the next one.
        if (!queue.empty() && !stopping) queue.front()->dwBytesRecorded = 0;
        return;
      }
      header = queue.front();
      const size_t room = header->dwBufferLength - header->dwBytesRecorded;
      const size_t take = std::min(room, message.size() - done);
      std::memcpy(header->lpData + header->dwBytesRecorded, message.data() + done, take);
      header->dwBytesRecorded += static_cast<DWORD>(take);
      done += take;
      full = header->dwBytesRecorded == header->dwBufferLength || done == message.size();
      if (full) {
        // Unqueued and flagged before the callback runs, because InUnprepareHeader and InAddBuffer
        // refuse a header that still has MHDR_INQUEUE.
        queue.pop_front();
        header->dwFlags = (header->dwFlags & ~DWORD(MHDR_INQUEUE)) | MHDR_DONE;
      }
      time = Timestamp();
    }
    if (full) Call(MIM_LONGDATA, reinterpret_cast<DWORD_PTR>(header), time);
  }
}

// Stops the port and hands back every queued buffer empty, with time 0. The queue is swapped into
// a local first, so a buffer that a callback adds again lands in the new queue and is not returned
// a second time by this loop.
void InPort::ReturnBuffers() {
  std::deque<MIDIHDR*> returned;
  {
    std::lock_guard<std::mutex> guard(lock);
    started = false;
    if (stopping) return;
    returned.swap(queue);
    for (MIDIHDR* header : returned) {
      header->dwBytesRecorded = 0;
      header->dwFlags = (header->dwFlags & ~DWORD(MHDR_INQUEUE)) | MHDR_DONE;
    }
  }
  for (MIDIHDR* header : returned) Call(MIM_LONGDATA, reinterpret_cast<DWORD_PTR>(header), 0);
}

MMRESULT SystemLayer::InOpen(HMIDIIN* handle, UINT id, DWORD_PTR callback, DWORD_PTR instance, DWORD flags,
                             const char* portTitle) {
  if (handle == nullptr) return Fail(MMSYSERR_INVALPARAM);
  *handle = nullptr;
  PortIdentity identity;
  if (id == MIDI_OWN_PORT)
    identity = OwnPort();
  else if (!m_catalogue.Input(id, &identity))
    return Fail(MMSYSERR_BADDEVICEID);
  // Only no callback at all or a non-null function is accepted; other callback kinds are refused.
  // The device is checked first, so a bad id wins over bad flags.
  if (flags != CALLBACK_NULL && !(flags == CALLBACK_FUNCTION && callback != 0))
    return Fail(MMSYSERR_INVALFLAG);

  auto port = std::make_shared<InPort>(m_delivery);
  port->callback = flags == CALLBACK_FUNCTION ? reinterpret_cast<MIDIINPROC>(callback) : nullptr;
  port->instance = instance;
  MMRESULT failure = MMSYSERR_NOERROR;
  // The backend keeps a pointer to the feed inside the port, so it must be gone before the port
  // is.
  port->backend = identity.system == MidiSystem::Jack
                      ? JackOpenInput(identity, portTitle, &port->feed, &failure)
                      : RtMidiOpenInput(identity, portTitle, &port->feed, &failure);
  if (!port->backend) return failure;
  // Input waits in the feed (it is not accepted before midiInStart) until the delivery thread runs.
  *handle = m_handles.Add(port);
  m_delivery.Add(port);
  return MMSYSERR_NOERROR;
}

MMRESULT SystemLayer::InPrepareHeader(HMIDIIN handle, MIDIHDR* header, UINT size) {
  auto port = m_handles.Find(handle);
  if (!port) return Fail(MMSYSERR_INVALHANDLE);
  if (CheckHeader(header, size) != MMSYSERR_NOERROR) return Fail(MMSYSERR_INVALPARAM);
  std::lock_guard<std::mutex> guard(port->lock);
  header->dwFlags |= MHDR_PREPARED;
  return MMSYSERR_NOERROR;
}

MMRESULT SystemLayer::InUnprepareHeader(HMIDIIN handle, MIDIHDR* header, UINT size) {
  auto port = m_handles.Find(handle);
  if (!port) return Fail(MMSYSERR_INVALHANDLE);
  if (CheckHeader(header, size) != MMSYSERR_NOERROR) return Fail(MMSYSERR_INVALPARAM);
  std::lock_guard<std::mutex> guard(port->lock);
  // The queue still points at this header, and Deliver would write into memory the program is
  // about to free.
  if (header->dwFlags & MHDR_INQUEUE) return Fail(MIDIERR_STILLPLAYING);
  header->dwFlags &= ~DWORD(MHDR_PREPARED);
  return MMSYSERR_NOERROR;
}

MMRESULT SystemLayer::InAddBuffer(HMIDIIN handle, MIDIHDR* header, UINT size) {
  auto port = m_handles.Find(handle);
  if (!port) return Fail(MMSYSERR_INVALHANDLE);
  if (CheckHeader(header, size) != MMSYSERR_NOERROR) return Fail(MMSYSERR_INVALPARAM);
  std::lock_guard<std::mutex> guard(port->lock);
  if (!(header->dwFlags & MHDR_PREPARED)) return Fail(MIDIERR_UNPREPARED);
  // Keeps a header from standing in the queue twice.
  if (header->dwFlags & MHDR_INQUEUE) return Fail(MIDIERR_STILLPLAYING);
  header->dwBytesRecorded = 0;
  header->dwFlags = (header->dwFlags & ~DWORD(MHDR_DONE)) | MHDR_INQUEUE;
  // Only the pointer is queued: header and data must stay valid until the buffer is returned or
  // the port is closed.
  port->queue.push_back(header);
  return MMSYSERR_NOERROR;
}

MMRESULT SystemLayer::InStart(HMIDIIN handle) {
  auto port = m_handles.Find(handle);
  if (!port) return Fail(MMSYSERR_INVALHANDLE);
  std::lock_guard<std::mutex> guard(port->lock);
  // Starting a running port again keeps its clock; a start after a stop counts from 0.
  if (!port->started) port->startTime = InPort::Clock::now();
  port->started = true;
  port->feed.SetAccepting(true);
  return MMSYSERR_NOERROR;
}

// Queued buffers stay queued for the next start; InReset is what gives them back.
MMRESULT SystemLayer::InStop(HMIDIIN handle) {
  auto port = m_handles.Find(handle);
  if (!port) return Fail(MMSYSERR_INVALHANDLE);
  std::lock_guard<std::mutex> guard(port->lock);
  port->started = false;
  port->feed.SetAccepting(false);
  return MMSYSERR_NOERROR;
}

MMRESULT SystemLayer::InReset(HMIDIIN handle) {
  auto port = m_handles.Find(handle);
  if (!port) return Fail(MMSYSERR_INVALHANDLE);
  port->feed.SetAccepting(false);
  if (m_delivery.OnThread()) {
    port->ReturnBuffers();   // called from a callback: the buffers go back at once
    return MMSYSERR_NOERROR;
  }
  // Another thread is already in InClose, which releases the buffers itself.
  if (port->closing.load()) return Fail(MMSYSERR_INVALHANDLE);
  m_delivery.Reset(*port);
  return MMSYSERR_NOERROR;
}

MMRESULT SystemLayer::InClose(HMIDIIN handle) {
  auto port = m_handles.Find(handle);
  if (!port) return Fail(MMSYSERR_INVALHANDLE);
  if (m_delivery.OnThread()) return Fail(MMSYSERR_ERROR, "a port cannot be closed from a callback");
  // The exchange lets one caller through; a second close, even at the same moment, gets an invalid
  // handle.
  if (port->closing.exchange(true)) return Fail(MMSYSERR_INVALHANDLE);
  port->feed.SetAccepting(false);
  // Once the backend's side is gone, its thread offers nothing more.
  std::unique_ptr<MidiInBackendPort> backend;
  {
    // Moved out under the lock so that InGetState finds either a live backend or null, but
    // destroyed outside it: taking a JACK port out of service can wait up to a second for a cycle.
    std::lock_guard<std::mutex> guard(port->lock);
    backend = std::move(port->backend);
  }
  backend.reset();
  {
    std::lock_guard<std::mutex> guard(port->lock);
    // Set in the same locked step that empties the queue, so a Deliver between two pieces finds
    // stopping and leaves the buffers alone. Unlike a reset, closing sends no MIM_LONGDATA and
    // does not set MHDR_DONE.
    port->stopping = true;
    port->started = false;
    // Buffers still queued are not touched again: they are the caller's from here on.
    for (MIDIHDR* header : port->queue) header->dwFlags &= ~DWORD(MHDR_INQUEUE);
    port->queue.clear();
  }
  m_delivery.Close(*port);
  m_handles.Remove(handle);
  return MMSYSERR_NOERROR;
}

MMRESULT SystemLayer::InGetState(HMIDIIN handle) {
  auto port = m_handles.Find(handle);
  if (!port) return Fail(MMSYSERR_INVALHANDLE);
  std::lock_guard<std::mutex> guard(port->lock);
  // Null once InClose has taken the backend. Holding the lock through State keeps it from being
  // taken during the call.
  if (!port->backend) return Fail(MMSYSERR_INVALHANDLE);
  return port->backend->State();
}

}  // namespace midi_layer
