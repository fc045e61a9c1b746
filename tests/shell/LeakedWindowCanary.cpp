// LeakedWindowCanary.cpp
// A window of ours leaked on purpose, from a handler the GLib main loop runs: LeakSanitizer must
// report it with tests/lsan.supp in force.
//
// A suppression is matched against every frame of a leak's stack, and every handler of ours runs
// under GLib's and GTK's frames; an entry that matched those libraries would hide this leak. It
// passes when the report names LeakWindow.
#include <wx/app.h>
#include <wx/panel.h>

// ---------------------------------------------------------------- declarations

// Outside the unnamed namespace: the application macro declares wxGetApp() for it.
class CanaryApp : public wxApp {
public:
  bool OnInit() override;

private:
  // GUI thread, from the main loop: makes a window and loses it.
  void LeakWindow();
};

wxIMPLEMENT_APP(CanaryApp);

// ---------------------------------------------------------------- implementation

namespace {
wxWindow* volatile g_lost = nullptr;
}  // namespace

bool CanaryApp::OnInit() {
  CallAfter(&CanaryApp::LeakWindow);
  return true;
}

void CanaryApp::LeakWindow() {
  // Made in two steps and never shown: nothing of the toolkit keeps a pointer to it, so once the
  // only one is dropped, nothing reaches it.
  g_lost = new wxPanel();
  g_lost = nullptr;
  ExitMainLoop();
}
