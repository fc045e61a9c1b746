// FakeTrayHost.h
// A stand-in notification area for the display the tests run on.
#pragma once

// While it lives, the display has a notification area as far as the toolkit can tell: it owns
// the selection that tray hosts own. It shows nothing; icons that ask it to take them get no
// answer. GUI thread; needs the tests' display.
class FakeTrayHost {
public:
  FakeTrayHost();
  ~FakeTrayHost();
  FakeTrayHost(const FakeTrayHost&) = delete;
  FakeTrayHost& operator=(const FakeTrayHost&) = delete;

private:
  struct X;
  X* m_x;
};
