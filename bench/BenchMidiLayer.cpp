// BenchMidiLayer.cpp
// The stand-in MIDI services of the engine benchmark: every function of platform/MidiServices.h,
// over ports that exist only in this process.
#include "BenchMidiLayer.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>

#include "BenchTable.h"
#include "platform/MidiServices.h"

// ---------------------------------------------------------------------------------------------
// declarations
// ---------------------------------------------------------------------------------------------

// An input port. `deliver` is held while a callback runs, so that a close waits for it; `lock`
// guards the buffer queue and the flags, and is never held across a callback.
struct MidiInPort {
  int id = 0;
  MIDIINPROC callback = nullptr;
  DWORD_PTR instance = 0;
  std::recursive_mutex deliver;
  std::mutex lock;
  std::deque<MIDIHDR*> queue;
  bool started = false;
  bool closed = false;
};

struct MidiOutPort {
  benchmidi::OutputHook* hook = nullptr;
};

namespace benchmidi {
class InputPort : public MidiInPort {};
}  // namespace benchmidi

namespace {

struct Registry {
  std::mutex lock;
  std::condition_variable changed;
  std::shared_ptr<benchmidi::InputPort> inputs[benchmidi::kPorts];
  benchmidi::OutputHook* hooks[benchmidi::kPorts] = {};
};

Registry& Ports() {
  static Registry registry;
  return registry;
}

bool ValidId(UINT_PTR id) { return id < static_cast<UINT_PTR>(benchmidi::kPorts); }

void CopyText(const char* text, char* into, UINT size) {
  if (into == nullptr || size == 0) return;
  std::snprintf(into, size, "%s", text);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// implementation
// ---------------------------------------------------------------------------------------------
namespace benchmidi {

void SetOutputHook(int id, OutputHook* hook) {
  if (!ValidId(static_cast<UINT_PTR>(id))) return;
  std::lock_guard<std::mutex> guard(Ports().lock);
  Ports().hooks[id] = hook;
}

std::shared_ptr<InputPort> WaitInputStarted(int id, std::chrono::milliseconds limit) {
  if (!ValidId(static_cast<UINT_PTR>(id))) return nullptr;
  Registry& r = Ports();
  std::unique_lock<std::mutex> guard(r.lock);
  std::shared_ptr<InputPort> port;
  r.changed.wait_for(guard, limit, [&] {
    port = r.inputs[id];
    if (!port) return false;
    std::lock_guard<std::mutex> state(port->lock);
    return port->started;
  });
  if (!port) return nullptr;
  std::lock_guard<std::mutex> state(port->lock);
  return port->started ? port : nullptr;
}

bool DeliverShort(InputPort& port, uint32_t packed, int64_t* handedOverNs) {
  std::lock_guard<std::recursive_mutex> busy(port.deliver);
  {
    std::lock_guard<std::mutex> state(port.lock);
    if (!port.started || port.closed) return false;
  }
  if (handedOverNs) *handedOverNs = bench::NowNs();
  port.callback(&port, MIM_DATA, port.instance, packed, 0);
  return true;
}

bool DeliverSysex(InputPort& port, const unsigned char* data, size_t size, int64_t* handedOverNs) {
  std::lock_guard<std::recursive_mutex> busy(port.deliver);
  size_t done = 0;
  bool first = true;
  while (done < size) {
    MIDIHDR* header;
    bool full;
    {
      std::lock_guard<std::mutex> state(port.lock);
      if (!port.started || port.closed || port.queue.empty()) return false;
      header = port.queue.front();
      const size_t take = std::min<size_t>(header->dwBufferLength - header->dwBytesRecorded, size - done);
      std::memcpy(header->lpData + header->dwBytesRecorded, data + done, take);
      header->dwBytesRecorded += static_cast<DWORD>(take);
      done += take;
      full = header->dwBytesRecorded == header->dwBufferLength || done == size;
      if (full) {
        port.queue.pop_front();
        header->dwFlags = (header->dwFlags & ~DWORD(MHDR_INQUEUE)) | MHDR_DONE;
      }
    }
    if (full) {
      if (first && handedOverNs) *handedOverNs = bench::NowNs();
      first = false;
      port.callback(&port, MIM_LONGDATA, port.instance,
                    reinterpret_cast<DWORD_PTR>(header), 0);
    }
  }
  return true;
}

}  // namespace benchmidi

// --- the services -------------------------------------------------------------------------------

UINT midiOutGetNumDevs() { return benchmidi::kPorts; }
UINT midiInGetNumDevs() { return benchmidi::kPorts; }

MMRESULT midiOutGetDevCapsA(UINT_PTR id, MIDIOUTCAPSA* caps, UINT size) {
  if (!ValidId(id)) return MMSYSERR_BADDEVICEID;
  if (caps == nullptr || size < sizeof *caps) return MMSYSERR_INVALPARAM;
  std::snprintf(caps->szPname, sizeof caps->szPname, "bench out %u", static_cast<unsigned>(id));
  return MMSYSERR_NOERROR;
}

MMRESULT midiInGetDevCapsA(UINT_PTR id, MIDIINCAPSA* caps, UINT size) {
  if (!ValidId(id)) return MMSYSERR_BADDEVICEID;
  if (caps == nullptr || size < sizeof *caps) return MMSYSERR_INVALPARAM;
  std::snprintf(caps->szPname, sizeof caps->szPname, "bench in %u", static_cast<unsigned>(id));
  return MMSYSERR_NOERROR;
}

MMRESULT midiInOpen(HMIDIIN* handle, UINT id, DWORD_PTR callback, DWORD_PTR instance, DWORD flags,
                    const char*) {
  if (!ValidId(id)) return MMSYSERR_BADDEVICEID;
  if (handle == nullptr || flags != CALLBACK_FUNCTION || callback == 0) return MMSYSERR_INVALPARAM;
  auto port = std::make_shared<benchmidi::InputPort>();
  port->id = static_cast<int>(id);
  port->callback = reinterpret_cast<MIDIINPROC>(callback);
  port->instance = instance;
  Registry& r = Ports();
  std::lock_guard<std::mutex> guard(r.lock);
  if (r.inputs[id]) return MMSYSERR_ALLOCATED;
  r.inputs[id] = port;
  *handle = port.get();
  r.changed.notify_all();
  return MMSYSERR_NOERROR;
}

MMRESULT midiInPrepareHeader(HMIDIIN handle, MIDIHDR* header, UINT size) {
  if (handle == nullptr || header == nullptr || size < sizeof *header) return MMSYSERR_INVALPARAM;
  header->dwFlags |= MHDR_PREPARED;
  return MMSYSERR_NOERROR;
}

MMRESULT midiInUnprepareHeader(HMIDIIN handle, MIDIHDR* header, UINT size) {
  if (handle == nullptr || header == nullptr || size < sizeof *header) return MMSYSERR_INVALPARAM;
  if (header->dwFlags & MHDR_INQUEUE) return MIDIERR_STILLPLAYING;
  header->dwFlags &= ~DWORD(MHDR_PREPARED);
  return MMSYSERR_NOERROR;
}

MMRESULT midiInAddBuffer(HMIDIIN handle, MIDIHDR* header, UINT size) {
  if (handle == nullptr || header == nullptr || size < sizeof *header) return MMSYSERR_INVALPARAM;
  if (!(header->dwFlags & MHDR_PREPARED)) return MIDIERR_UNPREPARED;
  std::lock_guard<std::mutex> state(handle->lock);
  if (handle->closed) return MMSYSERR_INVALHANDLE;
  header->dwBytesRecorded = 0;
  header->dwFlags = (header->dwFlags & ~DWORD(MHDR_DONE)) | MHDR_INQUEUE;
  handle->queue.push_back(header);
  return MMSYSERR_NOERROR;
}

MMRESULT midiInStart(HMIDIIN handle) {
  if (handle == nullptr) return MMSYSERR_INVALHANDLE;
  {
    std::lock_guard<std::mutex> state(handle->lock);
    handle->started = true;
  }
  std::lock_guard<std::mutex> guard(Ports().lock);
  Ports().changed.notify_all();
  return MMSYSERR_NOERROR;
}

MMRESULT midiInStop(HMIDIIN handle) {
  if (handle == nullptr) return MMSYSERR_INVALHANDLE;
  std::lock_guard<std::mutex> state(handle->lock);
  handle->started = false;
  return MMSYSERR_NOERROR;
}

MMRESULT midiInReset(HMIDIIN handle) {
  if (handle == nullptr) return MMSYSERR_INVALHANDLE;
  // Waits for a delivery in progress, then hands every queued buffer back empty.
  std::lock_guard<std::recursive_mutex> busy(handle->deliver);
  std::deque<MIDIHDR*> returned;
  {
    std::lock_guard<std::mutex> state(handle->lock);
    handle->started = false;
    returned.swap(handle->queue);
    for (MIDIHDR* header : returned) {
      header->dwBytesRecorded = 0;
      header->dwFlags = (header->dwFlags & ~DWORD(MHDR_INQUEUE)) | MHDR_DONE;
    }
  }
  for (MIDIHDR* header : returned)
    handle->callback(handle, MIM_LONGDATA, handle->instance, reinterpret_cast<DWORD_PTR>(header), 0);
  return MMSYSERR_NOERROR;
}

MMRESULT midiInClose(HMIDIIN handle) {
  if (handle == nullptr) return MMSYSERR_INVALHANDLE;
  {
    // After this no callback runs: a delivery in progress has ended, later ones see `closed`.
    std::lock_guard<std::recursive_mutex> busy(handle->deliver);
    std::lock_guard<std::mutex> state(handle->lock);
    handle->started = false;
    handle->closed = true;
    handle->queue.clear();
  }
  Registry& r = Ports();
  std::lock_guard<std::mutex> guard(r.lock);
  if (r.inputs[handle->id].get() == handle) r.inputs[handle->id].reset();
  return MMSYSERR_NOERROR;
}

MMRESULT midiInGetErrorTextA(MMRESULT error, char* text, UINT size) {
  CopyText(error == MMSYSERR_NOERROR ? "" : "bench MIDI layer error", text, size);
  return MMSYSERR_NOERROR;
}

MMRESULT midiOutOpen(HMIDIOUT* handle, UINT id, DWORD_PTR, DWORD_PTR, DWORD, const char*) {
  if (!ValidId(id)) return MMSYSERR_BADDEVICEID;
  if (handle == nullptr) return MMSYSERR_INVALPARAM;
  auto* port = new MidiOutPort;
  std::lock_guard<std::mutex> guard(Ports().lock);
  port->hook = Ports().hooks[id];
  *handle = port;
  return MMSYSERR_NOERROR;
}

MMRESULT midiOutShortMsg(HMIDIOUT handle, DWORD message) {
  if (handle == nullptr) return MMSYSERR_INVALHANDLE;
  if (handle->hook) handle->hook->Short(message);
  return MMSYSERR_NOERROR;
}

MMRESULT midiOutPrepareHeader(HMIDIOUT handle, MIDIHDR* header, UINT size) {
  if (handle == nullptr || header == nullptr || size < sizeof *header) return MMSYSERR_INVALPARAM;
  header->dwFlags |= MHDR_PREPARED;
  return MMSYSERR_NOERROR;
}

MMRESULT midiOutLongMsg(HMIDIOUT handle, MIDIHDR* header, UINT size) {
  if (handle == nullptr || header == nullptr || size < sizeof *header) return MMSYSERR_INVALPARAM;
  if (!(header->dwFlags & MHDR_PREPARED)) return MIDIERR_UNPREPARED;
  if (handle->hook)
    handle->hook->Long(reinterpret_cast<const unsigned char*>(header->lpData), header->dwBufferLength);
  header->dwFlags |= MHDR_DONE;
  return MMSYSERR_NOERROR;
}

MMRESULT midiOutUnprepareHeader(HMIDIOUT handle, MIDIHDR* header, UINT size) {
  if (handle == nullptr || header == nullptr || size < sizeof *header) return MMSYSERR_INVALPARAM;
  header->dwFlags &= ~DWORD(MHDR_PREPARED);
  return MMSYSERR_NOERROR;
}

MMRESULT midiOutClose(HMIDIOUT handle) {
  if (handle == nullptr) return MMSYSERR_INVALHANDLE;
  delete handle;
  return MMSYSERR_NOERROR;
}

MMRESULT midiOutGetErrorTextA(MMRESULT error, char* text, UINT size) {
  CopyText(error == MMSYSERR_NOERROR ? "" : "bench MIDI layer error", text, size);
  return MMSYSERR_NOERROR;
}

void midiTestOnlyRereadCatalogue() {}
