// BenchMidiLayer.cpp
// The stand-in MIDI layer of the engine benchmark: every call of platform/MidiServices.h, over
// ports that exist only in this process.
#include "BenchMidiLayer.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>

#include "BenchTable.h"
#include "platform/MidiLayer.h"
#include "platform/MidiServices.h"

// ---------------------------------------------------------------------------------------------
// declarations
// ---------------------------------------------------------------------------------------------

namespace benchmidi {

// An input port. `deliver` is held while a callback runs, so that a close waits for it; `lock`
// guards the buffer queue and the flags, and is never held across a callback. Its address is its
// handle.
class InputPort {
public:
  // Index of this port's slot in the registry, kept so that InClose can find the slot to free.
  int id = 0;
  MIDIINPROC callback = nullptr;
  DWORD_PTR instance = 0;
  // Recursive because a callback may call InReset or InClose on its own port: the same thread then
  // takes this mutex a second time.
  std::recursive_mutex deliver;
  std::mutex lock;
  // Buffers waiting to be filled, oldest first. The headers belong to the caller of InAddBuffer
  // and must stay alive until a callback hands them back.
  std::deque<MIDIHDR*> queue;
  bool started = false;
  bool closed = false;
};

// An output port; its address is its handle.
struct OutputPort {
  // Copied from the registry when the port opens; null means that messages sent to this port are
  // dropped.
  OutputHook* hook = nullptr;
};

}  // namespace benchmidi

namespace {

// Where the benchmark's side and the layer's side meet. When both locks are needed, `lock` here
// comes first and a port's own `lock` second, as in WaitInputStarted.
struct Registry {
  std::mutex lock;
  std::condition_variable changed;
  // Shared, so that a port the benchmark still delivers to outlives its InClose, which only drops
  // the registry's reference.
  std::shared_ptr<benchmidi::InputPort> inputs[benchmidi::kPorts];
  benchmidi::OutputHook* hooks[benchmidi::kPorts] = {};
};

Registry& Ports() {
  static Registry registry;
  return registry;
}

// One comparison covers both ends of the range: a negative int cast to the unsigned type becomes a
// huge value and fails it.
bool ValidId(UINT_PTR id) { return id < static_cast<UINT_PTR>(benchmidi::kPorts); }

benchmidi::InputPort* In(HMIDIIN handle) { return reinterpret_cast<benchmidi::InputPort*>(handle); }
benchmidi::OutputPort* Out(HMIDIOUT handle) { return reinterpret_cast<benchmidi::OutputPort*>(handle); }
HMIDIIN Handle(benchmidi::InputPort* port) { return reinterpret_cast<HMIDIIN>(port); }

// Every call over the ports of Ports(): what the benchmark chooses as its MIDI layer.
class BenchLayer : public MidiLayer {
public:
  UINT OutGetNumDevs() override { return benchmidi::kPorts; }
  UINT InGetNumDevs() override { return benchmidi::kPorts; }
  MMRESULT OutGetDevCaps(UINT_PTR id, MIDIOUTCAPSA* caps, UINT size) override;
  MMRESULT InGetDevCaps(UINT_PTR id, MIDIINCAPSA* caps, UINT size) override;
  MMRESULT InOpen(HMIDIIN* handle, UINT id, DWORD_PTR callback, DWORD_PTR instance, DWORD flags,
                  const char* portTitle) override;
  MMRESULT InPrepareHeader(HMIDIIN handle, MIDIHDR* header, UINT size) override;
  MMRESULT InUnprepareHeader(HMIDIIN handle, MIDIHDR* header, UINT size) override;
  MMRESULT InAddBuffer(HMIDIIN handle, MIDIHDR* header, UINT size) override;
  MMRESULT InStart(HMIDIIN handle) override;
  MMRESULT InStop(HMIDIIN handle) override;
  MMRESULT InReset(HMIDIIN handle) override;
  MMRESULT InClose(HMIDIIN handle) override;
  // Tests for null only; a handle says nothing here about whether its port is started or closed.
  MMRESULT InGetState(HMIDIIN handle) override { return handle ? MMSYSERR_NOERROR : MMSYSERR_INVALHANDLE; }
  MMRESULT OutOpen(HMIDIOUT* handle, UINT id, DWORD_PTR callback, DWORD_PTR instance, DWORD flags,
                   const char* portTitle) override;
  MMRESULT OutShortMsg(HMIDIOUT handle, DWORD message) override;
  MMRESULT OutPrepareHeader(HMIDIOUT handle, MIDIHDR* header, UINT size) override;
  MMRESULT OutLongMsg(HMIDIOUT handle, MIDIHDR* header, UINT size) override;
  MMRESULT OutUnprepareHeader(HMIDIOUT handle, MIDIHDR* header, UINT size) override;
  MMRESULT OutClose(HMIDIOUT handle) override;
  MMRESULT OutGetState(HMIDIOUT handle) override { return handle ? MMSYSERR_NOERROR : MMSYSERR_INVALHANDLE; }
  MMRESULT ErrorText(MMRESULT error, char* text, UINT size) override;
};

void CopyText(const char* text, char* into, UINT size) {
  if (into == nullptr || size == 0) return;
  std::snprintf(into, size, "%s", text);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// implementation
// ---------------------------------------------------------------------------------------------
namespace benchmidi {

std::unique_ptr<MidiLayer> MakeLayer() { return std::make_unique<BenchLayer>(); }

// An output port reads its hook once, in OutOpen, so a hook has to be set before the cable opens
// the port. An id out of range is ignored without notice.
void SetOutputHook(int id, OutputHook* hook) {
  if (!ValidId(static_cast<UINT_PTR>(id))) return;
  std::lock_guard<std::mutex> guard(Ports().lock);
  Ports().hooks[id] = hook;
}

// Sleeps until port `id` is both open and started, or until `limit` runs out. InOpen and InStart
// each wake it; after InOpen alone the test still fails and the wait goes on.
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
  // After a timeout `port` may be null, or open but not started. The flag is read again because
  // InStop changes it under the port's lock alone, so it can change after the wait's last test.
  if (!port) return nullptr;
  std::lock_guard<std::mutex> state(port->lock);
  return port->started ? port : nullptr;
}

// Runs the input callback on the calling thread and returns once it has finished. False means that
// the port was not started or is closed, and no callback ran.
bool DeliverShort(InputPort& port, uint32_t packed, int64_t* handedOverNs) {
  std::lock_guard<std::recursive_mutex> busy(port.deliver);
  {
    // This scope ends before the callback, which may call InAddBuffer or InStop; both take this
    // non-recursive lock.
    std::lock_guard<std::mutex> state(port.lock);
    if (!port.started || port.closed) return false;
  }
  // Stamped after both locks were taken, so time spent waiting for them is not counted as the
  // callback's latency.
  if (handedOverNs) *handedOverNs = bench::NowNs();
  port.callback(Handle(&port), MIM_DATA, port.instance, packed, 0);
  return true;
}

// Spreads one message over the queued buffers, with one callback for each buffer used: 2500 bytes
// into buffers of 1024 arrive as 1024, 1024 and 452. It does not wait for a buffer, so an empty
// queue returns false at once, even when earlier parts have already been delivered. A size of 0
// returns true without a callback.
bool DeliverSysex(InputPort& port, const unsigned char* data, size_t size, int64_t* handedOverNs) {
  std::lock_guard<std::recursive_mutex> busy(port.deliver);
  size_t done = 0;
  bool first = true;
  while (done < size) {
    MIDIHDR* header;
    bool full;
    {
      std::lock_guard<std::mutex> state(port.lock);
      // Tested again for each buffer, since the callback just run may have stopped the port or may
      // not have queued a buffer again.
      if (!port.started || port.closed || port.queue.empty()) return false;
      header = port.queue.front();
      const size_t take = std::min<size_t>(header->dwBufferLength - header->dwBytesRecorded, size - done);
      std::memcpy(header->lpData + header->dwBytesRecorded, data + done, take);
      header->dwBytesRecorded += static_cast<DWORD>(take);
      done += take;
      full = header->dwBytesRecorded == header->dwBufferLength || done == size;
      if (full) {
        // The header leaves the queue and loses MHDR_INQUEUE before the callback sees it, so the
        // callback can queue it again or unprepare it.
        port.queue.pop_front();
        header->dwFlags = (header->dwFlags & ~DWORD(MHDR_INQUEUE)) | MHDR_DONE;
      }
    }
    if (full) {
      // Only the first buffer's hand-over is stamped, so a latency taken from it covers the whole
      // message.
      if (first && handedOverNs) *handedOverNs = bench::NowNs();
      first = false;
      port.callback(Handle(&port), MIM_LONGDATA, port.instance,
                    reinterpret_cast<DWORD_PTR>(header), 0);
    }
  }
  return true;
}

}  // namespace benchmidi

namespace {

MMRESULT BenchLayer::OutGetDevCaps(UINT_PTR id, MIDIOUTCAPSA* caps, UINT size) {
  if (!ValidId(id)) return MMSYSERR_BADDEVICEID;
  if (caps == nullptr || size < sizeof *caps) return MMSYSERR_INVALPARAM;
  std::snprintf(caps->szPname, sizeof caps->szPname, "bench out %u", static_cast<unsigned>(id));
  return MMSYSERR_NOERROR;
}

MMRESULT BenchLayer::InGetDevCaps(UINT_PTR id, MIDIINCAPSA* caps, UINT size) {
  if (!ValidId(id)) return MMSYSERR_BADDEVICEID;
  if (caps == nullptr || size < sizeof *caps) return MMSYSERR_INVALPARAM;
  std::snprintf(caps->szPname, sizeof caps->szPname, "bench in %u", static_cast<unsigned>(id));
  return MMSYSERR_NOERROR;
}

// Opens a port that is not yet started, and accepts only a function as callback. An input has one
// user at a time: a second open of the same id gets MMSYSERR_ALLOCATED until InClose frees the
// slot.
MMRESULT BenchLayer::InOpen(HMIDIIN* handle, UINT id, DWORD_PTR callback, DWORD_PTR instance, DWORD flags,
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
  *handle = Handle(port.get());
  r.changed.notify_all();
  return MMSYSERR_NOERROR;
}

// Preparing only sets the flag, which InAddBuffer then insists on.
MMRESULT BenchLayer::InPrepareHeader(HMIDIIN handle, MIDIHDR* header, UINT size) {
  if (handle == nullptr || header == nullptr || size < sizeof *header) return MMSYSERR_INVALPARAM;
  header->dwFlags |= MHDR_PREPARED;
  return MMSYSERR_NOERROR;
}

MMRESULT BenchLayer::InUnprepareHeader(HMIDIIN handle, MIDIHDR* header, UINT size) {
  if (handle == nullptr || header == nullptr || size < sizeof *header) return MMSYSERR_INVALPARAM;
  // A queued header may still be written by DeliverSysex, so it cannot be released until a
  // delivery or InReset has handed it back.
  if (header->dwFlags & MHDR_INQUEUE) return MIDIERR_STILLPLAYING;
  header->dwFlags &= ~DWORD(MHDR_PREPARED);
  return MMSYSERR_NOERROR;
}

// Works before InStart as well as after it, so buffers can be in place when the first message
// comes. Emptying the header here lets a callback pass back the same one for reuse.
MMRESULT BenchLayer::InAddBuffer(HMIDIIN handle, MIDIHDR* header, UINT size) {
  if (handle == nullptr || header == nullptr || size < sizeof *header) return MMSYSERR_INVALPARAM;
  if (!(header->dwFlags & MHDR_PREPARED)) return MIDIERR_UNPREPARED;
  std::lock_guard<std::mutex> state(In(handle)->lock);
  if (In(handle)->closed) return MMSYSERR_INVALHANDLE;
  header->dwBytesRecorded = 0;
  header->dwFlags = (header->dwFlags & ~DWORD(MHDR_DONE)) | MHDR_INQUEUE;
  In(handle)->queue.push_back(header);
  return MMSYSERR_NOERROR;
}

MMRESULT BenchLayer::InStart(HMIDIIN handle) {
  if (handle == nullptr) return MMSYSERR_INVALHANDLE;
  {
    // The port's lock is released before the registry's is taken: WaitInputStarted takes them in
    // the opposite order, and holding both here could deadlock.
    std::lock_guard<std::mutex> state(In(handle)->lock);
    In(handle)->started = true;
  }
  // Taking the registry's lock before notifying closes the gap between a waiter's test and its
  // sleep, where the wake would otherwise be lost.
  std::lock_guard<std::mutex> guard(Ports().lock);
  Ports().changed.notify_all();
  return MMSYSERR_NOERROR;
}

// Does not wait for a callback in progress, and leaves the buffers queued. A system-exclusive
// delivery under way ends before its next buffer.
MMRESULT BenchLayer::InStop(HMIDIIN handle) {
  if (handle == nullptr) return MMSYSERR_INVALHANDLE;
  std::lock_guard<std::mutex> state(In(handle)->lock);
  In(handle)->started = false;
  return MMSYSERR_NOERROR;
}

MMRESULT BenchLayer::InReset(HMIDIIN handle) {
  if (handle == nullptr) return MMSYSERR_INVALHANDLE;
  // Waits for a delivery in progress, then hands every queued buffer back empty.
  std::lock_guard<std::recursive_mutex> busy(In(handle)->deliver);
  // The queue is moved aside so that the callbacks run without the port's lock. A callback that
  // queues its buffer again adds to the port's new queue, not to this list, so the loop ends.
  std::deque<MIDIHDR*> returned;
  {
    std::lock_guard<std::mutex> state(In(handle)->lock);
    In(handle)->started = false;
    returned.swap(In(handle)->queue);
    for (MIDIHDR* header : returned) {
      // A length of 0 lets the callback tell a returned buffer from one that carries data.
      header->dwBytesRecorded = 0;
      header->dwFlags = (header->dwFlags & ~DWORD(MHDR_INQUEUE)) | MHDR_DONE;
    }
  }
  for (MIDIHDR* header : returned)
    In(handle)->callback(handle, MIM_LONGDATA, In(handle)->instance, reinterpret_cast<DWORD_PTR>(header), 0);
  return MMSYSERR_NOERROR;
}

// Drops queued buffers without a callback and leaves their MHDR_INQUEUE set, so InUnprepareHeader
// would refuse them afterwards. Callers that want them back call InReset first.
MMRESULT BenchLayer::InClose(HMIDIIN handle) {
  if (handle == nullptr) return MMSYSERR_INVALHANDLE;
  {
    // After this no callback runs: a delivery in progress has ended, later ones see `closed`.
    std::lock_guard<std::recursive_mutex> busy(In(handle)->deliver);
    std::lock_guard<std::mutex> state(In(handle)->lock);
    In(handle)->started = false;
    In(handle)->closed = true;
    In(handle)->queue.clear();
  }
  Registry& r = Ports();
  std::lock_guard<std::mutex> guard(r.lock);
  // The slot is cleared only if it still holds this very port. Unless a deliverer shares the port,
  // this destroys it and the handle is dead from here on.
  if (r.inputs[In(handle)->id].get() == In(handle)) r.inputs[In(handle)->id].reset();
  return MMSYSERR_NOERROR;
}

// Unlike an input, an output can be opened several times: each open makes its own port, which the
// caller owns through the handle until OutClose.
MMRESULT BenchLayer::OutOpen(HMIDIOUT* handle, UINT id, DWORD_PTR, DWORD_PTR, DWORD, const char*) {
  if (!ValidId(id)) return MMSYSERR_BADDEVICEID;
  if (handle == nullptr) return MMSYSERR_INVALPARAM;
  auto* port = new benchmidi::OutputPort;
  std::lock_guard<std::mutex> guard(Ports().lock);
  port->hook = Ports().hooks[id];
  *handle = reinterpret_cast<HMIDIOUT>(port);
  return MMSYSERR_NOERROR;
}

// The hook runs on the sender's thread, so its time is part of the send.
MMRESULT BenchLayer::OutShortMsg(HMIDIOUT handle, DWORD message) {
  if (handle == nullptr) return MMSYSERR_INVALHANDLE;
  if (Out(handle)->hook) Out(handle)->hook->Short(message);
  return MMSYSERR_NOERROR;
}

MMRESULT BenchLayer::OutPrepareHeader(HMIDIOUT handle, MIDIHDR* header, UINT size) {
  if (handle == nullptr || header == nullptr || size < sizeof *header) return MMSYSERR_INVALPARAM;
  header->dwFlags |= MHDR_PREPARED;
  return MMSYSERR_NOERROR;
}

// Sends dwBufferLength bytes; dwBytesRecorded plays no part on output. The hook has returned
// before MHDR_DONE is set, so the caller may unprepare the header straight away.
MMRESULT BenchLayer::OutLongMsg(HMIDIOUT handle, MIDIHDR* header, UINT size) {
  if (handle == nullptr || header == nullptr || size < sizeof *header) return MMSYSERR_INVALPARAM;
  if (!(header->dwFlags & MHDR_PREPARED)) return MIDIERR_UNPREPARED;
  if (Out(handle)->hook)
    Out(handle)->hook->Long(reinterpret_cast<const unsigned char*>(header->lpData), header->dwBufferLength);
  header->dwFlags |= MHDR_DONE;
  return MMSYSERR_NOERROR;
}

MMRESULT BenchLayer::OutUnprepareHeader(HMIDIOUT handle, MIDIHDR* header, UINT size) {
  if (handle == nullptr || header == nullptr || size < sizeof *header) return MMSYSERR_INVALPARAM;
  header->dwFlags &= ~DWORD(MHDR_PREPARED);
  return MMSYSERR_NOERROR;
}

// Frees the port at once, without waiting for a send, so no other thread may still be using the
// handle.
MMRESULT BenchLayer::OutClose(HMIDIOUT handle) {
  if (handle == nullptr) return MMSYSERR_INVALHANDLE;
  delete Out(handle);
  return MMSYSERR_NOERROR;
}

// One text serves for every error code; success gives an empty string. CopyText cuts the text to
// fit `size`.
MMRESULT BenchLayer::ErrorText(MMRESULT error, char* text, UINT size) {
  CopyText(error == MMSYSERR_NOERROR ? "" : "bench MIDI layer error", text, size);
  return MMSYSERR_NOERROR;
}

}  // namespace
