// JackBufferHandOver.h
// ThreadSanitizer builds only: JACK's hand-over of port buffers between clients, made visible.
#pragma once

// Within a cycle JACK runs the clients of a graph one after the other, and the server's own
// signals (in libjack and the server, which the sanitizer does not see) hand each port buffer from
// the client that writes it to the clients that read it, and back in the next cycle. Without this
// the sanitizer takes every event that crosses a connection for a race. A process callback takes
// each buffer it touches before it reads or writes it, and hands it on once it is done.
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
inline void TakeJackBuffer(void* buffer) { __tsan_acquire(buffer); }
inline void HandOnJackBuffer(void* buffer) { __tsan_release(buffer); }
#else
inline void TakeJackBuffer(void*) {}
inline void HandOnJackBuffer(void*) {}
#endif
