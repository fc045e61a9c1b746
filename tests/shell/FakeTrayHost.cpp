// FakeTrayHost.cpp
// A stand-in notification area for the display the tests run on.
#include "FakeTrayHost.h"

#include <X11/Xlib.h>

#include <cstdio>
#include <stdexcept>

// ---------------------------------------------------------------------------------------------
// declarations
// ---------------------------------------------------------------------------------------------

struct FakeTrayHost::X {
  Display* display = nullptr;
  Window window = 0;
};

// ---------------------------------------------------------------------------------------------
// implementation
// ---------------------------------------------------------------------------------------------

FakeTrayHost::FakeTrayHost() : m_x(new X) {
  // A connection of its own: the toolkit's sees the new owner at its next look.
  m_x->display = XOpenDisplay(nullptr);
  if (!m_x->display) {
    delete m_x;
    throw std::runtime_error("no display for the stand-in tray host");
  }
  const int screen = DefaultScreen(m_x->display);
  m_x->window = XCreateSimpleWindow(m_x->display, RootWindow(m_x->display, screen), 0, 0, 1, 1,
                                    0, 0, 0);
  char name[32];
  std::snprintf(name, sizeof name, "_NET_SYSTEM_TRAY_S%d", screen);
  XSetSelectionOwner(m_x->display, XInternAtom(m_x->display, name, False), m_x->window,
                     CurrentTime);
  XSync(m_x->display, False);
}

FakeTrayHost::~FakeTrayHost() {
  // The selection goes with the window that owns it.
  XDestroyWindow(m_x->display, m_x->window);
  XCloseDisplay(m_x->display);
  delete m_x;
}
