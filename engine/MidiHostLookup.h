// MidiHostLookup.h
// A host name looked up on a thread of its own, so that the cable thread waiting for it still stops at once.
#pragma once
#include <functional>
#include <memory>
#include <string>

#include "platform/Socket.h"

// One lookup of a host's IPv4 address. The system's lookup cannot be stopped, and a name server
// that does not answer holds it for its time-outs (tens of seconds); so it runs on a thread of its
// own, and the cable thread waits for it together with its wake signal. A cable that is stopped
// meanwhile goes on at once; the lookup finishes unseen on its own thread, which then frees what
// it held and ends.
//
// Made and waited on by one thread (the cable thread). A dotted address (and any form the system
// takes as a number) needs no lookup and is found at once, on the calling thread.
class MidiHostLookup {
public:
  enum class Result {
    Found,      // `address` holds the host's first IPv4 address
    NotFound,   // the system found no IPv4 address for the name
    Stopped,    // `stopped` said so before the lookup was over
  };

  // Starts looking `host` up; an empty name is the local machine. Should no thread be had, the
  // lookup runs here, as it did before there was a thread.
  explicit MidiHostLookup(const std::string& host);
  // Lets go of the lookup, over or not.
  ~MidiHostLookup();
  MidiHostLookup(const MidiHostLookup&) = delete;
  MidiHostLookup& operator=(const MidiHostLookup&) = delete;

  // Waits until the lookup is over, or until `wake` is raised and `stopped` returns true. A wake
  // with no stop behind it is cleared and the wait goes on. A lookup that is over wins over a stop
  // that comes at the same time.
  Result Wait(WakeSignal& wake, const std::function<bool()>& stopped, in_addr& address);

private:
  struct Shared;
  std::shared_ptr<Shared> m_shared;
};
