// MidiJackRevival.h
// Inside the MIDI services layer: the thread that brings the program's open JACK ports back when
// their server has stopped and started again, or when the port they were connected to returns.
#pragma once
#include <memory>

namespace midi_layer {

class JackSession;

// An open JACK port of the program, which outlives the client it was registered on.
class JackRevivable {
public:
  // Revival thread. `current` is the program's session now (null while no server answers). The
  // port reports a change of its state to its end, registers itself again on `current` when its
  // own session's server has gone, and connects itself again to the port it had picked once a port
  // of that name is there. Returns whether it still waits for something.
  virtual bool Revive(const std::shared_ptr<JackSession>& current) = 0;

protected:
  ~JackRevivable() = default;
};

// Any thread but JACK's. The revival thread looks after the port from now on (it starts with the
// first port); Forget returns once it no longer touches the port.
void WatchJackPort(JackRevivable* port);
void ForgetJackPort(JackRevivable* port);
// Any thread, also libjack's own (a notification, the server's shutdown): a semaphore post only.
void WakeJackRevival();

}  // namespace midi_layer
