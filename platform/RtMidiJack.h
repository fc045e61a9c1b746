// RtMidiJack.h
// Closing an RtMidi JACK port without the races of RtMidi 5.0's own close.
#pragma once
#include <RtMidi.h>

// RtMidi 5.0 closes a JACK port by unregistering it while its client is still active. JACK's
// client library recomputes latencies on the client's notification thread after every change in
// the graph, walking the client's port list without a lock, so an unregister at that moment reads
// freed memory and the process dies. RtMidi's output also frees its ring before it closes the
// client, while the process callback may still read the ring.
//
// ForgetRtMidiJackPort makes RtMidi forget its port: its process callbacks return at once from
// then on, and its destructor skips the unregister and closes the client, which stops the
// notifications first and lets the server drop the port. For an output, wait for the messages
// already sent to leave before, and for one JACK cycle but one after (a callback under way ends),
// before destroying the object. Only for RtMidi 5.0.0, whose JACK data begins with the client and
// the port; with any other version it does nothing and returns false.
namespace rtmidi_jack_detail {
// The start of RtMidi 5.0.0's JACK data, or null for another version or system.
struct JackDataHead {
  void* client;
  void* port;
};
inline JackDataHead* Head(RtMidi& midi) {
  struct ApiOf : RtMidi {
    static MidiApi* Get(RtMidi& m) { return m.*(&ApiOf::rtapi_); }
  };
  struct DataOf : MidiApi {
    static void* Get(MidiApi& a) { return a.*(&DataOf::apiData_); }
  };
  if (RtMidi::getVersion() != "5.0.0") return nullptr;
  MidiApi* api = ApiOf::Get(midi);
  if (api == nullptr || api->getCurrentApi() != RtMidi::UNIX_JACK) return nullptr;
  return static_cast<JackDataHead*>(DataOf::Get(*api));
}
}  // namespace rtmidi_jack_detail

inline bool ForgetRtMidiJackPort(RtMidi& midi) {
  rtmidi_jack_detail::JackDataHead* head = rtmidi_jack_detail::Head(midi);
  if (head == nullptr) return false;
  head->port = nullptr;
  return true;
}

// False when RtMidi's JACK object has no JACK client: JACK refused it (now and then a running
// server answers a client's opening with a communication error). True for any other version.
inline bool RtMidiJackHasClient(RtMidi& midi) {
  rtmidi_jack_detail::JackDataHead* head = rtmidi_jack_detail::Head(midi);
  return head == nullptr || head->client != nullptr;
}
