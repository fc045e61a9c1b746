// TsanJackRings.cpp
// ThreadSanitizer builds only: JACK's ring buffers seen as handing bytes over, not as races.
//
// libjack is not instrumented, so the sanitizer cannot see the barriers with which a ring hands
// bytes from the thread that writes a MIDI message to JACK's process thread, and reports every
// byte as a race. Looking into each report takes long enough for the test's JACK clients to miss
// their cycles, and missed cycles drop MIDI events. The rings that RtMidi makes are declared
// benign here, and are never freed, so that no later allocation at the same address is hidden.
#if defined(__SANITIZE_THREAD__)
#include <dlfcn.h>
#include <jack/ringbuffer.h>

extern "C" void AnnotateBenignRaceSized(const char* file, int line, const volatile void* memory,
                                        size_t size, const char* description);

extern "C" jack_ringbuffer_t* jack_ringbuffer_create(size_t size) {
  using Create = jack_ringbuffer_t* (*)(size_t);
  static const Create create = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "jack_ringbuffer_create"));
  jack_ringbuffer_t* ring = create ? create(size) : nullptr;
  if (ring) AnnotateBenignRaceSized(__FILE__, __LINE__, ring->buf, ring->size, "JACK ring buffer");
  return ring;
}

extern "C" void jack_ringbuffer_free(jack_ringbuffer_t*) {}
#endif
